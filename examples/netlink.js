'use strict';
// The netlink framing the examples need: the message header, attributes and
// the 4-byte alignment between them (see linux/netlink.h). The module itself
// moves opaque datagrams; building and parsing messages is left to its users.
// Netlink speaks the host's byte order; these helpers assume a little-endian
// host (x86-64, arm64).

const NLMSG_HDRLEN = 16;
const NLA_HDRLEN = 4;
// The top two bits of an attribute type are flags (nested, byte order).
const NLA_TYPE_MASK = 0x3fff;

const NLM_F_REQUEST = 0x1;
const NLM_F_MULTI = 0x2;
const NLM_F_ACK = 0x4;
const NLM_F_DUMP = 0x300; // NLM_F_ROOT | NLM_F_MATCH

const NLMSG_NOOP = 1;
const NLMSG_ERROR = 2;
const NLMSG_DONE = 3;

const align = (length) => (length + 3) & ~3;

const u32 = (value) => {
  const buffer = Buffer.alloc(4);
  buffer.writeUInt32LE(value);
  return buffer;
};

// One message: header followed by the payload, padded to alignment.
function encodeMessage({ type, flags = NLM_F_REQUEST, seq = 0, pid = 0 }, payload) {
  const length = NLMSG_HDRLEN + payload.length;
  const message = Buffer.alloc(align(length));
  message.writeUInt32LE(length, 0);
  message.writeUInt16LE(type, 4);
  message.writeUInt16LE(flags, 6);
  message.writeUInt32LE(seq, 8);
  message.writeUInt32LE(pid, 12);
  payload.copy(message, NLMSG_HDRLEN);
  return message;
}

// The messages of one datagram; a datagram may carry several.
function* parseMessages(datagram) {
  let offset = 0;
  while (offset + NLMSG_HDRLEN <= datagram.length) {
    const length = datagram.readUInt32LE(offset);
    if (length < NLMSG_HDRLEN || offset + length > datagram.length) {
      throw new Error(`malformed netlink message at offset ${offset}`);
    }
    yield {
      type: datagram.readUInt16LE(offset + 4),
      flags: datagram.readUInt16LE(offset + 6),
      seq: datagram.readUInt32LE(offset + 8),
      pid: datagram.readUInt32LE(offset + 12),
      payload: datagram.subarray(offset + NLMSG_HDRLEN, offset + length),
    };
    offset += align(length);
  }
}

// The errno an NLMSG_ERROR message reports: 0 for an acknowledgement.
function messageError(message) {
  return -message.payload.readInt32LE(0);
}

// One attribute: length, type, value, padded to alignment.
function encodeAttribute(type, value) {
  const length = NLA_HDRLEN + value.length;
  const attribute = Buffer.alloc(align(length));
  attribute.writeUInt16LE(length, 0);
  attribute.writeUInt16LE(type, 2);
  value.copy(attribute, NLA_HDRLEN);
  return attribute;
}

// The attributes of a payload, from `offset` on, as a Map from type to value.
function parseAttributes(payload, offset = 0) {
  const attributes = new Map();
  while (offset + NLA_HDRLEN <= payload.length) {
    const length = payload.readUInt16LE(offset);
    if (length < NLA_HDRLEN || offset + length > payload.length) break;
    const type = payload.readUInt16LE(offset + 2) & NLA_TYPE_MASK;
    attributes.set(type, payload.subarray(offset + NLA_HDRLEN, offset + length));
    offset += align(length);
  }
  return attributes;
}

// A NUL-terminated string attribute.
const attributeString = (value) => value.toString('utf8').replace(/\0[^]*$/, '');

// Links of NETLINK_ROUTE (linux/rtnetlink.h, linux/if_link.h): the payload of
// RTM_NEWLINK and RTM_DELLINK is a struct ifinfomsg followed by attributes.
const RTM_NEWLINK = 16;
const RTM_DELLINK = 17;
const RTM_GETLINK = 18;
const RTNLGRP_LINK = 1;
const IFINFOMSG_LEN = 16;
const IFLA_ADDRESS = 1;
const IFLA_IFNAME = 3;
const IFLA_MTU = 4;
const IFLA_OPERSTATE = 16;
const IFLA_EXT_MASK = 29;
const RTEXT_FILTER_SKIP_STATS = 1 << 3;

const OPERSTATES = ['UNKNOWN', 'NOTPRESENT', 'DOWN', 'LOWERLAYERDOWN', 'TESTING', 'DORMANT', 'UP'];
const IFF_NAMES = [
  [0x1, 'UP'], [0x2, 'BROADCAST'], [0x8, 'LOOPBACK'], [0x10, 'POINTOPOINT'],
  [0x80, 'NOARP'], [0x100, 'PROMISC'], [0x1000, 'MULTICAST'], [0x10000, 'LOWER_UP'],
];

// A struct ifinfomsg asking about every link (family AF_UNSPEC, index 0).
const ifinfomsg = () => Buffer.alloc(IFINFOMSG_LEN);

function parseLink(payload) {
  const flags = payload.readUInt32LE(8);
  const attributes = parseAttributes(payload, IFINFOMSG_LEN);
  const get = (type, read) => (attributes.has(type) ? read(attributes.get(type)) : undefined);
  return {
    index: payload.readInt32LE(4),
    name: get(IFLA_IFNAME, attributeString),
    state: get(IFLA_OPERSTATE, (v) => OPERSTATES[v[0]] ?? `STATE${v[0]}`),
    mtu: get(IFLA_MTU, (v) => v.readUInt32LE(0)),
    address: get(IFLA_ADDRESS, (v) => [...v].map((b) => b.toString(16).padStart(2, '0')).join(':')),
    flags: IFF_NAMES.filter(([bit]) => flags & bit).map(([, name]) => name),
  };
}

module.exports = {
  NLMSG_HDRLEN, NLM_F_REQUEST, NLM_F_MULTI, NLM_F_ACK, NLM_F_DUMP,
  NLMSG_NOOP, NLMSG_ERROR, NLMSG_DONE,
  align, u32, encodeMessage, parseMessages, messageError,
  encodeAttribute, parseAttributes, attributeString,
  RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK, RTNLGRP_LINK,
  IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS, ifinfomsg, parseLink,
};
