'use strict';
// The part of the generic netlink controller's attributes that the policy
// dump (CTRL_CMD_GETPOLICY) answers with (linux/genetlink.h, NL_POLICY_TYPE_ATTR_*
// of linux/netlink.h), for opening a family from the kernel's own policies.

const policyTypes = [
  'invalid', 'flag', 'u8', 'u16', 'u32', 'u64', 's8', 's16', 's32', 's64', 'binary', 'string',
  'nul-string', 'nested', 'nested-array', 'bitfield32', 'sint', 'uint',
];

module.exports = {
  name: 'nlctrl',
  protocol: 'genetlink-legacy',
  definitions: [{ name: 'attr-type', type: 'enum', entries: policyTypes }],
  'attribute-sets': [
    {
      name: 'ctrl-attrs',
      attributes: [
        { name: 'family-id', type: 'u16', value: 1 },
        { name: 'family-name', type: 'string', value: 2 },
        { name: 'policy', type: 'nest-type-value', 'type-value': ['policy-id', 'attr-id'], 'nested-attributes': 'policy-attrs', value: 8 },
        { name: 'op-policy', type: 'nest-type-value', 'type-value': ['op-id'], 'nested-attributes': 'op-policy-attrs', value: 9 },
        { name: 'op', type: 'u32', value: 10 },
      ],
    },
    {
      name: 'policy-attrs',
      attributes: [
        { name: 'type', type: 'u32', enum: 'attr-type', value: 1 },
        { name: 'min-value-s', type: 's64', value: 2 },
        { name: 'max-value-s', type: 's64', value: 3 },
        { name: 'min-value-u', type: 'u64', value: 4 },
        { name: 'max-value-u', type: 'u64', value: 5 },
        { name: 'min-length', type: 'u32', value: 6 },
        { name: 'max-length', type: 'u32', value: 7 },
        { name: 'policy-idx', type: 'u32', value: 8 },
        { name: 'policy-maxtype', type: 'u32', value: 9 },
        { name: 'bitfield32-mask', type: 'u32', value: 10 },
        { name: 'mask', type: 'u64', value: 12 },
      ],
    },
    {
      name: 'op-policy-attrs',
      attributes: [{ name: 'do', type: 'u32', value: 1 }, { name: 'dump', type: 'u32', value: 2 }],
    },
  ],
};
