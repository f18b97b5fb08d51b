'use strict';
// The kernel's YNL specs (Documentation/netlink/specs/*.yaml) read into the
// schema engine: found by path or by family name, parsed, checked against
// what their level (genetlink, genetlink-c, genetlink-legacy, netlink-raw)
// allows, and normalised so that every attribute, enum entry and message
// has its number spelled out (the engine then compiles them once).

const fs = require('node:fs');
const path = require('node:path');
const { compile, camel } = require('../schema');
const { validate, SpecError } = require('./validate');

const DEFAULT_DIRS = ['/usr/share/ynl/specs'];

const isFile = (file) => {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
};

// A YNL file: a path as it is, or a family's name looked up in the
// directories given and the system's; rt_link and rt-link are one name.
function find(name, specDirs = []) {
  if (typeof name !== 'string' || name === '') throw new TypeError(`a spec is a family name or a path, not ${JSON.stringify(name)}`);
  if (name.includes('/') || name.endsWith('.yaml')) {
    if (!fs.existsSync(name)) throw Object.assign(new Error(`${name}: no such spec file`), { code: 'ENOENT' });
    if (!isFile(name)) throw new SpecError(name, [], `is a ${fs.statSync(name).isDirectory() ? 'directory' : 'special file'}, not a spec file`);
    return path.resolve(name);
  }
  const names = [...new Set([name, name.replace(/_/g, '-'), name.replace(/-/g, '_')])];
  const dirs = [...(Array.isArray(specDirs) ? specDirs : [specDirs]), ...DEFAULT_DIRS];
  for (const dir of dirs) {
    for (const n of names) {
      const file = path.join(dir, `${n}.yaml`);
      if (isFile(file)) return file;
    }
  }
  throw Object.assign(new Error(`no spec of family ${name} in ${dirs.join(', ')}`), { code: 'ENOENT' });
}

// The YAML parser is only loaded once a spec is read.
let yaml;

// Parses a YNL file's text: its plain object and where each key path stands.
function parse(text, file) {
  yaml ??= require('yaml');
  const lines = new yaml.LineCounter();
  const doc = yaml.parseDocument(text, { lineCounter: lines, prettyErrors: false, uniqueKeys: true });
  const at = (offset) => {
    const { line, col } = lines.linePos(offset);
    return { line, column: col };
  };
  if (doc.errors.length > 0) {
    const err = doc.errors[0];
    throw new SpecError(file, [], err.message.split('\n')[0], at(err.pos[0]));
  }
  // The line of a key path: of its key in the mapping that holds it, or of
  // the deepest node that is there.
  const where = (keys) => {
    for (let n = keys.length; n >= 0; n--) {
      const parent = n > 0 ? doc.getIn(keys.slice(0, n - 1), true) : undefined;
      const pair = yaml.isMap(parent) ? parent.items.find((p) => p.key?.value === keys[n - 1]) : undefined;
      if (pair?.key?.range) return at(pair.key.range[0]);
      const node = doc.getIn(keys.slice(0, n), true);
      if (node && node.range) return at(node.range[0]);
    }
    return undefined;
  };
  return { raw: doc.toJS({ maxAliasCount: -1 }), where };
}

// Reads a spec: a family name or a path (with options.specDirs), or
// { text, file } for one at hand.
function read(spec, options = {}) {
  if (spec !== null && typeof spec === 'object' && typeof spec.text === 'string') {
    return fromText(spec.text, spec.file ?? '<spec>');
  }
  const file = find(spec, options.specDirs);
  return fromText(utf8(fs.readFileSync(file), file), file);
}

// A file's text; bytes that are not UTF-8 are refused where they stand
// rather than read as U+FFFD.
function utf8(bytes, file) {
  const text = bytes.toString('utf8');
  if (Buffer.from(text).equals(bytes)) return text;
  // The first replacement character is where the bytes stop decoding.
  const at = Math.max(0, text.indexOf('\uFFFD'));
  const line = text.slice(0, at).split('\n').length;
  throw new SpecError(file, [], 'is not UTF-8 text', { line, column: at - text.lastIndexOf('\n', at - 1) });
}

function fromText(text, file) {
  const { raw, where } = parse(text, file);
  validate(raw, file, where);
  return normalise(raw, file);
}

// A const's value, a number or the name of a const (with an optional
// " - 1", as array lengths of C headers are written).
function constant(consts, value) {
  if (typeof value === 'number') return value;
  const m = /^(.+?)( - 1)?$/.exec(String(value));
  const base = consts.has(m[1]) ? constant(consts, consts.get(m[1])) : Number(m[1]);
  return m[2] ? base - 1 : base;
}

function normaliseDefinition(d, consts, structSize) {
  if (d.type === 'enum' || d.type === 'flags') {
    let next = constant(consts, d['value-start'] ?? 0);
    const entries = (d.entries ?? []).map((e) => {
      const entry = typeof e === 'string' ? { name: e } : e;
      const value = entry.value ?? next;
      next = value + 1;
      return { name: entry.name, value };
    });
    return { name: d.name, type: d.type, entries };
  }
  if (d.type === 'struct') {
    const members = d.members.map((m) => {
      if (m.struct !== undefined) return { name: m.name, type: 'binary', len: structSize(m.struct) };
      // A fixed-size string is kept as its bytes.
      if (m.type === 'string') return { name: m.name, type: 'binary', len: constant(consts, m.len) };
      if (m.len !== undefined) return { ...m, len: constant(consts, m.len) };
      return networkOrder({ ...m });
    });
    return { name: d.name, type: 'struct', members };
  }
  return { ...d };
}

// An IPv4 address in a u32 is in network order, as netlink carries every
// address, whether or not the YNL file says so (rt-addr's broadcast does not).
function networkOrder(spec) {
  if (spec.type === 'u32' && spec['display-hint'] === 'ipv4' && spec['byte-order'] === undefined) spec['byte-order'] = 'big-endian';
  return spec;
}

const SCALAR_SIZE = { u8: 1, u16: 2, u32: 4, u64: 8, s8: 1, s16: 2, s32: 4, s64: 8 };

// Every attribute with its number; a subset's attributes as its base has
// them, with the subset's own keys on top.
function normaliseSets(raw) {
  const sets = raw['attribute-sets'] ?? [];
  const byName = new Map(sets.map((s) => [s.name, s]));
  const full = new Map();
  const numbered = (s) => {
    if (full.has(s.name)) return full.get(s.name);
    let attributes;
    if (s['subset-of'] !== undefined) {
      const base = new Map(numbered(byName.get(s['subset-of'])).map((a) => [a.name, a]));
      attributes = s.attributes.map((a) => ({ ...base.get(a.name), ...a, value: base.get(a.name).value }));
    } else {
      let next = 1;
      attributes = s.attributes.map((a) => {
        const value = a.value ?? next;
        next = value + 1;
        const attr = networkOrder({ ...a, value });
        // The older name of an indexed array of nests.
        if (attr.type === 'array-nest') Object.assign(attr, { type: 'indexed-array', 'sub-type': 'nest' });
        return attr;
      });
    }
    full.set(s.name, attributes);
    return attributes;
  };
  return sets.map((s) => ({ name: s.name, attributes: numbered(s) }));
}

// Message numbers. Unified: one count over every operation. Directional:
// requests and replies counted apart; a do or dump takes a request number,
// and a reply number if it has a reply; a notification or event takes a
// reply number.
function numberOperations(ops) {
  const list = ops.list ?? [];
  if (ops['enum-model'] !== 'directional') {
    let value = 1;
    return list.map((op) => {
      value = op.value ?? value;
      const n = value++;
      return { request: op.do || op.dump ? n : undefined, reply: n };
    });
  }
  let request = 1;
  let reply = 1;
  return list.map((op) => {
    if (op.notify !== undefined || op.event !== undefined) {
      if (op.value !== undefined) reply = op.value;
      return { request: undefined, reply: reply++ };
    }
    const mode = op.do ?? op.dump;
    request = mode.request?.value ?? request;
    reply = mode.reply?.value ?? reply;
    const numbers = { request: request++, reply: mode.reply ? reply : undefined };
    if (mode.reply) reply++;
    return numbers;
  });
}

function normaliseOperations(raw) {
  const ops = raw.operations ?? {};
  const numbers = numberOperations(ops);
  const list = ops.list ?? [];
  const byName = new Map(list.map((op) => [op.name, op]));
  return list.map((op, i) => {
    // A notification shares the attributes of the operation it names.
    const shared = op.notify === undefined ? op : byName.get(op.notify);
    return {
      name: op.name,
      key: camel(op.name),
      request: numbers[i].request,
      reply: numbers[i].reply,
      attributeSet: op['attribute-set'] ?? shared['attribute-set'],
      fixedHeader: op['fixed-header'] ?? shared['fixed-header'] ?? ops['fixed-header'],
      do: op.do, dump: op.dump, notify: op.notify, event: op.event, mcgrp: op.mcgrp,
      flags: op.flags ?? [],
    };
  });
}

// The YNL description checked and normalised: { name, protocol, protonum, version,
// file, engineSpec (definitions, attribute-sets and sub-messages in the
// engine's shape), consts, operations, groups, family (the compiled engine
// Family) }.
function normalise(raw, file) {
  const protocol = raw.protocol ?? 'genetlink';
  const consts = new Map((raw.definitions ?? []).filter((d) => d.type === 'const').map((d) => [d.name, d.value]));
  const structs = new Map((raw.definitions ?? []).filter((d) => d.type === 'struct').map((d) => [d.name, d]));
  const structSize = (name) => structs.get(name).members
    .reduce((size, m) => size + (m.struct !== undefined ? structSize(m.struct) : SCALAR_SIZE[m.type] ?? constant(consts, m.len)), 0);
  const definitions = (raw.definitions ?? []).map((d) => normaliseDefinition(d, consts, structSize));
  const engineSpec = {
    name: raw.name,
    protocol,
    definitions,
    'attribute-sets': normaliseSets(raw),
    'sub-messages': raw['sub-messages'] ?? [],
  };
  const loaded = {
    name: raw.name,
    protocol,
    protonum: raw.protonum ?? (protocol === 'netlink-raw' ? undefined : 16),
    version: raw.version ?? 1,
    file,
    doc: raw.doc,
    engineSpec,
    consts: Object.fromEntries([...consts].map(([name, value]) => [camel(name), constant(consts, value)])),
    operations: normaliseOperations(raw),
    groups: (raw['mcast-groups']?.list ?? []).map((g) => ({ name: g.name, value: g.value })),
  };
  let family;
  Object.defineProperty(loaded, 'family', { enumerable: false, get: () => (family ??= compile(engineSpec)) });
  return loaded;
}

module.exports = { find, read, parse, normalise, constant, DEFAULT_DIRS };
