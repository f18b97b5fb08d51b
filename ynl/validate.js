'use strict';
// What a YNL spec may hold at each level, as the kernel's schemas
// (Documentation/netlink/genetlink*.yaml, netlink-raw.yaml) say, and the
// names it refers to. A spec that breaks either is refused with its file,
// line and key path before anything is compiled or sent.

const { NLA_TYPE_MASK } = require('../protocol/attributes');

const LEVELS = ['genetlink', 'genetlink-c', 'genetlink-legacy', 'netlink-raw'];
const rank = (level) => LEVELS.indexOf(level);
const C = 0; // naming keys of genetlink-c, which the kernel's specs use at every level
const LEGACY = 2; // genetlink-legacy and netlink-raw
const RAW = 3; // netlink-raw only

class SpecError extends Error {
  constructor(file, keys, what, at) {
    const where = at ? `${file}:${at.line}:${at.column}` : file;
    super(`${where}: ${keys.length ? `${keys.join('.')}: ` : ''}${what}`);
    this.name = 'SpecError';
    this.code = 'ERR_YNL_SPEC';
    this.file = file;
    this.keyPath = keys;
    this.line = at?.line;
  }
}

// Allowed keys of each kind of object: the key and the least level that
// has it (0 when every level does).
const table = (spec) => new Map(Object.entries(spec));
const KEYS = {
  top: table({
    name: 0, doc: 0, protocol: 0, 'uapi-header': 0, definitions: 0, 'attribute-sets': 0, operations: 0,
    'mcast-groups': 0, 'kernel-family': 0, 'c-family-name': C, 'c-version-name': C, 'max-by-define': C,
    'cmd-max-name': C, 'cmd-cnt-name': C, 'kernel-policy': C, version: LEGACY, 'sub-messages': RAW, protonum: RAW,
  }),
  definition: table({
    name: 0, header: 0, type: 0, doc: 0, value: 0, 'value-start': 0, entries: 0, 'render-max': 0,
    'enum-name': C, 'name-prefix': C, 'enum-cnt-name': C, members: LEGACY,
  }),
  entry: table({ name: 0, value: 0, doc: 0 }),
  member: table({
    name: 0, type: 0, len: 0, 'byte-order': 0, doc: 0, enum: 0, 'enum-as-flags': 0, 'display-hint': 0, struct: RAW,
  }),
  set: table({
    name: 0, 'name-prefix': 0, 'enum-name': 0, doc: 0, 'subset-of': 0, 'attr-cnt-name': C, 'attr-max-name': C,
    header: C, attributes: 0,
  }),
  attribute: table({
    name: 0, type: 0, doc: 0, value: 0, 'type-value': 0, 'byte-order': 0, 'multi-attr': 0, 'nested-attributes': 0,
    enum: 0, 'enum-as-flags': 0, checks: 0, 'sub-type': 0, 'display-hint': 0, 'name-prefix': C, struct: LEGACY,
    'sub-message': RAW, selector: RAW,
  }),
  checks: table({
    'flags-mask': 0, min: 0, max: 0, 'min-len': 0, 'max-len': 0, 'exact-len': 0, 'unterminated-ok': 0,
  }),
  subMessage: table({ name: 0, formats: 0 }),
  format: table({ value: 0, 'fixed-header': 0, 'attribute-set': 0 }),
  operations: table({
    'enum-model': 0, 'name-prefix': 0, 'enum-name': 0, 'async-prefix': 0, 'async-enum': 0, list: 0,
    'fixed-header': LEGACY,
  }),
  operation: table({
    name: 0, doc: 0, value: 0, 'attribute-set': 0, flags: 0, 'dont-validate': 0, 'config-cond': 0, do: 0, dump: 0,
    notify: 0, event: 0, mcgrp: 0, 'fixed-header': LEGACY,
  }),
  mode: table({ request: 0, reply: 0, pre: 0, post: 0 }),
  message: table({ attributes: 0, value: LEGACY }),
  event: table({ attributes: 0 }),
  groups: table({ list: 0 }),
  group: table({ name: 0, 'c-define-name': C, flags: 0, value: RAW }),
};

const LABELS = {
  top: 'a spec', attribute: 'an attribute', set: 'an attribute set', entry: 'an enum entry', member: 'a struct member',
  checks: 'checks', subMessage: 'a sub-message', format: 'a sub-message format', operations: 'operations',
  mode: 'do or dump', message: 'a request or reply', event: 'an event', groups: 'mcast-groups', group: 'a multicast group',
};

const ATTR_TYPES = new Set([
  'unused', 'pad', 'flag', 'binary', 'bitfield32', 'uint', 'sint', 'u8', 'u16', 'u32', 'u64', 's8', 's16', 's32',
  's64', 'string', 'nest', 'indexed-array', 'nest-type-value', 'array-nest',
]);
const MEMBER_TYPES = new Set(['u8', 'u16', 'u32', 'u64', 's8', 's16', 's32', 's64', 'string', 'binary', 'pad']);
const BYTE_ORDERS = new Set(['little-endian', 'big-endian']);
const HINTS = new Set(['hex', 'mac', 'fddi', 'ipv4', 'ipv6', 'ipv4-or-v6', 'uuid']);

const kindOf = (value) => (value === null ? 'null' : Array.isArray(value) ? 'a list' : typeof value === 'object' ? 'a mapping' : typeof value);

function validate(raw, file, where = () => undefined) {
  const fail = (keys, what) => { throw new SpecError(file, keys, what, where(keys)); };
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) fail([], `a spec is a mapping, not ${kindOf(raw)}`);
  const level = raw.protocol ?? 'genetlink';
  if (!LEVELS.includes(level)) fail(['protocol'], `unknown level ${JSON.stringify(level)} (one of ${LEVELS.join(', ')})`);
  const lv = rank(level);

  const object = (value, keys) => {
    if (value === null || typeof value !== 'object' || Array.isArray(value)) fail(keys, `needs a mapping, not ${kindOf(value)}`);
    return value;
  };
  const list = (value, keys) => {
    if (!Array.isArray(value)) fail(keys, `needs a list, not ${kindOf(value)}`);
    return value;
  };
  const string = (value, keys) => {
    if (typeof value !== 'string' || value === '') fail(keys, `needs a name, not ${kindOf(value)}`);
    return value;
  };
  const integer = (value, keys) => {
    if (!Number.isInteger(value) || value < 0) fail(keys, `needs a whole number, not ${JSON.stringify(value)}`);
    return value;
  };
  const oneOf = (value, allowed, keys) => {
    if (!allowed.has(value)) fail(keys, `${JSON.stringify(value)} is not one of ${[...allowed].join(', ')}`);
  };
  // Checks the keys of `value` against its kind at this level.
  const keysOf = (value, kind, keys, required = []) => {
    object(value, keys);
    for (const key of Object.keys(value)) {
      const least = KEYS[kind].get(key);
      if (least === undefined) fail([...keys, key], `is not a key of ${LABELS[kind] ?? `a ${kind}`}`);
      if (least > lv) fail([...keys, key], `needs a level of ${LEVELS[least]} or above, not ${level}`);
    }
    for (const key of required) if (value[key] === undefined) fail(keys, `has no ${key}`);
    return value;
  };

  keysOf(raw, 'top', [], ['name']);
  string(raw.name, ['name']);
  if (raw.protonum !== undefined) integer(raw.protonum, ['protonum']);
  if (raw.version !== undefined) {
    integer(raw.version, ['version']);
    // The generic netlink header carries it in a byte.
    if (raw.version > 0xff) fail(['version'], `${raw.version} is above 255, the most the generic netlink header holds`);
  }
  if (level === 'netlink-raw' && raw.protonum === undefined) fail([], 'a netlink-raw spec needs protonum');

  // Definitions.
  const defs = new Map();
  list(raw.definitions ?? [], ['definitions']).forEach((d, i) => {
    const keys = ['definitions', i];
    keysOf(d, 'definition', keys, ['name', 'type']);
    string(d.name, [...keys, 'name']);
    const types = new Set(['const', 'enum', 'flags', ...(lv >= LEGACY ? ['struct'] : [])]);
    oneOf(d.type, types, [...keys, 'type']);
    if (defs.has(d.name)) fail([...keys, 'name'], `${d.name} is defined twice`);
    defs.set(d.name, d);
    if (d.type === 'enum' || d.type === 'flags') {
      const names = new Set();
      list(d.entries ?? [], [...keys, 'entries']).forEach((e, j) => {
        const name = typeof e === 'string' ? e : keysOf(e, 'entry', [...keys, 'entries', j], ['name']).name;
        if (names.has(name)) fail([...keys, 'entries', j], `${name} is in ${d.name} twice`);
        names.add(name);
        if (typeof e !== 'string' && e.value !== undefined) integer(e.value, [...keys, 'entries', j, 'value']);
      });
    } else if (d.type === 'const') {
      if (d.value === undefined) fail(keys, 'a const needs a value');
    } else if (d.type === 'struct') {
      list(d.members, [...keys, 'members']).forEach((m, j) => {
        const mk = [...keys, 'members', j];
        keysOf(m, 'member', mk, ['name', 'type']);
        oneOf(m.type, MEMBER_TYPES, [...mk, 'type']);
        if ((m.type === 'pad' || m.type === 'binary' || m.type === 'string') && m.len === undefined && m.struct === undefined) {
          fail(mk, `a ${m.type} member needs len`);
        }
        if (m['byte-order'] !== undefined) oneOf(m['byte-order'], BYTE_ORDERS, [...mk, 'byte-order']);
        if (m['display-hint'] !== undefined) oneOf(m['display-hint'], HINTS, [...mk, 'display-hint']);
      });
    }
  });
  // A const's value, following the consts it names (with an optional
  // " - 1"); NaN when it is neither a number nor a const.
  const resolve = (value, keys, seen) => {
    if (typeof value === 'number') return value;
    const [, name, minus] = /^(.+?)( - 1)?$/.exec(String(value)) ?? [];
    const d = defs.get(name);
    if (d?.type !== 'const') return Number(name) - (minus ? 1 : 0);
    if (seen.includes(name)) fail(keys, `${JSON.stringify(name)} is a const that names itself`);
    return resolve(d.value, keys, [...seen, name]) - (minus ? 1 : 0);
  };
  const refer = (name, types, keys, what) => {
    const d = defs.get(name);
    if (!d || !types.includes(d.type)) fail(keys, `no ${what} named ${JSON.stringify(name)} among the definitions`);
  };
  // A struct may hold another, but not itself through others.
  const holds = (name, chain, keys) => {
    for (const m of defs.get(name)?.members ?? []) {
      if (m.struct === undefined) continue;
      if (chain.includes(m.struct)) fail(keys, `a struct that holds itself: ${[...chain, m.struct].join(', ')}`);
      holds(m.struct, [...chain, m.struct], keys);
    }
  };
  for (const [i, d] of (raw.definitions ?? []).entries()) {
    if (d.type === 'const') resolve(d.value, ['definitions', i, 'value'], [d.name]);
    if (d['value-start'] !== undefined && !Number.isInteger(resolve(d['value-start'], ['definitions', i, 'value-start'], []))) {
      fail(['definitions', i, 'value-start'], `${JSON.stringify(d['value-start'])} is no number nor const`);
    }
    for (const [j, m] of (d.members ?? []).entries()) {
      if (m.struct !== undefined) {
        refer(m.struct, ['struct'], ['definitions', i, 'members', j, 'struct'], 'struct');
        if (m.struct === d.name) fail(['definitions', i, 'members', j, 'struct'], `a struct that holds itself: ${d.name}, ${d.name}`);
        holds(m.struct, [d.name, m.struct], ['definitions', i, 'members', j, 'struct']);
      }
    }
    for (const [j, m] of (d.members ?? []).entries()) {
      if (m.len !== undefined && !Number.isInteger(resolve(m.len, ['definitions', i, 'members', j, 'len'], []))) {
        fail(['definitions', i, 'members', j, 'len'], `${JSON.stringify(m.len)} is no number nor const`);
      }
      if (m.enum !== undefined) refer(m.enum, ['enum', 'flags'], ['definitions', i, 'members', j, 'enum'], 'enum');
      if (m.struct !== undefined) refer(m.struct, ['struct'], ['definitions', i, 'members', j, 'struct'], 'struct');
    }
  }

  // Attribute sets.
  const sets = new Map();
  list(raw['attribute-sets'] ?? [], ['attribute-sets']).forEach((s, i) => {
    const keys = ['attribute-sets', i];
    keysOf(s, 'set', keys, ['name', 'attributes']);
    string(s.name, [...keys, 'name']);
    if (sets.has(s.name)) fail([...keys, 'name'], `attribute set ${s.name} is defined twice`);
    sets.set(s.name, s);
  });
  const subs = new Map();
  list(raw['sub-messages'] ?? [], ['sub-messages']).forEach((s, i) => {
    keysOf(s, 'subMessage', ['sub-messages', i], ['name', 'formats']);
    subs.set(s.name, s);
  });
  // What a sub-message may be chosen by: an attribute of a set or a field
  // of a struct, near it or further out.
  const selectable = new Set([
    ...(raw['attribute-sets'] ?? []).flatMap((s) => (Array.isArray(s.attributes) ? s.attributes.map((a) => a?.name) : [])),
    ...(raw.definitions ?? []).flatMap((d) => (Array.isArray(d?.members) ? d.members.map((m) => m?.name) : [])),
  ]);
  const referSet = (name, keys) => {
    if (!sets.has(name)) fail(keys, `no attribute set named ${JSON.stringify(name)}`);
  };
  // A subset may be of a subset, but not of itself through others.
  for (const [i, s] of (raw['attribute-sets'] ?? []).entries()) {
    const keys = ['attribute-sets', i, 'subset-of'];
    if (s['subset-of'] !== undefined) referSet(s['subset-of'], keys);
    const chain = [s.name];
    for (let b = sets.get(s['subset-of']); b !== undefined; b = sets.get(b['subset-of'])) {
      if (chain.includes(b.name)) fail(keys, `a circle of subsets: ${[...chain, b.name].join(', ')}`);
      chain.push(b.name);
    }
  }
  // An attribute of a subset as the sets under it have it.
  const resolved = (set, name) => {
    const a = set.attributes.find((x) => x.name === name);
    const base = set['subset-of'] === undefined ? undefined : sets.get(set['subset-of']);
    return base && base.attributes.some((b) => b.name === name) ? { ...resolved(base, name), ...a } : a;
  };
  for (const [i, s] of (raw['attribute-sets'] ?? []).entries()) {
    const keys = ['attribute-sets', i];
    const base = s['subset-of'] === undefined ? undefined : sets.get(s['subset-of']);
    const names = new Set();
    list(s.attributes, [...keys, 'attributes']).forEach((a, j) => {
      const ak = [...keys, 'attributes', j];
      keysOf(a, 'attribute', ak, ['name']);
      string(a.name, [...ak, 'name']);
      // Placeholders may repeat (ethtool's strings set has two unspec).
      if (names.has(a.name) && a.type !== 'unused') fail([...ak, 'name'], `${a.name} is in ${s.name} twice`);
      names.add(a.name);
      if (base) {
        if (!base.attributes.some((b) => b.name === a.name)) fail([...ak, 'name'], `${a.name} is not an attribute of ${base.name}`);
      } else if (a.type === undefined) {
        fail(ak, 'has no type');
      }
      const full = base ? resolved(s, a.name) : a;
      checkAttribute(full, ak);
    });
  }
  function checkAttribute(a, keys) {
    const types = new Set([...ATTR_TYPES, ...(lv >= RAW ? ['sub-message'] : [])]);
    oneOf(a.type, types, [...keys, 'type']);
    if (a.value !== undefined) integer(a.value, [...keys, 'value']);
    // The type's top bits are NLA_F_NESTED and NLA_F_NET_BYTEORDER.
    if (a.value > NLA_TYPE_MASK) fail([...keys, 'value'], `${a.value} is above ${NLA_TYPE_MASK}, the most an attribute's type holds`);
    if (a['sub-type'] !== undefined) oneOf(a['sub-type'], new Set([...ATTR_TYPES, 'struct']), [...keys, 'sub-type']);
    if (a['byte-order'] !== undefined) oneOf(a['byte-order'], BYTE_ORDERS, [...keys, 'byte-order']);
    if (a['display-hint'] !== undefined) oneOf(a['display-hint'], HINTS, [...keys, 'display-hint']);
    if (a.checks !== undefined) keysOf(a.checks, 'checks', [...keys, 'checks']);
    if (a.enum !== undefined) refer(a.enum, ['enum', 'flags'], [...keys, 'enum'], 'enum');
    if (a.struct !== undefined) refer(a.struct, ['struct'], [...keys, 'struct'], 'struct');
    const nests = ['nest', 'indexed-array', 'nest-type-value', 'array-nest'];
    if (nests.includes(a.type) && (a.type !== 'indexed-array' || (a['sub-type'] ?? 'nest') === 'nest')) {
      if (a['nested-attributes'] === undefined) fail(keys, `a ${a.type} needs nested-attributes`);
    }
    if (a['nested-attributes'] !== undefined) referSet(a['nested-attributes'], [...keys, 'nested-attributes']);
    if (a.type === 'nest-type-value') list(a['type-value'], [...keys, 'type-value']);
    if (a.type === 'sub-message') {
      if (!subs.has(a['sub-message'])) fail([...keys, 'sub-message'], `no sub-message named ${JSON.stringify(a['sub-message'])}`);
      if (a.selector === undefined) fail(keys, 'a sub-message needs a selector');
      // The selector may stand in the set or, for a nest's own sub-message,
      // in the set that holds the nest; YNL searches outward.
      string(a.selector, [...keys, 'selector']);
      if (!selectable.has(a.selector)) fail([...keys, 'selector'], `${JSON.stringify(a.selector)} is no attribute nor header field of this spec`);
    }
    if (a['multi-attr'] !== undefined && typeof a['multi-attr'] !== 'boolean') fail([...keys, 'multi-attr'], 'needs true or false');
  }
  for (const [i, s] of (raw['sub-messages'] ?? []).entries()) {
    list(s.formats, ['sub-messages', i, 'formats']).forEach((f, j) => {
      const fk = ['sub-messages', i, 'formats', j];
      keysOf(f, 'format', fk, ['value']);
      if (f['attribute-set'] !== undefined) referSet(f['attribute-set'], [...fk, 'attribute-set']);
      if (f['fixed-header'] !== undefined) refer(f['fixed-header'], ['struct'], [...fk, 'fixed-header'], 'struct');
    });
  }

  // Operations.
  const ops = keysOf(raw.operations ?? { list: [] }, 'operations', ['operations'], ['list']);
  const model = ops['enum-model'] ?? 'unified';
  oneOf(model, new Set(lv >= LEGACY ? ['unified', 'directional'] : ['unified']), ['operations', 'enum-model']);
  if (ops['fixed-header'] !== undefined) refer(ops['fixed-header'], ['struct'], ['operations', 'fixed-header'], 'struct');
  const groups = new Set();
  if (raw['mcast-groups'] !== undefined) {
    keysOf(raw['mcast-groups'], 'groups', ['mcast-groups'], ['list']);
    list(raw['mcast-groups'].list, ['mcast-groups', 'list']).forEach((g, i) => {
      keysOf(g, 'group', ['mcast-groups', 'list', i], ['name']);
      if (g.value !== undefined) integer(g.value, ['mcast-groups', 'list', i, 'value']);
      groups.add(g.name);
    });
  }
  // A generic netlink command is a byte; a raw family's message type 16 bits.
  const messageNumber = (value, keys) => {
    integer(value, keys);
    const most = lv >= RAW ? 0xffff : 0xff;
    if (value > most) fail(keys, `${value} is above ${most}, the most a ${lv >= RAW ? 'message type' : 'command'} holds`);
  };
  const opNames = new Set();
  list(ops.list, ['operations', 'list']).forEach((op, i) => {
    const keys = ['operations', 'list', i];
    keysOf(op, 'operation', keys, ['name']);
    string(op.name, [...keys, 'name']);
    if (opNames.has(op.name)) fail([...keys, 'name'], `operation ${op.name} is defined twice`);
    opNames.add(op.name);
    if (op.value !== undefined) messageNumber(op.value, [...keys, 'value']);
    if (op['attribute-set'] !== undefined) referSet(op['attribute-set'], [...keys, 'attribute-set']);
    if (op['fixed-header'] !== undefined) refer(op['fixed-header'], ['struct'], [...keys, 'fixed-header'], 'struct');
    if (op.mcgrp !== undefined && !groups.has(op.mcgrp)) fail([...keys, 'mcgrp'], `no multicast group named ${JSON.stringify(op.mcgrp)}`);
    const set = sets.get(op['attribute-set']);
    // Requests and replies list the fixed header's fields beside attributes.
    const headerName = op['fixed-header'] ?? ops['fixed-header'];
    const fields = new Set((defs.get(headerName)?.members ?? []).map((m) => m.name));
    for (const mode of ['do', 'dump']) {
      if (op[mode] === undefined) continue;
      keysOf(op[mode], 'mode', [...keys, mode]);
      for (const dir of ['request', 'reply']) {
        const m = op[mode][dir];
        if (m === undefined) continue;
        const mk = [...keys, mode, dir];
        keysOf(m, 'message', mk);
        if (m.value !== undefined) messageNumber(m.value, [...mk, 'value']);
        checkNames(m.attributes, set, fields, [...mk, 'attributes']);
      }
    }
    if (op.event !== undefined) {
      keysOf(op.event, 'event', [...keys, 'event']);
      checkNames(op.event.attributes, set, fields, [...keys, 'event', 'attributes']);
    }
    if (model === 'directional' && op.do === undefined && op.dump === undefined && op.notify === undefined && op.event === undefined) {
      fail(keys, 'a directional operation needs do, dump, notify or event');
    }
  });
  (ops.list ?? []).forEach((op, i) => {
    if (op.notify !== undefined && !opNames.has(op.notify)) {
      fail(['operations', 'list', i, 'notify'], `no operation named ${JSON.stringify(op.notify)}`);
    }
  });

  function checkNames(names, set, fields, keys) {
    if (names === undefined) return;
    list(names, keys).forEach((name, i) => {
      if (set && !fields.has(name) && !set.attributes.some((a) => a.name === name)) fail([...keys, i], `${name} is not an attribute of ${set.name}`);
    });
  }
  return raw;
}

module.exports = { validate, SpecError, LEVELS };
