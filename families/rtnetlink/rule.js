'use strict';
// Routing rules: struct fib_rule_hdr and FRA_* (linux/fib_rules.h).

const common = require('./common');

module.exports = {
  name: 'rt-rule',
  protocol: 'netlink-raw',
  definitions: [
    ...common,
    {
      name: 'fr-act',
      type: 'enum',
      entries: ['unspec', 'to-tbl', 'goto', 'nop', 'res3', 'res4', 'blackhole', 'unreachable', 'prohibit'],
    },
    {
      name: 'fib-rule-flags',
      type: 'flags',
      entries: ['permanent', 'invert', 'unresolved', 'iif-detached', 'oif-detached', { name: 'find-saddr', value: 16 }],
    },
    {
      name: 'fib-rule-hdr',
      type: 'struct',
      members: [
        { name: 'family', type: 'u8', enum: 'family' },
        { name: 'dst-len', type: 'u8' },
        { name: 'src-len', type: 'u8' },
        { name: 'tos', type: 'u8' },
        { name: 'table', type: 'u8', enum: 'rt-table' },
        { name: 'res1', type: 'pad', len: 1 },
        { name: 'res2', type: 'pad', len: 1 },
        { name: 'action', type: 'u8', enum: 'fr-act' },
        { name: 'flags', type: 'u32', enum: 'fib-rule-flags' },
      ],
    },
    {
      name: 'fib-rule-uid-range',
      type: 'struct',
      members: [{ name: 'start', type: 'u32' }, { name: 'end', type: 'u32' }],
    },
    {
      name: 'fib-rule-port-range',
      type: 'struct',
      members: [{ name: 'start', type: 'u16' }, { name: 'end', type: 'u16' }],
    },
  ],
  'attribute-sets': [
    {
      name: 'fib-rule-attrs',
      'name-prefix': 'fra-',
      attributes: [
        { name: 'dst', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'src', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'iifname', type: 'string' },
        { name: 'goto', type: 'u32' },
        { name: 'unused2', type: 'unused' },
        { name: 'priority', type: 'u32' },
        { name: 'unused3', type: 'unused' },
        { name: 'unused4', type: 'unused' },
        { name: 'unused5', type: 'unused' },
        { name: 'fwmark', type: 'u32' },
        { name: 'flow', type: 'u32' },
        { name: 'tun-id', type: 'u64', 'byte-order': 'big-endian' },
        // -1 when unset: the kernel's int.
        { name: 'suppress-ifgroup', type: 's32' },
        { name: 'suppress-prefixlen', type: 's32' },
        { name: 'table', type: 'u32', enum: 'rt-table' },
        { name: 'fwmask', type: 'u32' },
        { name: 'oifname', type: 'string' },
        { name: 'pad', type: 'pad' },
        { name: 'l3mdev', type: 'u8' },
        { name: 'uid-range', type: 'binary', struct: 'fib-rule-uid-range' },
        { name: 'protocol', type: 'u8', enum: 'rt-protocol' },
        { name: 'ip-proto', type: 'u8' },
        { name: 'sport-range', type: 'binary', struct: 'fib-rule-port-range' },
        { name: 'dport-range', type: 'binary', struct: 'fib-rule-port-range' },
        { name: 'dscp', type: 'u8' },
        { name: 'flowlabel', type: 'u32', 'byte-order': 'big-endian' },
        { name: 'flowlabel-mask', type: 'u32', 'byte-order': 'big-endian' },
        { name: 'sport-mask', type: 'u16' },
        { name: 'dport-mask', type: 'u16' },
        { name: 'dscp-mask', type: 'u8' },
      ],
    },
  ],
  operations: {
    'fixed-header': 'fib-rule-hdr',
    list: [
      { name: 'newrule', 'attribute-set': 'fib-rule-attrs', do: { request: { value: 32 } } },
      { name: 'delrule', 'attribute-set': 'fib-rule-attrs', do: { request: { value: 33 } } },
      { name: 'getrule', 'attribute-set': 'fib-rule-attrs', dump: { request: { value: 34 }, reply: { value: 32 } } },
    ],
  },
  'mcast-groups': { list: [{ name: 'ipv4-rule', value: 8 }, { name: 'ipv6-rule', value: 19 }] },
};
