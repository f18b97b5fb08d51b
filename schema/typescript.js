'use strict';
// TypeScript declarations of a family's objects, from its spec: one
// interface per attribute set (with the fields of the fixed header it
// comes with), enums as unions of their names.

const { camel } = require('.');

const pascal = (name) => camel(`-${name}`).replace(/^-/, '');

// The types the declarations themselves refer to, which a set or
// definition of the same name would hide.
const USED = new Set(['Array', 'Promise', 'Record', 'Uint8Array', 'YnlFamily', 'Listing', 'RequestOptions']);

// A YNL name as a TypeScript type name: other characters than a name
// has are word breaks, a leading digit gets an underscore, and a type the
// declarations use gets one after it.
function typeName(name) {
  const id = pascal(String(name).replace(/[^A-Za-z0-9_$-]+/g, '-'));
  const safe = /^[0-9]/.test(id) ? `_${id}` : id;
  return USED.has(safe) ? `${safe}_` : safe;
}

// A key as a property or method name: quoted unless it is an identifier.
const property = (key) => (/^[A-Za-z_$][\w$]*$/.test(key) ? key : JSON.stringify(key));
const literal = (text) => `'${text.replace(/[\\']/g, '\\$&')}'`;
const INTEGER = new Set(['u8', 'u16', 'u32', 's8', 's16', 's32']);
const BIG = new Set(['u64', 's64', 'uint', 'sint']);

function declarations(spec, names = {}) {
  const defs = new Map((spec.definitions ?? []).map((d) => [d.name, d]));
  const subs = new Map((spec['sub-messages'] ?? []).map((s) => [s.name, s]));
  const typeOf = (name) => (Object.hasOwn(names, name) ? names[name] : typeName(name));
  const lines = [];

  const enumType = (name) => {
    const d = defs.get(name);
    const entries = (d.entries ?? []).map((e) => literal(camel(typeof e === 'string' ? e : e.name)));
    return `${entries.join(' | ') || 'never'} | number`;
  };

  const scalar = (a) => {
    if (a.enum !== undefined) {
      const flags = defs.get(a.enum)?.type === 'flags' || a['enum-as-flags'];
      return flags ? `Array<${typeOf(a.enum)}>` : typeOf(a.enum);
    }
    if (a['display-hint'] === 'ipv4') return 'string';
    if (INTEGER.has(a.type)) return 'number';
    if (BIG.has(a.type)) return 'number | bigint';
    return undefined;
  };

  const valueType = (a) => {
    const s = scalar(a);
    if (s) return s;
    switch (a.type) {
      case 'string': return 'string';
      case 'flag': return 'boolean';
      case 'binary':
        if (a.struct !== undefined && a['sub-type'] === 'struct') {
          // Records: each a struct followed by attributes of a set (multipath).
          const record = a['nested-attributes'] === undefined ? typeOf(a.struct)
            : `${typeOf(a.struct)} & ${typeOf(a['nested-attributes'])}`;
          return `Array<${record}>`;
        }
        if (a.struct !== undefined) return typeOf(a.struct);
        if (INTEGER.has(a['sub-type'])) return 'number[]';
        if (a['display-hint'] && a['display-hint'] !== 'hex') return 'string';
        if (a.codec && a.tsType) return a.tsType;
        return a['display-hint'] === 'hex' ? 'string | Uint8Array' : 'Uint8Array';
      case 'nest': {
        const inner = typeOf(a['nested-attributes']);
        return a['fixed-header'] === undefined ? inner : `${inner} & ${typeOf(a['fixed-header'])}`;
      }
      case 'indexed-array':
        return a['sub-type'] === 'nest' || a['sub-type'] === undefined ? `${typeOf(a['nested-attributes'])}[]` : 'number[]';
      case 'bitfield32': {
        const v = a.enum === undefined ? 'number' : `Array<${typeOf(a.enum)}> | number`;
        return `{ value: ${v}; selector: ${v} }`;
      }
      case 'sub-message': {
        const formats = subs.get(a['sub-message'])?.formats ?? [];
        const types = formats.filter((f) => f['attribute-set'] || f['fixed-header'])
          .map((f) => [f['attribute-set'], f['fixed-header']].filter(Boolean).map(typeOf).join(' & '));
        return [...new Set(types), 'Uint8Array'].join(' | ');
      }
      default: return 'unknown';
    }
  };

  for (const d of spec.definitions ?? []) {
    if (d.type === 'enum' || d.type === 'flags') {
      lines.push(`export type ${typeOf(d.name)} = ${enumType(d.name)};`);
    } else if (d.type === 'struct') {
      lines.push(`export interface ${typeOf(d.name)} {`);
      for (const m of d.members) {
        if (m.type === 'pad') continue;
        const t = m.type === 'binary' ? (m['display-hint'] ? 'string' : 'Uint8Array') : scalar(m) ?? 'number';
        lines.push(`  ${property(camel(m.name))}?: ${t};`);
      }
      lines.push('}');
    }
  }
  for (const set of spec['attribute-sets'] ?? []) {
    lines.push(`export interface ${typeOf(set.name)} {`);
    for (const a of set.attributes) {
      if (a.type === 'pad' || a.type === 'unused') continue;
      const t = valueType(a);
      lines.push(`  ${property(camel(a.name))}?: ${a['multi-attr'] ? `Array<${t}>` : t};`);
    }
    lines.push('  /** Attributes the tables do not know, by number (an Array when repeated). */');
    lines.push('  [type: number]: Uint8Array | Uint8Array[] | undefined;');
    lines.push('}');
  }
  return lines.join('\n');
}

module.exports = { declarations, pascal, typeName, property };
