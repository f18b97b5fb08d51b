'use strict';
// Routes: struct rtmsg and RTA_* (linux/rtnetlink.h), their metrics
// (RTAX_*), multipath nexthops (struct rtnexthop), and the light-weight
// tunnel encapsulations of RTA_ENCAP (linux/lwtunnel.h, mpls_iptunnel.h,
// seg6_iptunnel.h), which nexthop objects share.

const common = require('./common');

// The encapsulations, by RTA_ENCAP_TYPE (or NHA_ENCAP_TYPE): definitions,
// attribute sets and the sub-message, for the tables that carry them.
const lwtunnel = {
  definitions: [
    {
      name: 'lwtunnel-encap-types',
      type: 'enum',
      entries: ['none', 'mpls', 'ip', 'ila', 'ip6', 'seg6', 'bpf', 'seg6-local', 'rpl', 'ioam6', 'xfrm'],
    },
  ],
  'attribute-sets': [
    {
      name: 'lwt-mpls-attrs',
      attributes: [
        { name: 'dst', type: 'binary', 'display-hint': 'mpls-labels' },
        { name: 'ttl', type: 'u8' },
      ],
    },
    {
      name: 'lwt-ip-attrs',
      attributes: [
        { name: 'id', type: 'u64', 'byte-order': 'big-endian' },
        { name: 'dst', type: 'binary', 'display-hint': 'ipv4' },
        { name: 'src', type: 'binary', 'display-hint': 'ipv4' },
        { name: 'ttl', type: 'u8' },
        { name: 'tos', type: 'u8' },
        { name: 'flags', type: 'u16' },
        { name: 'pad', type: 'pad' },
        { name: 'opts', type: 'nest', 'nested-attributes': 'lwt-ip-opts-attrs' },
      ],
    },
    {
      name: 'lwt-ip6-attrs',
      attributes: [
        { name: 'id', type: 'u64', 'byte-order': 'big-endian' },
        { name: 'dst', type: 'binary', 'display-hint': 'ipv6' },
        { name: 'src', type: 'binary', 'display-hint': 'ipv6' },
        { name: 'hoplimit', type: 'u8' },
        { name: 'tc', type: 'u8' },
        { name: 'flags', type: 'u16' },
        { name: 'pad', type: 'pad' },
        { name: 'opts', type: 'nest', 'nested-attributes': 'lwt-ip-opts-attrs' },
      ],
    },
    {
      name: 'lwt-ip-opts-attrs',
      attributes: [
        { name: 'geneve', type: 'nest', 'nested-attributes': 'lwt-geneve-opt-attrs', 'multi-attr': true },
        { name: 'vxlan', type: 'nest', 'nested-attributes': 'lwt-vxlan-opt-attrs' },
        { name: 'erspan', type: 'nest', 'nested-attributes': 'lwt-erspan-opt-attrs' },
      ],
    },
    {
      name: 'lwt-geneve-opt-attrs',
      attributes: [
        { name: 'class', type: 'u16', 'byte-order': 'big-endian' },
        { name: 'type', type: 'u8' },
        { name: 'data', type: 'binary', 'display-hint': 'hex' },
      ],
    },
    { name: 'lwt-vxlan-opt-attrs', attributes: [{ name: 'gbp', type: 'u32' }] },
    {
      name: 'lwt-erspan-opt-attrs',
      attributes: [
        { name: 'ver', type: 'u8' },
        { name: 'index', type: 'u32', 'byte-order': 'big-endian' },
        { name: 'dir', type: 'u8' },
        { name: 'hwid', type: 'u8' },
      ],
    },
    // SEG6_IPTUNNEL_SRH: struct seg6_iptunnel_encap (a mode, then the
    // segment routing header), as bytes.
    { name: 'lwt-seg6-attrs', attributes: [{ name: 'srh', type: 'binary' }] },
    {
      name: 'lwt-bpf-attrs',
      attributes: [
        { name: 'in', type: 'nest', 'nested-attributes': 'lwt-bpf-prog-attrs' },
        { name: 'out', type: 'nest', 'nested-attributes': 'lwt-bpf-prog-attrs' },
        { name: 'xmit', type: 'nest', 'nested-attributes': 'lwt-bpf-prog-attrs' },
        { name: 'xmit-headroom', type: 'u32' },
      ],
    },
    {
      name: 'lwt-bpf-prog-attrs',
      attributes: [
        { name: 'fd', type: 'u32' },
        { name: 'name', type: 'string' },
      ],
    },
    {
      name: 'lwt-xfrm-attrs',
      attributes: [
        { name: 'if-id', type: 'u32' },
        { name: 'link', type: 'u32' },
      ],
    },
  ],
  // ila, seg6-local, rpl and ioam6 are kept as bytes.
  'sub-messages': [
    {
      name: 'lwt-encap',
      formats: [
        { value: 'mpls', 'attribute-set': 'lwt-mpls-attrs' },
        { value: 'ip', 'attribute-set': 'lwt-ip-attrs' },
        { value: 'ip6', 'attribute-set': 'lwt-ip6-attrs' },
        { value: 'seg6', 'attribute-set': 'lwt-seg6-attrs' },
        { value: 'bpf', 'attribute-set': 'lwt-bpf-attrs' },
        { value: 'xfrm', 'attribute-set': 'lwt-xfrm-attrs' },
      ],
    },
  ],
};

// The RTNH_F_* bits, which rtm_flags carries too.
const nexthopFlags = [
  { name: 'dead', value: 0 }, { name: 'pervasive', value: 1 }, { name: 'onlink', value: 2 },
  { name: 'offload', value: 3 }, { name: 'linkdown', value: 4 }, { name: 'unresolved', value: 5 },
  { name: 'trap', value: 6 },
];

module.exports = {
  name: 'rt-route',
  protocol: 'netlink-raw',
  definitions: [
    ...common,
    ...lwtunnel.definitions,
    { name: 'rtnh-flags', type: 'flags', entries: nexthopFlags },
    {
      // rtm_flags: RTM_F_* above the nexthop's own RTNH_F_* bits, whose
      // offload and trap take the prefix rtnh- here beside RTM_F_OFFLOAD
      // and RTM_F_TRAP.
      name: 'rtm-flags',
      type: 'flags',
      entries: [
        ...nexthopFlags.map((f) => (f.name === 'offload' || f.name === 'trap' ? { ...f, name: `rtnh-${f.name}` } : f)),
        { name: 'notify', value: 8 }, { name: 'cloned', value: 9 }, { name: 'equalize', value: 10 },
        { name: 'prefix', value: 11 }, { name: 'lookup-table', value: 12 }, { name: 'fib-match', value: 13 },
        { name: 'offload', value: 14 }, { name: 'trap', value: 15 }, { name: 'offload-failed', value: 29 },
      ],
    },
    // ICMPV6_ROUTER_PREF_* (linux/icmpv6.h).
    {
      name: 'route-pref',
      type: 'enum',
      entries: [{ name: 'medium', value: 0 }, { name: 'high', value: 1 }, { name: 'low', value: 3 }],
    },
    // RTAX_LOCK: a bit per metric, numbered as the metric.
    {
      name: 'rtax-lock',
      type: 'flags',
      entries: [
        { name: 'mtu', value: 2 }, 'window', 'rtt', 'rttvar', 'ssthresh', 'cwnd', 'advmss', 'reordering',
        'hoplimit', 'initcwnd', 'features', 'rto-min', 'initrwnd', 'quickack', 'cc-algo', 'fastopen-no-cookie',
      ],
    },
    { name: 'rtax-features', type: 'flags', entries: ['ecn', 'sack', 'timestamp', 'allfrag', 'tcp-usec-ts'] },
    {
      name: 'rtmsg',
      type: 'struct',
      members: [
        { name: 'family', type: 'u8', enum: 'family' },
        { name: 'dst-len', type: 'u8' },
        { name: 'src-len', type: 'u8' },
        { name: 'tos', type: 'u8' },
        { name: 'table', type: 'u8', enum: 'rt-table' },
        { name: 'protocol', type: 'u8', enum: 'rt-protocol' },
        { name: 'scope', type: 'u8', enum: 'rt-scope' },
        { name: 'type', type: 'u8', enum: 'rtm-type' },
        { name: 'flags', type: 'u32', enum: 'rtm-flags' },
      ],
    },
    {
      name: 'rtnexthop',
      type: 'struct',
      members: [
        { name: 'len', type: 'u16' },
        { name: 'flags', type: 'u8', enum: 'rtnh-flags' },
        { name: 'hops', type: 'u8' },
        { name: 'ifindex', type: 's32' },
      ],
    },
    {
      name: 'rtvia',
      type: 'struct',
      members: [
        { name: 'family', type: 'u16', enum: 'family' },
        { name: 'addr', type: 'binary', 'display-hint': 'ipv4-or-v6' },
      ],
    },
    {
      name: 'rta-cacheinfo',
      type: 'struct',
      members: [
        { name: 'clntref', type: 'u32' },
        { name: 'lastuse', type: 'u32' },
        { name: 'expires', type: 's32' },
        { name: 'error', type: 'u32' },
        { name: 'used', type: 'u32' },
        { name: 'id', type: 'u32' },
        { name: 'ts', type: 'u32' },
        { name: 'tsage', type: 'u32' },
      ],
    },
    {
      name: 'rta-mfc-stats',
      type: 'struct',
      members: [
        { name: 'packets', type: 'u64' },
        { name: 'bytes', type: 'u64' },
        { name: 'wrong-if', type: 'u64' },
      ],
    },
  ],
  'attribute-sets': [
    {
      name: 'route-attrs',
      'name-prefix': 'rta-',
      attributes: [
        { name: 'dst', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'src', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'iif', type: 'u32' },
        { name: 'oif', type: 'u32' },
        { name: 'gateway', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'priority', type: 'u32' },
        { name: 'prefsrc', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'metrics', type: 'nest', 'nested-attributes': 'metrics' },
        {
          name: 'multipath', type: 'binary', struct: 'rtnexthop', 'sub-type': 'struct',
          'nested-attributes': 'route-attrs', 'length-member': 'len',
        },
        { name: 'protoinfo', type: 'binary' },
        { name: 'flow', type: 'u32' },
        { name: 'cacheinfo', type: 'binary', struct: 'rta-cacheinfo' },
        { name: 'session', type: 'binary' },
        { name: 'mp-algo', type: 'binary' },
        { name: 'table', type: 'u32', enum: 'rt-table' },
        { name: 'mark', type: 'u32' },
        { name: 'mfc-stats', type: 'binary', struct: 'rta-mfc-stats' },
        { name: 'via', type: 'binary', struct: 'rtvia' },
        { name: 'newdst', type: 'binary', 'display-hint': 'mpls-labels' },
        { name: 'pref', type: 'u8', enum: 'route-pref' },
        { name: 'encap-type', type: 'u16', enum: 'lwtunnel-encap-types' },
        { name: 'encap', type: 'sub-message', 'sub-message': 'lwt-encap', selector: 'encap-type' },
        // A u32 in requests and IPv6 routes, a u64 from multicast routes.
        { name: 'expires', type: 'uint' },
        { name: 'pad', type: 'pad' },
        { name: 'uid', type: 'u32' },
        { name: 'ttl-propagate', type: 'u8' },
        { name: 'ip-proto', type: 'u8' },
        { name: 'sport', type: 'u16', 'byte-order': 'big-endian' },
        { name: 'dport', type: 'u16', 'byte-order': 'big-endian' },
        { name: 'nh-id', type: 'u32' },
        { name: 'flowlabel', type: 'u32', 'byte-order': 'big-endian' },
      ],
    },
    {
      name: 'metrics',
      'name-prefix': 'rtax-',
      attributes: [
        { name: 'lock', type: 'u32', enum: 'rtax-lock' },
        { name: 'mtu', type: 'u32' },
        { name: 'window', type: 'u32' },
        { name: 'rtt', type: 'u32' },
        { name: 'rttvar', type: 'u32' },
        { name: 'ssthresh', type: 'u32' },
        { name: 'cwnd', type: 'u32' },
        { name: 'advmss', type: 'u32' },
        { name: 'reordering', type: 'u32' },
        { name: 'hoplimit', type: 'u32' },
        { name: 'initcwnd', type: 'u32' },
        { name: 'features', type: 'u32', enum: 'rtax-features' },
        { name: 'rto-min', type: 'u32' },
        { name: 'initrwnd', type: 'u32' },
        { name: 'quickack', type: 'u32' },
        { name: 'cc-algo', type: 'string' },
        { name: 'fastopen-no-cookie', type: 'u32' },
      ],
    },
    ...lwtunnel['attribute-sets'],
  ],
  'sub-messages': lwtunnel['sub-messages'],
  operations: {
    'fixed-header': 'rtmsg',
    list: [
      { name: 'newroute', 'attribute-set': 'route-attrs', do: { request: { value: 24 } } },
      { name: 'delroute', 'attribute-set': 'route-attrs', do: { request: { value: 25 } } },
      {
        name: 'getroute', 'attribute-set': 'route-attrs',
        do: { request: { value: 26 }, reply: { value: 24 } }, dump: { request: { value: 26 }, reply: { value: 24 } },
      },
    ],
  },
  'mcast-groups': { list: [{ name: 'ipv4-route', value: 7 }, { name: 'ipv6-route', value: 11 }] },
};

// For the tables that carry encapsulations too (nexthop objects).
Object.defineProperty(module.exports, 'lwtunnel', { value: lwtunnel });
