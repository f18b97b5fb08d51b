'use strict';
// rtnetlink as data: each kind of object's table compiled once, the
// message types and multicast groups by name, and a decoder for any
// message of the family.

const { compile } = require('../../schema');

const tables = {
  link: require('./link'),
  address: require('./address'),
  route: require('./route'),
  neighbour: require('./neighbour'),
  rule: require('./rule'),
  nexthop: require('./nexthop'),
  nsid: require('./nsid'),
};

// Each table is compiled when first used.
const families = {};
for (const [name, table] of Object.entries(tables)) {
  let family;
  Object.defineProperty(families, name, {
    enumerable: true,
    get: () => (family ??= compile(table)),
  });
}

// RTM_NEWLINK and its kin, RTNLGRP_LINK and its kin, and attribute types
// (IFA_LOCAL, RTA_GATEWAY, ...), by name.
const constants = {};
const byType = new Map();
for (const [name, table] of Object.entries(tables)) {
  for (const op of table.operations?.list ?? []) {
    for (const mode of [op.do, op.dump]) {
      for (const value of [mode?.request?.value, mode?.reply?.value]) {
        if (value === undefined || byType.has(value)) continue;
        const info = { kind: name, name: op.name };
        Object.defineProperty(info, 'family', { enumerable: true, get: () => families[name] });
        byType.set(value, info);
      }
    }
    const request = op.do?.request?.value ?? op.dump?.request?.value;
    if (request !== undefined) constants[`RTM_${op.name.toUpperCase()}`] ??= request;
  }
  // Attribute types of the sets named with their UAPI prefix: IFLA_IFNAME.
  for (const set of table['attribute-sets'] ?? []) {
    const prefix = set['name-prefix'];
    if (prefix === undefined) continue;
    let next = 1;
    for (const attr of set.attributes) {
      const value = attr.value ?? next;
      next = value + 1;
      constants[`${prefix}${attr.name}`.toUpperCase().replace(/-/g, '_')] ??= value;
    }
  }
  for (const group of table['mcast-groups']?.list ?? []) {
    constants[`RTNLGRP_${group.name.toUpperCase().replace(/-/g, '_')}`] = group.value;
  }
}
Object.freeze(constants);

// What a message type is: { kind ('link', 'route', ...), family, name ('newlink') }.
function messageType(type) {
  return byType.get(type);
}

// The plain object of any rtnetlink message the protocol client hands out.
function decode(message) {
  const info = byType.get(message.type);
  if (!info) throw new RangeError(`no rtnetlink message has type ${message.type}`);
  return info.family.decode(message);
}

// The payload of a request of any type: { header, attributes }.
function encode(type, object) {
  const info = byType.get(type);
  if (!info) throw new RangeError(`no rtnetlink message has type ${type}`);
  return info.family.encode(type, object);
}

module.exports = { families, tables, constants, messageType, decode, encode };
for (const name of Object.keys(tables)) {
  Object.defineProperty(module.exports, name, { enumerable: true, get: () => families[name] });
}
