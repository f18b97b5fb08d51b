'use strict';
// Generic netlink: a 4-byte header (command, version, reserved) after the
// netlink header, families with ids assigned at run time and looked up by
// name from the controller (nlctrl), multicast groups named by the family.

const C = require('./constants');
const { Client } = require('./client');
const { asBuffer, describe } = require('./attributes');
const { NetlinkError, UnknownGroupError, retitle } = require('./errors');

const GENL_HDRLEN = C.GENL_HDRLEN;
const GENL_NAMSIZ = 16; // a family's name with its NUL

// A byte of the header: an integer that fits (a Uint8Array would take '3'
// as 3, 256 as 0 and 1.5 as 1).
function octet(name, value) {
  if (!Number.isInteger(value)) throw new TypeError(`a generic netlink ${name} is an integer, not ${describe(value)}`);
  if (value < 0 || value > 0xff) throw new RangeError(`a generic netlink ${name} is within [0, 255], not ${value}`);
}

function header(cmd, version = 1) {
  octet('command', cmd);
  octet('version', version);
  const bytes = Buffer.alloc(GENL_HDRLEN);
  bytes[0] = cmd;
  bytes[1] = version;
  return bytes;
}

// The command and version of a generic netlink message.
function command(message) {
  const { buffer, payloadOffset } = message;
  if (message.payloadLength < GENL_HDRLEN) return { cmd: -1, version: -1 };
  return { cmd: buffer[payloadOffset], version: buffer[payloadOffset + 1] };
}

// A family as the controller describes it in CTRL_CMD_NEWFAMILY.
class Family {
  constructor() {
    this.id = 0;
    this.name = '';
    this.version = 0;
    this.hdrsize = 0;
    this.maxattr = 0;
    // { id, flags } of each operation (GENL_ADMIN_PERM, GENL_CMD_CAP_DO, ...).
    this.ops = [];
    // { name, id } of each multicast group.
    this.groups = [];
  }

  // The id of a multicast group by name, or undefined.
  group(name) { return this.groups.find((group) => group.name === name)?.id; }

  // Where a message of this family's attributes begin: after its headers.
  attributes(message) { return message.attributes(GENL_HDRLEN + this.hdrsize); }
}

function decodeFamily(message) {
  const family = new Family();
  const a = message.attributes(GENL_HDRLEN);
  while (a.next()) {
    switch (a.type) {
      case C.CTRL_ATTR_FAMILY_ID: family.id = a.u16(); break;
      case C.CTRL_ATTR_FAMILY_NAME: family.name = a.string(); break;
      case C.CTRL_ATTR_VERSION: family.version = a.u32(); break;
      case C.CTRL_ATTR_HDRSIZE: family.hdrsize = a.u32(); break;
      case C.CTRL_ATTR_MAXATTR: family.maxattr = a.u32(); break;
      case C.CTRL_ATTR_OPS: family.ops = decodeArray(a.attributes(), C.CTRL_ATTR_OP_ID, C.CTRL_ATTR_OP_FLAGS,
        (id, flags) => ({ id: id.u32(), flags: flags ? flags.u32() : 0 })); break;
      case C.CTRL_ATTR_MCAST_GROUPS: family.groups = decodeArray(a.attributes(), C.CTRL_ATTR_MCAST_GRP_ID,
        C.CTRL_ATTR_MCAST_GRP_NAME, (id, name) => ({ name: name ? name.string() : '', id: id.u32() })); break;
      default: break;
    }
  }
  return family;
}

// An array of nests (the nest's type is its index), each holding two
// attributes of interest.
function decodeArray(items, first, second, make) {
  const out = [];
  while (items.next()) {
    const entry = items.attributes();
    let a;
    let b;
    while (entry.next()) {
      if (entry.type === first) a = entry.attribute();
      else if (entry.type === second) b = entry.attribute();
    }
    if (a) out.push(make(a, b));
  }
  return out;
}

const getFamily = (attributes) => ({ type: C.GENL_ID_CTRL, header: header(C.CTRL_CMD_GETFAMILY), attributes });

// Looks a family up by name; rejects with ENOENT when there is none. The
// kernel's error names the family looked for (and has it as `family`).
async function resolve(client, name, options) {
  let replies;
  try {
    replies = await client.request(getFamily((a) => a.string(C.CTRL_ATTR_FAMILY_NAME, name)), options);
  } catch (err) {
    if (!(err instanceof NetlinkError)) throw err;
    // The controller refuses a name past GENL_NAMSIZ by its policy: no
    // family has such a name.
    const tooLong = err.code === 'EINVAL' && Buffer.byteLength(String(name)) >= GENL_NAMSIZ;
    const what = err.code === 'ENOENT' || tooLong ? 'no generic netlink family' : 'generic netlink family';
    err.family = name;
    throw retitle(err, `${what} ${JSON.stringify(String(name))}: ${err.message}`);
  }
  return decodeFamily(replies[0]);
}

// Every family the kernel has.
async function families(client, options) {
  const all = [];
  for await (const message of client.dump(getFamily(), options)) all.push(decodeFamily(message));
  return all;
}

// A request or dump of a family's command; the given header (if any) is the
// family's own, after the generic netlink header.
function genlSpec(family, cmd, spec = {}) {
  const genl = header(cmd, spec.version ?? family.version);
  return {
    type: family.id,
    flags: spec.flags,
    // Any bytes, as the client takes them (Buffer.concat takes Uint8Arrays only).
    header: spec.header ? Buffer.concat([genl, asBuffer(spec.header, "the family's header")]) : genl,
    attributes: spec.attributes,
  };
}

// A spec that cannot be built rejects, as the client's own requests do.
const request = async (client, family, cmd, spec, options) => client.request(genlSpec(family, cmd, spec), options);
const dump = (client, family, cmd, spec, options) => client.dump(genlSpec(family, cmd, spec), options);

// Joins a family's multicast group by name.
function join(client, family, name) {
  const id = family.group(name);
  if (id === undefined) {
    throw new UnknownGroupError(`generic netlink family ${family.name} has no multicast group "${name}"`);
  }
  client.join(id);
  return id;
}

// A client for generic netlink.
const open = (options) => new Client(C.NETLINK_GENERIC, options);

module.exports = { GENL_HDRLEN, Family, header, command, decodeFamily, resolve, families, request, dump, join, open };
