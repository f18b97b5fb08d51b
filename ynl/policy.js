'use strict';
// A generic netlink family with no spec at hand, opened from the kernel's
// own description of it: nlctrl's family record (operations and groups)
// and its policy dump (CTRL_CMD_GETPOLICY: each operation's attribute
// types, lengths and ranges). The family is used by numbers: operations by
// command, attributes by type; requests are checked against the policy
// before they are sent, and replies decoded by the types it gives.

const { Client, constants: C, genl, NetlinkError } = require('../protocol');
const { retitle } = require('../protocol/errors');
const { NLMSG_HDRLEN } = require('../protocol/message');
const { compile } = require('../schema');
const nlctrl = require('../families/nlctrl');

// The engine's type of each policy type (as the engine names the enum's
// entries); nested sets are named policy-N.
const TYPES = {
  flag: 'flag', u8: 'u8', u16: 'u16', u32: 'u32', u64: 'u64', s8: 's8', s16: 's16', s32: 's32', s64: 's64',
  binary: 'binary', string: 'string', nulString: 'string', nested: 'nest', nestedArray: 'indexed-array',
  bitfield32: 'bitfield32', sint: 'sint', uint: 'uint',
};

let controller;

// Every policy of a family: { ops: Map(cmd, { do, dump }), policies: Map(index, Map(type, policy)) }.
async function policies(client, family, options) {
  controller ??= compile(nlctrl);
  const set = controller.set('ctrl-attrs');
  const ops = new Map();
  const all = new Map();
  const request = { type: C.GENL_ID_CTRL, header: genl.header(C.CTRL_CMD_GETPOLICY), attributes: (a) => a.u16(C.CTRL_ATTR_FAMILY_ID, family.id) };
  try {
    for await (const message of client.dump(request, options)) {
      const at = message.offset + NLMSG_HDRLEN + C.GENL_HDRLEN;
      const reply = set.decode(message.buffer, at, message.offset + message.length, {});
      for (const [cmd, modes] of Object.entries(reply.opPolicy ?? {})) ops.set(Number(cmd), modes);
      for (const [index, attrs] of Object.entries(reply.policy ?? {})) {
        const policy = all.get(Number(index)) ?? new Map();
        for (const [type, p] of Object.entries(attrs)) policy.set(Number(type), p);
        all.set(Number(index), policy);
      }
    }
  } catch (err) {
    // A family with no policy at all (one that only multicasts, as
    // acpi_event) is answered ENODATA: it has none to give.
    if (!(err instanceof NetlinkError) || err.code !== 'ENODATA') throw retitle(err, `the policies of ${family.name}: ${err.message}`);
  }
  return { ops, policies: all };
}

// The engine's spec of a family from its policies, attributes named by number.
function specOf(family, { ops, policies: all }) {
  const sets = [...all].map(([index, policy]) => ({
    name: `policy-${index}`,
    // A type newer than this table is the attribute's bytes.
    attributes: [...policy].map(([type, p]) => ({
      name: String(type),
      value: type,
      type: TYPES[p.type] ?? 'binary',
      ...(p.type === 'nestedArray' ? { 'sub-type': 'nest' } : {}),
      ...(p.policyIdx !== undefined && all.has(p.policyIdx) ? { 'nested-attributes': `policy-${p.policyIdx}` } : {}),
      policy: p,
    })),
  }));
  // A nest whose policy the kernel does not give is kept as bytes.
  for (const s of sets) {
    for (const a of s.attributes) {
      if ((a.type === 'nest' || a.type === 'indexed-array') && a['nested-attributes'] === undefined) a.type = 'binary';
    }
  }
  const operations = family.ops.map(({ id, flags }) => {
    const modes = ops.get(id) ?? {};
    const set = (index) => (index === undefined || !all.has(index) ? undefined : `policy-${index}`);
    return {
      name: String(id),
      key: String(id),
      request: id,
      reply: undefined,
      attributeSet: set(modes.do ?? modes.dump),
      dumpAttributeSet: set(modes.dump ?? modes.do),
      do: flags & C.GENL_CMD_CAP_DO ? {} : undefined,
      dump: flags & C.GENL_CMD_CAP_DUMP ? {} : undefined,
      flags: [],
    };
  });
  const engineSpec = { name: family.name, protocol: 'genetlink', definitions: [], 'attribute-sets': sets, 'sub-messages': [] };
  const spec = {
    name: family.name,
    protocol: 'genetlink',
    protonum: C.NETLINK_GENERIC,
    version: family.version,
    file: undefined,
    engineSpec,
    consts: {},
    operations,
    groups: family.groups.map((g) => ({ name: g.name, value: g.id })),
    fromPolicy: true,
  };
  const compiled = compile(engineSpec);
  Object.defineProperty(spec, 'family', { enumerable: false, value: compiled });
  return spec;
}

const describe = (value) => (typeof value === 'bigint' ? `${value}n` : JSON.stringify(value) ?? String(value));

// Checks a request against the policy: each attribute known to it, its
// value in range and its length within bounds. Throws a TypeError or
// RangeError naming the attribute path.
function check(engineSpec, setName, object, path) {
  const set = engineSpec['attribute-sets'].find((s) => s.name === setName);
  if (!set) return;
  const where = (key) => (path ? `${path}.${key}` : `attribute ${key}`);
  for (const key of Object.keys(object)) {
    const value = object[key];
    if (value === undefined) continue;
    const attr = set.attributes.find((a) => a.name === key);
    if (!attr) {
      const known = set.attributes.map((a) => a.name).join(', ') || 'none';
      throw new TypeError(`${where(key)}: the kernel's policy has no such attribute (${known})`);
    }
    const p = attr.policy;
    if (typeof value === 'number' || typeof value === 'bigint') {
      const min = p.minValueS ?? p.minValueU;
      const max = p.maxValueS ?? p.maxValueU;
      if ((min !== undefined && value < min) || (max !== undefined && value > max)) {
        throw new RangeError(`${where(key)}: ${describe(value)} is outside the policy's [${min}, ${max}]`);
      }
      if (p.mask !== undefined && BigInt(value) & ~BigInt(p.mask)) {
        throw new RangeError(`${where(key)}: ${describe(value)} has bits outside the policy's mask 0x${BigInt(p.mask).toString(16)}`);
      }
    }
    // As the kernel checks a bitfield32: selector and value within the
    // mask, and no value bit the selector leaves out (either may be left out: 0).
    const { value: bits = 0, selector = 0 } = value !== null && typeof value === 'object' ? value : {};
    if (p.bitfield32Mask !== undefined && typeof bits === 'number' && typeof selector === 'number') {
      const outside = (selector | bits) & ~p.bitfield32Mask;
      if (outside) {
        throw new RangeError(`${where(key)}: bits 0x${(outside >>> 0).toString(16)} are outside the policy's mask ` +
          `0x${p.bitfield32Mask.toString(16)}`);
      }
      const unselected = bits & ~selector;
      if (unselected) {
        throw new RangeError(`${where(key)}: value bits 0x${(unselected >>> 0).toString(16)} are outside its selector ` +
          `0x${(selector >>> 0).toString(16)}`);
      }
    }
    let length;
    if (typeof value === 'string') length = Buffer.byteLength(value);
    else if (ArrayBuffer.isView(value)) length = value.byteLength;
    if (length !== undefined) {
      if (p.minLength !== undefined && length < p.minLength) {
        throw new RangeError(`${where(key)}: ${length} bytes are fewer than the policy's ${p.minLength}`);
      }
      if (p.maxLength !== undefined && length > p.maxLength) {
        throw new RangeError(`${where(key)}: ${length} bytes are more than the policy's ${p.maxLength}`);
      }
    }
    if (attr.type === 'nest' && value !== null && typeof value === 'object') check(engineSpec, attr['nested-attributes'], value, where(key));
    if (attr.type === 'indexed-array' && Array.isArray(value)) {
      value.forEach((v, i) => check(engineSpec, attr['nested-attributes'], v, `${where(key)}.${i}`));
    }
  }
}

async function open(name, options = {}) {
  const { YnlFamily, clientOptions } = require('.');
  const client = new Client(C.NETLINK_GENERIC, clientOptions(options));
  try {
    const family = await genl.resolve(client, name, options);
    const spec = specOf(family, await policies(client, family, options));
    return new YnlFamily(spec, client, family, { check });
  } catch (err) {
    client.close();
    throw err;
  }
}

module.exports = { open, policies, specOf, check };
