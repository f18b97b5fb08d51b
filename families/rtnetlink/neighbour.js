'use strict';
// Neighbours: struct ndmsg and NDA_* (linux/neighbour.h), their states
// (NUD_*) and flags (NTF_*, NTF_EXT_*).

const common = require('./common');

module.exports = {
  name: 'rt-neigh',
  protocol: 'netlink-raw',
  definitions: [
    ...common,
    {
      name: 'nud-state',
      type: 'flags',
      entries: ['incomplete', 'reachable', 'stale', 'delay', 'probe', 'failed', 'noarp', 'permanent'],
    },
    {
      name: 'ntf-flags',
      type: 'flags',
      entries: ['use', 'self', 'master', 'proxy', 'ext-learned', 'offloaded', 'sticky', 'router'],
    },
    // NDA_FLAGS_EXT.
    { name: 'ntf-ext-flags', type: 'flags', entries: ['managed', 'locked', 'ext-validated'] },
    // NFEA_ACTIVITY_NOTIFY: FDB_NOTIFY_BIT, FDB_NOTIFY_INACTIVE_BIT.
    { name: 'fdb-notify-flags', type: 'flags', entries: ['notify', 'notify-inactive'] },
    {
      name: 'ndmsg',
      type: 'struct',
      members: [
        { name: 'family', type: 'u8', enum: 'family' },
        { name: 'pad1', type: 'pad', len: 1 },
        { name: 'pad2', type: 'pad', len: 2 },
        { name: 'ifindex', type: 's32' },
        { name: 'state', type: 'u16', enum: 'nud-state' },
        { name: 'flags', type: 'u8', enum: 'ntf-flags' },
        { name: 'type', type: 'u8', enum: 'rtm-type' },
      ],
    },
    {
      name: 'nda-cacheinfo',
      type: 'struct',
      members: [
        { name: 'confirmed', type: 'u32' },
        { name: 'used', type: 'u32' },
        { name: 'updated', type: 'u32' },
        { name: 'refcnt', type: 'u32' },
      ],
    },
  ],
  'attribute-sets': [
    {
      name: 'neighbour-attrs',
      'name-prefix': 'nda-',
      attributes: [
        { name: 'dst', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'lladdr', type: 'binary', 'display-hint': 'mac' },
        { name: 'cacheinfo', type: 'binary', struct: 'nda-cacheinfo' },
        { name: 'probes', type: 'u32' },
        { name: 'vlan', type: 'u16' },
        { name: 'port', type: 'u16', 'byte-order': 'big-endian' },
        { name: 'vni', type: 'u32' },
        { name: 'ifindex', type: 'u32' },
        { name: 'master', type: 'u32' },
        { name: 'link-netnsid', type: 's32' },
        { name: 'src-vni', type: 'u32' },
        { name: 'protocol', type: 'u8', enum: 'rt-protocol' },
        { name: 'nh-id', type: 'u32' },
        { name: 'fdb-ext-attrs', type: 'nest', 'nested-attributes': 'fdb-ext-attrs' },
        { name: 'flags-ext', type: 'u32', enum: 'ntf-ext-flags' },
        { name: 'ndm-state-mask', type: 'u16', enum: 'nud-state' },
        { name: 'ndm-flags-mask', type: 'u8', enum: 'ntf-flags' },
      ],
    },
    {
      name: 'fdb-ext-attrs',
      attributes: [
        { name: 'activity-notify', type: 'u8', enum: 'fdb-notify-flags' },
        { name: 'dont-refresh', type: 'flag' },
      ],
    },
  ],
  operations: {
    'fixed-header': 'ndmsg',
    list: [
      { name: 'newneigh', 'attribute-set': 'neighbour-attrs', do: { request: { value: 28 } } },
      { name: 'delneigh', 'attribute-set': 'neighbour-attrs', do: { request: { value: 29 } } },
      {
        name: 'getneigh', 'attribute-set': 'neighbour-attrs',
        do: { request: { value: 30 }, reply: { value: 28 } }, dump: { request: { value: 30 }, reply: { value: 28 } },
      },
    ],
  },
  'mcast-groups': { list: [{ name: 'neigh', value: 3 }] },
};
