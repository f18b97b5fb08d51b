'use strict';
// The parts of rtnetlink (linux/rtnetlink.h, linux/if_link.h) built by hand:
// the fixed headers of links and routes and a few attributes, for programs
// and tests that work on the protocol layer alone (talvorin/rtnetlink has
// them all by name). The framing itself comes from talvorin/protocol.

const { ipv4, ipv6 } = require('../schema/addresses');

const RTM_NEWLINK = 16;
const RTM_DELLINK = 17;
const RTM_GETLINK = 18;
const RTM_NEWROUTE = 24;
const RTM_DELROUTE = 25;
const RTM_GETROUTE = 26;
const RTNLGRP_LINK = 1;

const AF_UNSPEC = 0;
const AF_INET = 2;
const AF_INET6 = 10;

const IFINFOMSG_LEN = 16;
const IFLA_ADDRESS = 1;
const IFLA_IFNAME = 3;
const IFLA_MTU = 4;
const IFLA_OPERSTATE = 16;
const IFLA_EXT_MASK = 29;
const RTEXT_FILTER_SKIP_STATS = 1 << 3;

const RTMSG_LEN = 12;
const RTA_DST = 1;
const RTA_OIF = 4;
const RTA_GATEWAY = 5;
const RTA_PRIORITY = 6;
const RTA_PREFSRC = 7;
const RTA_TABLE = 15;
const RT_TABLE_MAIN = 254;

const OPERSTATES = ['UNKNOWN', 'NOTPRESENT', 'DOWN', 'LOWERLAYERDOWN', 'TESTING', 'DORMANT', 'UP'];
const IFF_NAMES = [
  [0x1, 'UP'], [0x2, 'BROADCAST'], [0x8, 'LOOPBACK'], [0x10, 'POINTOPOINT'],
  [0x80, 'NOARP'], [0x100, 'PROMISC'], [0x1000, 'MULTICAST'], [0x10000, 'LOWER_UP'],
];
const TABLES = { 253: 'default', 254: 'main', 255: 'local' };
const ROUTE_TYPES = ['unspec', 'unicast', 'local', 'broadcast', 'anycast', 'multicast', 'blackhole',
  'unreachable', 'prohibit', 'throw', 'nat', 'xresolve'];
const PROTOCOLS = { 0: 'unspec', 1: 'redirect', 2: 'kernel', 3: 'boot', 4: 'static' };
const SCOPES = { 0: 'global', 200: 'site', 253: 'link', 254: 'host', 255: 'nowhere' };

// A struct ifinfomsg (family, type, index, flags, change), all zero but
// the family and index.
function ifinfomsg(index = 0, family = AF_UNSPEC) {
  const header = Buffer.alloc(IFINFOMSG_LEN);
  header[0] = family;
  header.writeInt32LE(index, 4);
  return header;
}

// A struct rtmsg for a dump of one family (AF_UNSPEC: all).
function rtmsg(family = AF_UNSPEC) {
  const header = Buffer.alloc(RTMSG_LEN);
  header[0] = family;
  return header;
}

const hex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join(':');

function parseLink(message) {
  const { buffer, payloadOffset: at } = message;
  const flags = buffer.readUInt32LE(at + 8);
  const link = {
    index: buffer.readInt32LE(at + 4),
    name: undefined,
    state: undefined,
    mtu: undefined,
    address: undefined,
    flags: IFF_NAMES.filter(([bit]) => flags & bit).map(([, name]) => name),
  };
  const a = message.attributes(IFINFOMSG_LEN);
  while (a.next()) {
    switch (a.type) {
      case IFLA_IFNAME: link.name = a.string(); break;
      case IFLA_OPERSTATE: link.state = OPERSTATES[a.u8()] ?? `STATE${a.u8()}`; break;
      case IFLA_MTU: link.mtu = a.u32(); break;
      case IFLA_ADDRESS: link.address = hex(a.bytes()); break;
      default: break;
    }
  }
  return link;
}

// An IPv4 or IPv6 address as inet_ntop writes it (RFC 5952 for IPv6).
const formatAddress = (bytes) => (bytes.length === 4 ? ipv4(bytes) : ipv6(bytes));

// A route of an RTM_NEWROUTE message: the rtmsg, then the attributes.
function parseRoute(message) {
  const { buffer, payloadOffset: at } = message;
  const route = {
    family: buffer[at],
    prefix: buffer[at + 1],
    table: buffer[at + 4],
    protocol: buffer[at + 5],
    scope: buffer[at + 6],
    type: buffer[at + 7],
    dst: undefined,
    gateway: undefined,
    prefsrc: undefined,
    oif: 0,
    metric: undefined,
  };
  const a = message.attributes(RTMSG_LEN);
  while (a.next()) {
    switch (a.type) {
      case RTA_DST: route.dst = formatAddress(a.bytes()); break;
      case RTA_OIF: route.oif = a.u32(); break;
      case RTA_GATEWAY: route.gateway = formatAddress(a.bytes()); break;
      case RTA_PREFSRC: route.prefsrc = formatAddress(a.bytes()); break;
      case RTA_PRIORITY: route.metric = a.u32(); break;
      case RTA_TABLE: route.table = a.u32(); break;
      default: break;
    }
  }
  return route;
}

// The destination as `ip route` prints it: "default", a host address
// without its full-length prefix, or address/prefix.
function destination(route) {
  if (route.dst === undefined) return 'default';
  const full = route.family === AF_INET ? 32 : 128;
  return route.prefix === full ? route.dst : `${route.dst}/${route.prefix}`;
}

module.exports = {
  RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK, RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE, RTNLGRP_LINK,
  AF_UNSPEC, AF_INET, AF_INET6, IFINFOMSG_LEN, IFLA_IFNAME, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS,
  RTMSG_LEN, RTA_DST, RTA_OIF, RTA_GATEWAY, RTA_TABLE, RT_TABLE_MAIN, TABLES, ROUTE_TYPES, PROTOCOLS,
  SCOPES, ifinfomsg, rtmsg, parseLink, parseRoute, formatAddress, destination,
};
