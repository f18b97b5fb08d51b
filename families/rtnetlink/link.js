'use strict';
// TEMPORARY minimal link table for API development.
const common = require('./common');
module.exports = {
  name: 'rt-link', protocol: 'netlink-raw',
  definitions: [...common,
    { name: 'iff', type: 'flags', entries: ['up', 'broadcast', 'debug', 'loopback', 'pointopoint', 'notrailers', 'running', 'noarp', 'promisc', 'allmulti', 'master', 'slave', 'multicast', 'portsel', 'automedia', 'dynamic', 'lower-up', 'dormant', 'echo'] },
    { name: 'ifinfomsg', type: 'struct', members: [
      { name: 'family', type: 'u8', enum: 'family' }, { name: 'pad', type: 'pad', len: 1 }, { name: 'type', type: 'u16' },
      { name: 'index', type: 's32' }, { name: 'flags', type: 'u32', enum: 'iff' }, { name: 'change', type: 'u32', enum: 'iff' }] },
  ],
  'attribute-sets': [
    { name: 'link-attrs', attributes: [
      { name: 'address', type: 'binary', 'display-hint': 'mac' },
      { name: 'broadcast', type: 'binary', 'display-hint': 'mac' },
      { name: 'ifname', type: 'string' }, { name: 'mtu', type: 'u32' }, { name: 'link', type: 'u32' },
      { name: 'qdisc', type: 'string' },
      { name: 'master', type: 'u32', value: 10 },
      { name: 'linkinfo', type: 'nest', 'nested-attributes': 'linkinfo-attrs', value: 18 },
      { name: 'net-ns-pid', type: 'u32', value: 19 },
      { name: 'net-ns-fd', type: 'u32', value: 28 },
    ] },
    { name: 'linkinfo-attrs', attributes: [
      { name: 'kind', type: 'string' }, { name: 'data', type: 'sub-message', 'sub-message': 'linkinfo-data-msg', selector: 'kind' }] },
    { name: 'linkinfo-veth-attrs', attributes: [{ name: 'peer', type: 'nest', 'nested-attributes': 'link-attrs', 'fixed-header': 'ifinfomsg' }] },
  ],
  'sub-messages': [{ name: 'linkinfo-data-msg', formats: [{ value: 'veth', 'attribute-set': 'linkinfo-veth-attrs' }, { value: 'ifb' }] }],
  operations: { 'fixed-header': 'ifinfomsg', list: [
    { name: 'newlink', 'attribute-set': 'link-attrs', do: { request: { value: 16 } } },
    { name: 'dellink', 'attribute-set': 'link-attrs', do: { request: { value: 17 } } },
    { name: 'getlink', 'attribute-set': 'link-attrs', do: { request: { value: 18 }, reply: { value: 16 } }, dump: { request: { value: 18 }, reply: { value: 16 } } },
    { name: 'setlink', 'attribute-set': 'link-attrs', do: { request: { value: 19 } } }] },
  'mcast-groups': { list: [{ name: 'link', value: 1 }] },
};
