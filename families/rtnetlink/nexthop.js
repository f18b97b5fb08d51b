'use strict';
// Nexthop objects and groups: struct nhmsg and NHA_* (linux/nexthop.h);
// their encapsulations are those of routes.

const common = require('./common');
const route = require('./route');

const byName = (list, names) => names.map((name) => list.find((d) => d.name === name));

module.exports = {
  name: 'rt-nexthop',
  protocol: 'netlink-raw',
  definitions: [
    ...common,
    ...route.lwtunnel.definitions,
    ...byName(route.definitions, ['rtnh-flags']),
    { name: 'nexthop-grp-type', type: 'enum', entries: ['mpath', 'resilient'] },
    {
      name: 'nha-op-flags',
      type: 'flags',
      entries: ['dump-stats', 'dump-hw-stats', { name: 'resp-grp-resvd-0', value: 31 }],
    },
    {
      name: 'nhmsg',
      type: 'struct',
      members: [
        { name: 'family', type: 'u8', enum: 'family' },
        { name: 'scope', type: 'u8', enum: 'rt-scope' },
        { name: 'protocol', type: 'u8', enum: 'rt-protocol' },
        { name: 'resvd', type: 'pad', len: 1 },
        { name: 'flags', type: 'u32', enum: 'rtnh-flags' },
      ],
    },
    {
      // A member's weight less one, its low byte in weight and its high
      // byte in weight-high (resvd1 before Linux 6.12).
      name: 'nexthop-grp',
      type: 'struct',
      members: [
        { name: 'id', type: 'u32' },
        { name: 'weight', type: 'u8' },
        { name: 'weight-high', type: 'u8' },
        { name: 'resvd2', type: 'pad', len: 2 },
      ],
    },
  ],
  'attribute-sets': [
    {
      name: 'nexthop-attrs',
      'name-prefix': 'nha-',
      attributes: [
        { name: 'id', type: 'u32' },
        { name: 'group', type: 'binary', struct: 'nexthop-grp', 'sub-type': 'struct' },
        { name: 'group-type', type: 'u16', enum: 'nexthop-grp-type' },
        { name: 'blackhole', type: 'flag' },
        { name: 'oif', type: 'u32' },
        { name: 'gateway', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'encap-type', type: 'u16', enum: 'lwtunnel-encap-types' },
        { name: 'encap', type: 'sub-message', 'sub-message': 'lwt-encap', selector: 'encap-type' },
        { name: 'groups', type: 'flag' },
        { name: 'master', type: 'u32' },
        { name: 'fdb', type: 'flag' },
        { name: 'res-group', type: 'nest', 'nested-attributes': 'nh-res-group-attrs' },
        { name: 'res-bucket', type: 'nest', 'nested-attributes': 'nh-res-bucket-attrs' },
        { name: 'op-flags', type: 'u32', enum: 'nha-op-flags' },
        { name: 'group-stats', type: 'nest', 'nested-attributes': 'nh-group-stats-attrs' },
        { name: 'hw-stats-enable', type: 'u32' },
        { name: 'hw-stats-used', type: 'u32' },
      ],
    },
    {
      name: 'nh-res-group-attrs',
      attributes: [
        { name: 'pad', type: 'pad', value: 0 },
        { name: 'buckets', type: 'u16' },
        // clock_t: hundredths of a second.
        { name: 'idle-timer', type: 'u32' },
        { name: 'unbalanced-timer', type: 'u32' },
        { name: 'unbalanced-time', type: 'u64' },
      ],
    },
    {
      name: 'nh-res-bucket-attrs',
      attributes: [
        { name: 'pad', type: 'pad', value: 0 },
        { name: 'index', type: 'u16' },
        { name: 'idle-time', type: 'u64' },
        { name: 'nh-id', type: 'u32' },
      ],
    },
    {
      name: 'nh-group-stats-attrs',
      attributes: [{ name: 'entry', type: 'nest', 'nested-attributes': 'nh-group-stats-entry-attrs', 'multi-attr': true }],
    },
    {
      name: 'nh-group-stats-entry-attrs',
      attributes: [
        { name: 'id', type: 'u32' },
        { name: 'packets', type: 'uint' },
        { name: 'packets-hw', type: 'uint' },
      ],
    },
    ...route.lwtunnel['attribute-sets'],
  ],
  'sub-messages': route.lwtunnel['sub-messages'],
  operations: {
    'fixed-header': 'nhmsg',
    list: [
      { name: 'newnexthop', 'attribute-set': 'nexthop-attrs', do: { request: { value: 104 } } },
      { name: 'delnexthop', 'attribute-set': 'nexthop-attrs', do: { request: { value: 105 } } },
      {
        name: 'getnexthop', 'attribute-set': 'nexthop-attrs',
        do: { request: { value: 106 }, reply: { value: 104 } }, dump: { request: { value: 106 }, reply: { value: 104 } },
      },
      { name: 'newnexthopbucket', 'attribute-set': 'nexthop-attrs', do: { request: { value: 116 } } },
      {
        name: 'getnexthopbucket', 'attribute-set': 'nexthop-attrs',
        do: { request: { value: 118 }, reply: { value: 116 } }, dump: { request: { value: 118 }, reply: { value: 116 } },
      },
    ],
  },
  'mcast-groups': { list: [{ name: 'nexthop', value: 32 }] },
};
