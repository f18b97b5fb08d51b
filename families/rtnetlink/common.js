'use strict';
// Definitions shared by the rtnetlink message kinds (linux/socket.h,
// linux/rtnetlink.h): address families, scopes, route types, protocols
// and tables.

module.exports = [
  {
    name: 'family',
    type: 'enum',
    entries: [
      { name: 'unspec', value: 0 }, { name: 'unix', value: 1 }, { name: 'inet', value: 2 },
      { name: 'bridge', value: 7 }, { name: 'inet6', value: 10 }, { name: 'packet', value: 17 },
      { name: 'mpls', value: 28 }, { name: 'mctp', value: 45 },
      // RTNL_FAMILY_IPMR and RTNL_FAMILY_IP6MR: the multicast routing tables.
      { name: 'ipmr', value: 128 }, { name: 'ip6mr', value: 129 },
    ],
  },
  {
    name: 'rt-scope',
    type: 'enum',
    entries: [
      { name: 'universe', value: 0 }, { name: 'site', value: 200 }, { name: 'link', value: 253 },
      { name: 'host', value: 254 }, { name: 'nowhere', value: 255 },
    ],
  },
  {
    name: 'rtm-type',
    type: 'enum',
    entries: ['unspec', 'unicast', 'local', 'broadcast', 'anycast', 'multicast', 'blackhole', 'unreachable',
      'prohibit', 'throw', 'nat', 'xresolve'],
  },
  {
    name: 'rt-protocol',
    type: 'enum',
    entries: [
      { name: 'unspec', value: 0 }, { name: 'redirect', value: 1 }, { name: 'kernel', value: 2 },
      { name: 'boot', value: 3 }, { name: 'static', value: 4 }, { name: 'gated', value: 8 }, { name: 'ra', value: 9 },
      { name: 'mrt', value: 10 }, { name: 'zebra', value: 11 }, { name: 'bird', value: 12 },
      { name: 'dnrouted', value: 13 }, { name: 'xorp', value: 14 }, { name: 'ntk', value: 15 },
      { name: 'dhcp', value: 16 }, { name: 'mrouted', value: 17 }, { name: 'keepalived', value: 18 },
      { name: 'babel', value: 42 }, { name: 'openr', value: 99 }, { name: 'bgp', value: 186 },
      { name: 'isis', value: 187 }, { name: 'ospf', value: 188 }, { name: 'rip', value: 189 },
      { name: 'eigrp', value: 192 },
    ],
  },
  {
    name: 'rt-table',
    type: 'enum',
    entries: [
      { name: 'unspec', value: 0 }, { name: 'compat', value: 252 }, { name: 'default', value: 253 },
      { name: 'main', value: 254 }, { name: 'local', value: 255 },
    ],
  },
];
