'use strict';
// The fixed header a family's requests carry after the netlink header,
// which the client checks before sending: the kernel drops an rtnetlink
// request shorter than it without an answer. rtnetlink's types come in
// groups of four (NEW, DEL, GET, SET) that share a header.

const C = require('./constants');

// [bytes, struct] of each group from RTM_BASE (16) on, as linux/rtnetlink.h
// numbers them.
const RTNETLINK = [
  [16, 'ifinfomsg'], // RTM_*LINK
  [8, 'ifaddrmsg'], // RTM_*ADDR
  [12, 'rtmsg'], // RTM_*ROUTE
  [12, 'ndmsg'], // RTM_*NEIGH
  [12, 'fib_rule_hdr'], // RTM_*RULE
  [20, 'tcmsg'], // RTM_*QDISC
  [20, 'tcmsg'], // RTM_*TCLASS
  [20, 'tcmsg'], // RTM_*TFILTER
  [4, 'tcamsg'], // RTM_*ACTION
  [12, 'prefixmsg'], // RTM_*PREFIX
  [8, 'ifaddrmsg'], // RTM_GETMULTICAST
  [8, 'ifaddrmsg'], // RTM_GETANYCAST
  [4, 'ndtmsg'], // RTM_*NEIGHTBL
  [16, 'nduseroptmsg'], // RTM_NEWNDUSEROPT
  [12, 'ifaddrlblmsg'], // RTM_*ADDRLABEL
  [4, 'dcbmsg'], // RTM_*DCB
  [1, 'netconfmsg'], // RTM_*NETCONF
  [8, 'br_port_msg'], // RTM_*MDB
  [1, 'rtgenmsg'], // RTM_*NSID
  [12, 'if_stats_msg'], // RTM_*STATS
  [1, 'rtgenmsg'], // RTM_*CACHEREPORT
  [20, 'tcmsg'], // RTM_*CHAIN
  [8, 'nhmsg'], // RTM_*NEXTHOP
  [16, 'ifinfomsg'], // RTM_*LINKPROP
  [8, 'br_vlan_msg'], // RTM_*VLAN
  [8, 'nhmsg'], // RTM_*NEXTHOPBUCKET
  [8, 'tunnel_msg'], // RTM_*TUNNEL
];
// Any other type still starts with the family byte.
const RTGENMSG = [1, 'rtgenmsg'];
const GENLMSGHDR = [C.GENL_HDRLEN, 'genlmsghdr'];
// Groups whose dump the kernel also takes with the family byte alone
// (unless the socket checks strictly, when it answers EINVAL): links,
// addresses, routes, neighbours, rules, multicast and anycast addresses,
// neighbour tables, address labels and MDB entries.
const FAMILY_BYTE_DUMPS = new Set([0, 1, 2, 3, 4, 10, 11, 12, 14, 17]);

// [bytes, struct, least] of the header a request of `type` needs (`least`:
// the bytes the kernel takes at least, if fewer), or undefined where the
// client knows of none (control messages, other families).
function fixedHeader(protocol, type, dump = false) {
  if (type < C.NLMSG_MIN_TYPE) return undefined;
  if (protocol === C.NETLINK_ROUTE) {
    const group = (type - C.NLMSG_MIN_TYPE) >> 2;
    const header = RTNETLINK[group] ?? RTGENMSG;
    return dump && FAMILY_BYTE_DUMPS.has(group) ? [...header, 1] : header;
  }
  if (protocol === C.NETLINK_GENERIC) return GENLMSGHDR;
  return undefined;
}

// Whether a payload of `length` bytes is shorter than the header needs.
const tooShort = ([bytes, , least = bytes], length) => length < least;

// The TypeError of a request whose payload is shorter than its header.
function shortHeader(type, [bytes, struct, least], length) {
  const alone = least === undefined ? '' : '; its dump takes the family byte alone';
  return new TypeError(`a netlink request of type ${type} starts with its family's fixed header of ${bytes} ` +
    `byte${bytes === 1 ? '' : 's'} (struct ${struct}${alone}), not ${length}: give it as \`header\``);
}

module.exports = { fixedHeader, tooShort, shortHeader };
