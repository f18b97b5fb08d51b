'use strict';
// Addresses: struct ifaddrmsg and IFA_* (linux/if_addr.h).

const common = require('./common');

module.exports = {
  name: 'rt-addr',
  protocol: 'netlink-raw',
  definitions: [
    ...common,
    {
      name: 'ifa-flags',
      type: 'flags',
      entries: ['secondary', 'nodad', 'optimistic', 'dadfailed', 'homeaddress', 'deprecated', 'tentative',
        'permanent', 'managetempaddr', 'noprefixroute', 'mcautojoin', 'stable-privacy'],
    },
    { name: 'ifa-proto', type: 'enum', entries: ['unspec', 'kernel-lo', 'kernel-ra', 'kernel-ll'] },
    {
      name: 'ifaddrmsg',
      type: 'struct',
      members: [
        { name: 'family', type: 'u8', enum: 'family' },
        { name: 'prefixlen', type: 'u8' },
        { name: 'flags', type: 'u8', enum: 'ifa-flags' },
        { name: 'scope', type: 'u8', enum: 'rt-scope' },
        { name: 'index', type: 'u32' },
      ],
    },
    {
      name: 'ifa-cacheinfo',
      type: 'struct',
      members: [
        { name: 'prefered', type: 'u32' },
        { name: 'valid', type: 'u32' },
        { name: 'cstamp', type: 'u32' },
        { name: 'tstamp', type: 'u32' },
      ],
    },
  ],
  'attribute-sets': [
    {
      name: 'addr-attrs',
      'name-prefix': 'ifa-',
      attributes: [
        { name: 'address', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'local', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'label', type: 'string' },
        { name: 'broadcast', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'anycast', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'cacheinfo', type: 'binary', struct: 'ifa-cacheinfo' },
        { name: 'multicast', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'flags', type: 'u32', enum: 'ifa-flags' },
        { name: 'rt-priority', type: 'u32' },
        { name: 'target-netnsid', type: 's32' },
        { name: 'proto', type: 'u8', enum: 'ifa-proto' },
      ],
    },
  ],
  operations: {
    'fixed-header': 'ifaddrmsg',
    list: [
      { name: 'newaddr', 'attribute-set': 'addr-attrs', do: { request: { value: 20 } } },
      { name: 'deladdr', 'attribute-set': 'addr-attrs', do: { request: { value: 21 } } },
      { name: 'getaddr', 'attribute-set': 'addr-attrs', dump: { request: { value: 22 }, reply: { value: 20 } } },
    ],
  },
  'mcast-groups': { list: [{ name: 'ipv4-ifaddr', value: 5 }, { name: 'ipv6-ifaddr', value: 9 }] },
};
