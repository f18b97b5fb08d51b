'use strict';
// Ids of other network namespaces: struct rtgenmsg and NETNSA_*
// (linux/net_namespace.h).

const common = require('./common');

module.exports = {
  name: 'rt-nsid',
  protocol: 'netlink-raw',
  definitions: [
    ...common,
    {
      // The kernel reads the family's byte and starts the attributes at
      // the next 4-byte boundary.
      name: 'rtgenmsg',
      type: 'struct',
      members: [
        { name: 'family', type: 'u8', enum: 'family' },
        { name: 'pad', type: 'pad', len: 3 },
      ],
    },
  ],
  'attribute-sets': [
    {
      name: 'nsid-attrs',
      'name-prefix': 'netnsa-',
      attributes: [
        // NETNSA_NSID_NOT_ASSIGNED is -1.
        { name: 'nsid', type: 's32' },
        { name: 'pid', type: 'u32' },
        { name: 'fd', type: 'u32' },
        { name: 'target-nsid', type: 's32' },
        { name: 'current-nsid', type: 's32' },
      ],
    },
  ],
  operations: {
    'fixed-header': 'rtgenmsg',
    list: [
      { name: 'newnsid', 'attribute-set': 'nsid-attrs', do: { request: { value: 88 } } },
      { name: 'delnsid', 'attribute-set': 'nsid-attrs', do: { request: { value: 89 } } },
      {
        name: 'getnsid', 'attribute-set': 'nsid-attrs',
        do: { request: { value: 90 }, reply: { value: 88 } }, dump: { request: { value: 90 }, reply: { value: 88 } },
      },
    ],
  },
  'mcast-groups': { list: [{ name: 'nsid', value: 28 }] },
};
