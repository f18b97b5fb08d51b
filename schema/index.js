'use strict';
// The schema engine. A netlink family is data in the shape of the kernel's
// YNL specs: definitions (enums, flag sets, structs), attribute sets,
// sub-messages chosen by a sibling attribute, and operations with their
// message types and fixed header. compile() turns it, once, into functions
// that decode a message into a plain object and encode a plain object into
// a message.
//
// Keys are the family's YNL names in camelCase (num-tx-queues: numTxQueues); a
// fixed header's fields and the attributes share one object, an attribute
// winning over a header field of the same name (rtm_table and RTA_TABLE).
// What the data does not know (a newer kernel's attribute, enum value or
// flag bit) is kept by number: an attribute under its type as a Buffer, a
// value as its Number.

const {
  NLA_HDRLEN, NLA_F_NET_BYTEORDER, NLA_TYPE_MASK, align, u16At, u32At, describe, AttributeEncoder,
} = require('../protocol/attributes');
const { NLMSG_HDRLEN } = require('../protocol/message');
const addresses = require('./addresses');

const camel = (name) => String(name).replace(/[-_]+([a-z0-9])/gi, (_, c) => c.toUpperCase());

const TWO32 = 2 ** 32;
const MAX_HIGH = 2 ** 21;
const MAX_EXACT = BigInt(Number.MAX_SAFE_INTEGER); // a high word below this keeps a 64-bit value exact in a Number

// An integer kind: its size, how it is read and written, and its range.
function kind(size, signed, big) {
  const bits = size * 8;
  return {
    size,
    signed,
    min: signed ? -(2 ** (bits - 1)) : 0,
    max: signed ? 2 ** (bits - 1) - 1 : 2 ** bits - 1,
    bigMin: signed ? -(2n ** BigInt(bits - 1)) : 0n,
    bigMax: signed ? 2n ** BigInt(bits - 1) - 1n : 2n ** BigInt(bits) - 1n,
    big,
  };
}
const KINDS = {
  u8: kind(1, false), u16: kind(2, false), u32: kind(4, false), u64: kind(8, false, true),
  s8: kind(1, true), s16: kind(2, true), s32: kind(4, true), s64: kind(8, true, true),
};
const LE = require('node:os').endianness() === 'LE';

// Reads an integer of `size` bytes at `at`; 64-bit values are Numbers while
// exact and BigInts past 2^53.
function readInt(b, at, size, signed, bigEndian) {
  switch (size) {
    case 1: return signed ? (b[at] << 24) >> 24 : b[at];
    case 2: {
      const v = bigEndian ? (b[at] << 8) | b[at + 1] : u16At(b, at);
      return signed ? (v << 16) >> 16 : v;
    }
    case 4: {
      if (bigEndian) {
        const v = b[at] * 0x1000000 + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);
        return signed ? v | 0 : v;
      }
      return signed ? (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) : u32At(b, at);
    }
    default: {
      let hi;
      let lo;
      if (bigEndian) {
        hi = b.readUInt32BE(at);
        lo = b.readUInt32BE(at + 4);
      } else if (LE) {
        lo = u32At(b, at);
        hi = u32At(b, at + 4);
      } else {
        hi = u32At(b, at);
        lo = u32At(b, at + 4);
      }
      if (!signed || hi < 0x80000000) {
        return hi < MAX_HIGH ? hi * TWO32 + lo : (BigInt(hi) << 32n) | BigInt(lo);
      }
      const neg = hi - TWO32; // high word as a signed number
      // -2^53 itself is exact but not safe: no Number kind takes it back.
      const v = neg * TWO32 + lo;
      return neg >= -MAX_HIGH && v >= -Number.MAX_SAFE_INTEGER ? v : (BigInt(neg) << 32n) | BigInt(lo);
    }
  }
}

function writeInt(b, at, size, value, bigEndian) {
  if (size === 8) {
    const big = BigInt.asUintN(64, BigInt(value));
    if (bigEndian) b.writeBigUInt64BE(big, at);
    else if (LE) b.writeBigUInt64LE(big, at);
    else b.writeBigUInt64BE(big, at);
    return;
  }
  const v = value < 0 ? value + 2 ** (size * 8) : value;
  if (size === 1) b[at] = v;
  else if (size === 2) (bigEndian || !LE ? b.writeUInt16BE : b.writeUInt16LE).call(b, v, at);
  else (bigEndian || !LE ? b.writeUInt32BE : b.writeUInt32LE).call(b, v, at);
}

// The source of an expression that reads an integer at `at` (a variable
// of the generated code), for the decoders compiled from a schema; on a
// big-endian host, or for 64 bits, a call.
function intSource(size, signed, bigEndian, at) {
  const byte = (i) => `b[${at} + ${i}]`;
  if (size === 1) return signed ? `((${byte(0)} << 24) >> 24)` : byte(0);
  if (!LE && !bigEndian) return `readInt(b, ${at}, ${size}, ${signed}, false)`;
  const order = bigEndian ? [...Array(size).keys()].reverse() : [...Array(size).keys()];
  if (size === 2) {
    const v = `(${byte(order[0])} | (${byte(order[1])} << 8))`;
    return signed ? `((${v} << 16) >> 16)` : v;
  }
  if (size === 4) {
    return signed
      ? `(${byte(order[0])} | (${byte(order[1])} << 8) | (${byte(order[2])} << 16) | (${byte(order[3])} << 24))`
      : `((${byte(order[0])} | (${byte(order[1])} << 8) | (${byte(order[2])} << 16)) + ${byte(order[3])} * 16777216)`;
  }
  return `readInt(b, ${at}, 8, ${signed}, ${bigEndian})`;
}

const pathError = (Kind, path, what) => new Kind(`${path || 'the message'}: ${what}`);

// An enum or flag set, by name both ways. A flag set's entries are bit
// numbers, as in YNL (value-start and value count bits).
function compileEnum(def) {
  const flags = def.type === 'flags';
  const byValue = new Map();
  const byName = new Map();
  let next = def['value-start'] ?? 0;
  for (const entry of def.entries ?? []) {
    const e = typeof entry === 'string' ? { name: entry } : entry;
    const value = e.value ?? next;
    next = value + 1;
    const number = flags ? 2 ** value : value;
    const name = camel(e.name);
    byValue.set(number, name);
    byName.set(name, number);
  }
  return { name: def.name, flags, byValue, byName };
}

// The names of the bits set in `value`, lowest first; unknown bits as
// Numbers. A 64-bit value past 2^53 comes as a BigInt.
function flagNames(e, value) {
  const names = [];
  if (typeof value === 'bigint') {
    for (let bit = 0n; value >> bit !== 0n; bit++) {
      if ((value >> bit) & 1n) names.push(e.byValue.get(2 ** Number(bit)) ?? 2 ** Number(bit));
    }
    return names;
  }
  let rest = value;
  for (let bit = 1; rest !== 0 && bit <= 2 ** 52; bit *= 2) {
    if (rest % (bit * 2) >= bit) {
      names.push(e.byValue.get(bit) ?? bit);
      rest -= bit;
    }
  }
  return names;
}

function enumValue(e, value, path) {
  if (typeof value === 'number' || typeof value === 'bigint') return value;
  const number = e.byName.get(value);
  if (number !== undefined) return number;
  const known = [...e.byName.keys()];
  throw pathError(typeof value === 'string' ? RangeError : TypeError, path,
    `${describe(value)} is not one of ${known.slice(0, 12).map((n) => `'${n}'`).join(', ')}` +
    `${known.length > 12 ? ', ...' : ''} (or a number)`);
}

function flagsValue(e, value, path) {
  if (typeof value === 'number' || typeof value === 'bigint') return value;
  if (!Array.isArray(value)) {
    throw pathError(TypeError, path, `a flag set is an Array of names (or a number), not ${describe(value)}`);
  }
  // Bits past 31 (of a u64) are gathered apart: | keeps only 32.
  let number = 0;
  let high = 0n;
  for (let i = 0; i < value.length; i++) {
    const name = value[i];
    // Bits without a name come as numbers (how they are decoded).
    if (typeof name === 'number' && !(Number.isSafeInteger(name) && name > 0)) {
      throw pathError(RangeError, join(path, i), `${describe(name)} is not a flag bit (or bits)`);
    }
    const v = enumValue(e, name, path);
    if (typeof v === 'number' && !(v > 0xffffffff)) number |= v;
    else high |= BigInt(v);
  }
  if (high === 0n) return number >>> 0;
  const all = high | BigInt(number >>> 0);
  return all <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(all) : all;
}

// How a scalar value goes between its Number and its name or text.
function scalarCodec(ctx, spec) {
  const e = spec.enum === undefined ? undefined : ctx.enum(spec.enum);
  const asFlags = e !== undefined && (e.flags || spec['enum-as-flags'] === true);
  const hint = spec['display-hint'];
  if (asFlags) return { decode: (v) => flagNames(e, v), encode: (v, path) => flagsValue(e, v, path) };
  if (e) {
    return { decode: (v) => e.byValue.get(v) ?? v, encode: (v, path) => enumValue(e, v, path) };
  }
  if (hint === 'ipv4') {
    return {
      decode: (v) => `${v >>> 24}.${(v >>> 16) & 255}.${(v >>> 8) & 255}.${v & 255}`,
      encode: (v, path) => {
        if (typeof v === 'number') return v;
        const bytes = addresses.parseIpv4(v);
        if (!bytes) throw pathError(TypeError, path, `${describe(v)} is not an IPv4 address`);
        return bytes.readUInt32BE(0);
      },
    };
  }
  return undefined;
}

// Checks a Number or BigInt against a kind's range and returns it as the
// writer takes it.
function checkInt(k, value, path) {
  if (k.big) {
    let big;
    if (typeof value === 'bigint') big = value;
    else if (Number.isSafeInteger(value)) big = BigInt(value);
    else throw pathError(TypeError, path, `needs an integer (a Number or a BigInt), not ${describe(value)}`);
    if (big < k.bigMin || big > k.bigMax) throw pathError(RangeError, path, `${describe(value)} is outside [${k.bigMin}, ${k.bigMax}]`);
    return big;
  }
  if (typeof value === 'bigint') {
    if (value >= BigInt(k.min) && value <= BigInt(k.max)) return Number(value);
    throw pathError(RangeError, path, `${describe(value)} is outside [${k.min}, ${k.max}]`);
  }
  if (!Number.isInteger(value)) throw pathError(TypeError, path, `needs an integer, not ${describe(value)}`);
  if (value < k.min || value > k.max) throw pathError(RangeError, path, `${describe(value)} is outside [${k.min}, ${k.max}]`);
  return value;
}

// A struct: members at fixed offsets. Decoding reads the members that fit
// (structs grow at their end between kernels); encoding fills the whole.
// A last binary member without `len` takes the rest of the value, as a
// flexible array member does (struct rtvia's address); such a struct is
// written by bytes(), not into a fixed place.
function compileStruct(ctx, def) {
  const members = [];
  let offset = 0;
  let rest;
  def.members.forEach((m, i) => {
    const flexible = m.type === 'binary' && m.len === undefined && i === def.members.length - 1;
    const size = flexible ? 0 : m.type === 'pad' || m.type === 'binary' ? m.len : KINDS[m.type]?.size;
    if (!(size >= 0)) throw new TypeError(`struct ${def.name}: member ${m.name} has no size (type ${m.type})`);
    if (m.type !== 'pad') {
      members.push({
        key: camel(m.name), offset, size, binary: m.type === 'binary', flexible, kind: KINDS[m.type],
        bigEndian: m['byte-order'] === 'big-endian', codec: m.type === 'binary' ? binaryHint(m) : scalarCodec(ctx, m),
      });
      if (flexible) rest = members[members.length - 1];
    }
    offset += size;
  });
  const size = offset;
  const byKey = new Map(members.map((m) => [m.key, m]));
  let generated;
  function decodeMembers(b, at, length, out, skip) {
    for (const m of members) {
      if (m.offset + m.size > length) break;
      if (m === skip) continue;
      if (m.binary) {
        const end = m.flexible ? length : m.offset + m.size;
        const v = m.codec ? m.codec.decode(b, at + m.offset, end - m.offset) : MISFIT;
        out[m.key] = v === MISFIT ? Buffer.from(b.subarray(at + m.offset, at + end)) : v;
      } else {
        const v = readInt(b, at + m.offset, m.size, m.kind.signed, m.bigEndian);
        out[m.key] = m.codec ? m.codec.decode(v) : v;
      }
    }
    return out;
  }
  let zero;
  return {
    name: def.name,
    size,
    members,
    byKey,
    // The fields of an all-zero struct: what a header the object leaves
    // alone holds.
    zero() {
      zero ??= this.decode(Buffer.alloc(size), 0, size);
      return zero;
    },
    // `skip`: a member left out of the object (a record's own length).
    decode(b, at, length, out = {}, skip) {
      if (skip !== undefined || rest !== undefined) return decodeMembers(b, at, length, out, skip);
      generated ??= generateStructDecode(members);
      return generated(b, at, length, out);
    },
    // Writes the members `object` has into b[at, at + size) (zeroed by the
    // caller). Beside an attribute set, the object's other keys are its
    // attributes'.
    encode(b, at, object, path, set) {
      if (object === null || typeof object !== 'object') {
        throw pathError(TypeError, path, `needs an object with ${members.map((m) => m.key).join(', ')}, not ${describe(object)}`);
      }
      if (!set) {
        for (const key of Object.keys(object)) {
          if (!byKey.has(key) && object[key] !== undefined) {
            throw pathError(TypeError, join(path, key), `is not a field of ${def.name} (${members.map((m) => m.key).join(', ')})`);
          }
        }
      }
      for (const m of members) {
        const value = object[m.key];
        if (value === undefined) continue;
        const where = join(path, m.key);
        if (m.flexible) continue;
        if (m.binary) {
          const bytes = binaryBytes(m.codec, value, where);
          if (bytes.length > m.size) throw pathError(RangeError, where, `${bytes.length} bytes do not fit in ${m.size}`);
          bytes.copy(b, at + m.offset);
          continue;
        }
        let v = m.codec ? m.codec.encode(value, where) : value;
        // A BigInt is checked as the Number it is (a Number kind's range).
        if (typeof v === 'bigint' && !m.kind.big && v >= -MAX_EXACT && v <= MAX_EXACT) v = Number(v);
        // A header field that an attribute of the same name extends takes
        // what fits (the low bits of flags); the attribute carries the whole.
        if (set && set.byKey.has(m.key) && typeof v === 'number' && (v < m.kind.min || v > m.kind.max)) {
          v = Array.isArray(value) ? v % 2 ** (m.size * 8) : 0;
        }
        writeInt(b, at + m.offset, m.size, checkInt(m.kind, v, where), m.bigEndian);
      }
    },
    // The struct as a Buffer of its own, with its flexible member if any.
    bytes(object, path) {
      const value = rest === undefined || object === null || typeof object !== 'object' ? undefined : object[rest.key];
      const tail = value === undefined ? undefined : binaryBytes(rest.codec, value, join(path, rest.key));
      const bytes = Buffer.alloc(size + (tail ? tail.length : 0));
      this.encode(bytes, 0, object, path);
      if (tail) tail.copy(bytes, size);
      return bytes;
    },
  };
}

// A struct's decoder as one function, as for attribute sets: the members
// that fit, in order.
function generateStructDecode(members) {
  const refs = [];
  const ref = (value) => `k[${refs.push(value) - 1}]`;
  const lines = members.map((m) => {
    const key = JSON.stringify(m.key);
    let value;
    if (m.binary) {
      const bytes = `copy(b, at + ${m.offset}, ${m.size})`;
      value = m.codec ? `((x) => (x === MISFIT ? ${bytes} : x))(${ref(m.codec.decode)}(b, at + ${m.offset}, ${m.size}))` : bytes;
    } else {
      const source = intSource(m.size, m.kind.signed, m.bigEndian, `at + ${m.offset}`);
      value = m.codec ? `${ref(m.codec.decode)}(${source})` : source;
    }
    return `if (length < ${m.offset + m.size}) return out;\n      out[${key}] = ${value};`;
  });
  const source = `
    return function decode(b, at, length, out = {}) {
      ${lines.join('\n      ')}
      return out;
    };`;
  // eslint-disable-next-line no-new-func
  return new Function('k', 'copy', 'readInt', 'MISFIT', source)(refs, copy, readInt, MISFIT);
}

const join = (path, key) => (path ? `${path}.${key}` : String(key));

// Every element of an Array, holes too (as undefined, which the writers
// refuse by key path): forEach would skip them, and leave zeros or nothing.
function eachElement(array, visit) {
  for (let i = 0; i < array.length; i++) visit(array[i], i);
}

// An attribute's length is 16 bits: a value past it is refused by its key
// path here, before the encoder refuses it by number.
const MAX_ATTRIBUTE = 0xffff;
function room(path, valueLength) {
  const length = NLA_HDRLEN + valueLength;
  if (length > MAX_ATTRIBUTE) throw pathError(RangeError, path, `${length} bytes are more than an attribute holds (${MAX_ATTRIBUTE})`);
}
function put(e, t, valueLength, path, flags) {
  room(path, valueLength);
  return e.put(t, valueLength, flags);
}
function bytesAttr(e, t, bytes, path) {
  room(path, bytes.length);
  e.attr(t, bytes);
}
// A nest is measured once filled; a refused one is taken out again.
function nest(e, t, path, fill) {
  const start = e.length;
  e.nest(t, () => {
    fill();
    room(path, e.length - start - NLA_HDRLEN);
  });
}

const isBytes = (value) => Buffer.isBuffer(value) || ArrayBuffer.isView(value) || value instanceof ArrayBuffer;

// A binary value's bytes: given as bytes, or as the text (or Array) its hint reads.
const binaryBytes = (codec, value, path) => (codec && !isBytes(value) ? codec.encode(value, path) : toBytes(value, path));

function toBytes(value, path) {
  if (Buffer.isBuffer(value)) return value;
  if (ArrayBuffer.isView(value)) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return Buffer.from(value);
  throw pathError(TypeError, path, `needs a Buffer or a TypedArray, not ${describe(value)}`);
}

// Binary values shown as text: addresses, hex.
function binaryHint(spec) {
  switch (spec['display-hint']) {
    case 'ipv4':
    case 'ipv6':
    case 'ipv4-or-v6':
      return {
        decode: (b, at, length) => addresses.ip(b, at, length),
        encode: (v, path) => {
          const bytes = spec['display-hint'] === 'ipv4' ? addresses.parseIpv4(v)
            : spec['display-hint'] === 'ipv6' ? addresses.parseIpv6(v) : addresses.parseIp(v);
          if (!bytes) throw pathError(TypeError, path, `${describe(v)} is not an ${spec['display-hint'] === 'ipv6' ? 'IPv6' : 'IP'} address`);
          return bytes;
        },
      };
    case 'mac':
      return {
        decode: (b, at, length) => addresses.mac(b, at, length),
        encode: (v, path) => {
          const bytes = addresses.parseMac(v);
          if (!bytes) throw pathError(TypeError, path, `${describe(v)} is not a link-layer address (hex pairs with colons)`);
          return bytes;
        },
      };
    // An MPLS label stack (RTA_NEWDST, MPLS_IPTUNNEL_DST): be32 words of
    // label << 12 | tc << 9 | bottom-of-stack << 8 | ttl, shown as the Array
    // of label numbers. The kernel takes and gives tc and ttl as 0 and the
    // bottom-of-stack bit on the last word only; a stack otherwise is kept
    // as bytes. Encoding sets the bottom-of-stack bit.
    case 'mpls-labels':
      return {
        decode(b, at, length) {
          if (length % 4 !== 0) return MISFIT;
          const labels = [];
          for (let p = at; p < at + length; p += 4) {
            const word = b.readUInt32BE(p);
            if ((word & 0xeff) !== 0 || ((word & 0x100) !== 0) !== (p + 4 === at + length)) return MISFIT;
            labels.push(word >>> 12);
          }
          return labels;
        },
        encode(v, path) {
          if (!Array.isArray(v)) throw pathError(TypeError, path, `an MPLS label stack is an Array of labels, not ${describe(v)}`);
          const bytes = Buffer.alloc(4 * v.length);
          eachElement(v, (label, i) => {
            const where = join(path, i);
            if (!Number.isInteger(label)) throw pathError(TypeError, where, `an MPLS label is an integer, not ${describe(label)}`);
            if (label < 0 || label > 0xfffff) throw pathError(RangeError, where, `${label} is outside [0, 1048575]`);
            bytes.writeUInt32BE(label * 4096 + (i === v.length - 1 ? 0x100 : 0), 4 * i);
          });
          return bytes;
        },
      };
    case 'hex':
      return {
        decode: (b, at, length) => b.toString('hex', at, at + length),
        encode: (v, path) => {
          if (typeof v !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(v)) return toBytes(v, path);
          return Buffer.from(v, 'hex');
        },
      };
    default:
      return undefined;
  }
}

// What an attribute reader returns when the value does not have the size
// its type needs: the attribute is then kept by number, as unknown.
const MISFIT = Symbol('misfit');

// One attribute's reader and writer. read(b, at, length, out) returns the
// value; write(e, type, value, path, object) appends the attribute.
function compileAttribute(ctx, set, spec) {
  const type = spec.type;
  const k = KINDS[type];
  if (k) {
    const codec = scalarCodec(ctx, spec);
    const bigEndian = spec['byte-order'] === 'big-endian';
    const { size, signed } = k;
    const flags = bigEndian ? NLA_F_NET_BYTEORDER : 0;
    return {
      read: codec
        ? (b, at, length) => (length === size ? codec.decode(readInt(b, at, size, signed, bigEndian)) : MISFIT)
        : (b, at, length) => (length === size ? readInt(b, at, size, signed, bigEndian) : MISFIT),
      inline: { size, source: intSource(size, signed, bigEndian, 'v'), decode: codec?.decode },
      write(e, t, value, path) {
        const v = checkInt(k, codec ? codec.encode(value, path) : value, path);
        // put() may move the encoder to a bigger buffer: take e.buffer after it.
        const at = e.put(t, size, flags);
        writeInt(e.buffer, at, size, v, bigEndian);
      },
    };
  }
  switch (type) {
    case 'uint':
    case 'sint': {
      const signed = type === 'sint';
      const codec = scalarCodec(ctx, spec);
      const k64 = KINDS[signed ? 's64' : 'u64'];
      const k32 = KINDS[signed ? 's32' : 'u32'];
      return {
        read: (b, at, length) => {
          if (length !== 4 && length !== 8) return MISFIT;
          const v = readInt(b, at, length, signed, false);
          return codec ? codec.decode(v) : v;
        },
        write(e, t, value, path) {
          const v = checkInt(k64, codec ? codec.encode(value, path) : value, path);
          const small = v >= k32.bigMin && v <= k32.bigMax;
          const at = e.put(t, small ? 4 : 8);
          writeInt(e.buffer, at, small ? 4 : 8, small ? Number(v) : v, false);
        },
      };
    }
    case 'flag':
      return {
        // The kernel takes some flags (IFLA_VXLAN_TTL_INHERIT) as NLA_FLAG
        // and reports them as a u8 of 0 or 1.
        read: (b, at, length) => (length === 0 ? true : length === 1 ? b[at] !== 0 : MISFIT),
        write(e, t, value, path) {
          if (value === false) return;
          if (value !== true) throw pathError(TypeError, path, `a flag is true or false, not ${describe(value)}`);
          e.put(t, 0);
        },
      };
    case 'string':
      return {
        read: (b, at, length) => {
          let stop = at;
          const end = at + length;
          while (stop < end && b[stop] !== 0) stop++;
          return b.toString('utf8', at, stop);
        },
        write(e, t, value, path) {
          if (typeof value !== 'string') throw pathError(TypeError, path, `needs a string, not ${describe(value)}`);
          if (value.includes('\0') || !value.isWellFormed()) {
            throw pathError(TypeError, path, `${describe(value)} has a NUL or a lone surrogate`);
          }
          const bytes = Buffer.byteLength(value);
          const at = put(e, t, bytes + 1, path);
          e.buffer.write(value, at, bytes, 'utf8');
          e.buffer[at + bytes] = 0;
        },
      };
    case 'binary':
      return compileBinary(ctx, spec);
    case 'bitfield32': {
      const e = spec.enum === undefined ? undefined : ctx.enum(spec.enum);
      const show = (v) => (e ? flagNames(e, v) : v);
      const take = (v, path) => checkInt(KINDS.u32, e ? flagsValue(e, v, path) : v, path);
      return {
        read: (b, at, length) => (length === 8 ? { value: show(u32At(b, at)), selector: show(u32At(b, at + 4)) } : MISFIT),
        write(enc, t, value, path) {
          if (value === null || typeof value !== 'object') {
            throw pathError(TypeError, path, `a bitfield32 is { value, selector }, not ${describe(value)}`);
          }
          const v = take(value.value ?? 0, join(path, 'value'));
          const s = take(value.selector ?? 0, join(path, 'selector'));
          const at = enc.put(t, 8);
          writeInt(enc.buffer, at, 4, v, false);
          writeInt(enc.buffer, at + 4, 4, s, false);
        },
      };
    }
    case 'nest': {
      const header = spec['fixed-header'] === undefined ? undefined : ctx.struct(spec['fixed-header']);
      const inner = () => ctx.set(spec['nested-attributes']);
      return {
        read: (b, at, length) => decodeWithHeader(header, inner(), b, at, at + length),
        write(e, t, value, path) {
          if (value === null || typeof value !== 'object') throw pathError(TypeError, path, `needs an object, not ${describe(value)}`);
          nest(e, t, path, () => encodeWithHeader(header, inner(), e, value, path));
        },
        descend: (b, at, end, offset, names) => locateIn(header, inner(), b, at, end, offset, names),
      };
    }
    case 'indexed-array': {
      const sub = spec['sub-type'] ?? 'nest';
      const element = sub === 'nest'
        ? compileAttribute(ctx, set, { type: 'nest', 'nested-attributes': spec['nested-attributes'] })
        : compileAttribute(ctx, set, { ...spec, type: sub });
      return {
        read(b, at, length) {
          const all = [];
          const end = at + length;
          for (let p = at; p + NLA_HDRLEN <= end;) {
            const len = u16At(b, p);
            if (len < NLA_HDRLEN || p + len > end) break;
            const v = element.read(b, p + NLA_HDRLEN, len - NLA_HDRLEN);
            all.push(v === MISFIT ? Buffer.from(b.subarray(p + NLA_HDRLEN, p + len)) : v);
            p += align(len);
          }
          return all;
        },
        write(e, t, value, path) {
          if (!Array.isArray(value)) throw pathError(TypeError, path, `needs an Array, not ${describe(value)}`);
          nest(e, t, path, () => eachElement(value, (v, i) => element.write(e, i + 1, v, join(path, i))));
        },
        descend: element.descend && ((b, at, end, offset, names) => {
          for (let p = at, i = 0; p + NLA_HDRLEN <= end; i++) {
            const len = u16At(b, p);
            if (len < NLA_HDRLEN || p + len > end) break;
            if (offset >= p && offset < p + len) {
              names.push({ type: u16At(b, p + 2) & NLA_TYPE_MASK, key: i });
              if (offset >= p + NLA_HDRLEN) element.descend(b, p + NLA_HDRLEN, p + len, offset, names);
              return;
            }
            p += align(len);
          }
        }),
      };
    }
    case 'sub-message': {
      const selector = camel(spec.selector);
      const formats = () => ctx.subMessage(spec['sub-message']);
      const formatOf = (object) => formats().get(object[selector]);
      return {
        deferred: true,
        read(b, at, length, out) {
          const format = formatOf(out);
          if (!format) return Buffer.from(b.subarray(at, at + length));
          if (!format.set && !format.header) return Buffer.from(b.subarray(at, at + length));
          return decodeWithHeader(format.header, format.set, b, at, at + length);
        },
        write(e, t, value, path, object) {
          const format = formatOf(object);
          if (format === undefined || (!format.set && !format.header)) {
            if (Buffer.isBuffer(value) || ArrayBuffer.isView(value)) {
              bytesAttr(e, t, toBytes(value, path), path);
              return;
            }
            throw pathError(TypeError, path, object[selector] === undefined
              ? `needs ${selector} beside it to say what it holds`
              : `has no format for ${selector} ${describe(object[selector])}: give its bytes`);
          }
          if (value === null || typeof value !== 'object') throw pathError(TypeError, path, `needs an object, not ${describe(value)}`);
          nest(e, t, path, () => encodeWithHeader(format.header, format.set, e, value, path));
        },
        descend(b, at, end, offset, names, object) {
          const format = object && formatOf(object);
          if (format && format.set) locateIn(format.header, format.set, b, at, end, offset, names);
        },
      };
    }
    case 'nest-type-value':
      return compileNestTypeValue(ctx, spec);
    // Padding (IFLA_PAD aligns the 64-bit values after it) is no value.
    case 'pad':
      return { read: () => MISFIT, write() {}, skip: true };
    case 'unused':
      return { read: () => MISFIT, write() {} };
    default:
      throw new TypeError(`attribute set ${set.name}: attribute ${spec.name} has an unknown type ${describe(type)}`);
  }
}

// A nest whose attributes' types are values (a policy's index, an
// attribute's number): an object by those numbers, one level of nests for
// each name of `type-value`, the last holding the nested set.
function compileNestTypeValue(ctx, spec) {
  const levels = (spec['type-value'] ?? []).length;
  const inner = () => ctx.set(spec['nested-attributes']);
  const read = (b, at, end, level) => {
    const out = {};
    for (let p = at; p + NLA_HDRLEN <= end;) {
      const len = u16At(b, p);
      if (len < NLA_HDRLEN || p + len > end) break;
      const type = u16At(b, p + 2) & NLA_TYPE_MASK;
      out[type] = level + 1 < levels ? read(b, p + NLA_HDRLEN, p + len, level + 1) : inner().decode(b, p + NLA_HDRLEN, p + len, {});
      p += align(len);
    }
    return out;
  };
  const write = (e, t, value, path, level) => {
    if (value === null || typeof value !== 'object') throw pathError(TypeError, path, `needs an object by number, not ${describe(value)}`);
    e.nest(t, () => {
      for (const key of Object.keys(value)) {
        const type = Number(key);
        const where = join(path, key);
        if (String(type) !== key || type < 0 || type > NLA_TYPE_MASK) throw pathError(TypeError, where, 'is not an attribute number');
        if (level + 1 < levels) write(e, type, value[key], where, level + 1);
        else writeInner(e, type, value[key], where);
      }
    });
  };
  const writeInner = (e, t, value, path) => {
    if (value === null || typeof value !== 'object') throw pathError(TypeError, path, `needs an object, not ${describe(value)}`);
    e.nest(t, () => inner().encode(e, value, path));
  };
  return {
    read: (b, at, length) => (levels === 0 ? inner().decode(b, at, at + length, {}) : read(b, at, at + length, 0)),
    write: levels === 0 ? writeInner : (e, t, value, path) => write(e, t, value, path, 0),
  };
}

function compileBinary(ctx, spec) {
  if (spec.struct !== undefined) {
    const struct = ctx.struct(spec.struct);
    if (spec['sub-type'] === 'struct' && spec['nested-attributes'] !== undefined) return compileRecords(ctx, spec, struct);
    // An array of structs packed one after another (nexthop groups).
    if (spec['sub-type'] === 'struct') {
      return {
        read(b, at, length) {
          const all = [];
          for (let p = at; p + struct.size <= at + length; p += struct.size) all.push(struct.decode(b, p, struct.size));
          return all;
        },
        write(e, t, value, path) {
          if (!Array.isArray(value)) throw pathError(TypeError, path, `needs an Array of ${struct.name}, not ${describe(value)}`);
          const bytes = Buffer.alloc(struct.size * value.length);
          eachElement(value, (v, i) => struct.encode(bytes, i * struct.size, v, join(path, i)));
          bytesAttr(e, t, bytes, path);
        },
      };
    }
    return {
      read: (b, at, length) => struct.decode(b, at, length),
      write: (e, t, value, path) => bytesAttr(e, t, struct.bytes(value, path), path),
    };
  }
  const sub = KINDS[spec['sub-type']];
  if (sub) {
    // An array of integers in one attribute (IFLA_INET_CONF).
    return {
      read(b, at, length) {
        const all = [];
        for (let p = at; p + sub.size <= at + length; p += sub.size) all.push(readInt(b, p, sub.size, sub.signed, false));
        return all;
      },
      write(e, t, value, path) {
        if (!Array.isArray(value)) throw pathError(TypeError, path, `needs an Array of integers, not ${describe(value)}`);
        const checked = Array.from(value, (v, i) => checkInt(sub, v, join(path, i)));
        const at = put(e, t, sub.size * value.length, path);
        checked.forEach((v, i) => writeInt(e.buffer, at + i * sub.size, sub.size, v, false));
      },
    };
  }
  const codec = binaryHint(spec);
  if (spec.codec) return spec.codec(ctx);
  return {
    read: codec
      ? (b, at, length) => codec.decode(b, at, length)
      : (b, at, length) => Buffer.from(b.subarray(at, at + length)),
    write: (e, t, value, path) => bytesAttr(e, t, binaryBytes(codec, value, path), path),
  };
}

// Records packed one after another in one attribute, each a struct whose
// `length-member` holds the record's length, followed by attributes of the
// `nested-attributes` set, as RTA_MULTIPATH carries struct rtnexthop and
// each nexthop's gateway or encap:
//   { type: 'binary', struct: 'rtnexthop', 'sub-type': 'struct',
//     'nested-attributes': 'route-attrs', 'length-member': 'len' }
// A record decodes to one object of its struct's fields and its attributes
// (the length left out, and filled in on encoding); the value is their
// Array. A record's place in a located path is its index.
function compileRecords(ctx, spec, struct) {
  const length = struct.byKey.get(camel(spec['length-member']));
  if (!length || length.binary) {
    throw new TypeError(`attribute ${spec.name}: its records need a 'length-member' naming an integer of struct ${struct.name}`);
  }
  const inner = () => ctx.set(spec['nested-attributes']);
  const head = align(struct.size);
  // Calls visit(start, end, index) for each whole record; false if the
  // records do not fill the value exactly.
  const each = (b, at, end, visit) => {
    let i = 0;
    for (let p = at; p < end; i++) {
      if (p + head > end) return false;
      const len = readInt(b, p + length.offset, length.size, false, length.bigEndian);
      if (len < head || p + len > end) return false;
      if (visit(p, p + len, i) === true) return true;
      p += align(len);
    }
    return true;
  };
  return {
    read(b, at, size) {
      const all = [];
      const set = inner();
      const whole = each(b, at, at + size, (p, stop) => {
        const record = struct.decode(b, p, struct.size, {}, length);
        all.push(set.decode(b, p + head, stop, record));
      });
      return whole ? all : MISFIT;
    },
    write(e, t, value, path) {
      if (!Array.isArray(value)) throw pathError(TypeError, path, `needs an Array of ${struct.name} records, not ${describe(value)}`);
      const set = inner();
      nest(e, t, path, () => eachElement(value, (record, i) => {
        const where = join(path, i);
        e.reserve(head);
        const start = e.length;
        e.buffer.fill(0, start, start + head);
        e.length += head;
        struct.encode(e.buffer, start, record, where, set);
        set.encode(e, record, where, struct);
        writeInt(e.buffer, start + length.offset, length.size, checkInt(length.kind, e.length - start, where), length.bigEndian);
      }), 0);
    },
    descend(b, at, end, offset, names) {
      each(b, at, end, (p, stop, i) => {
        if (offset < p || offset >= stop) return false;
        names.push({ type: i, key: i });
        locateIn(struct, inner(), b, p, stop, offset, names);
        return true;
      });
    },
  };
}

// Decodes b[start, end): a fixed header (if any), then the set's attributes.
function decodeWithHeader(header, set, b, start, end) {
  const out = {};
  let at = start;
  if (header) {
    header.decode(b, at, end - at, out);
    at += align(header.size);
  }
  if (set) set.decode(b, at, end, out);
  return out;
}

function encodeWithHeader(header, set, e, object, path) {
  if (header) {
    e.reserve(align(header.size));
    const at = e.length;
    e.buffer.fill(0, at, at + align(header.size));
    e.length += align(header.size);
    header.encode(e.buffer, at, object, path, set);
  }
  if (set) set.encode(e, object, path, header);
}

// Finds the attribute at `offset` inside b[start, end), and inside it.
function locateIn(header, set, b, start, end, offset, names) {
  let at = start;
  if (header) {
    if (offset < at + header.size) {
      const field = header.members.find((m) => offset >= at + m.offset && offset < at + m.offset + m.size);
      names.push({ header: field ? field.key : offset - at });
      return;
    }
    at += align(header.size);
  }
  if (set) set.locate(b, at, end, offset, names, header ? header.decode(b, start, end - start) : undefined);
}

// A set's attributes with their types: values default to previous + 1.
function numberedAttributes(spec) {
  let next = 1;
  return spec.attributes.map((a) => {
    const value = a.value ?? next;
    next = value + 1;
    return { ...a, value };
  });
}

// A set's decoder as one function: a switch on the attribute type whose
// every case reads its value and stores it under a constant key, so that
// each read and each store is a call site and a property of its own.
function generateDecode(set) {
  const refs = [];
  const ref = (value) => `k[${refs.push(value) - 1}]`;
  const cases = [];
  set.byType.forEach((attr, type) => {
    if (attr === undefined) return;
    const key = JSON.stringify(attr.key);
    const store = attr.multi ? `${listSource(attr.key)}.push(x)` : `out[${key}] = x`;
    if (attr.skip) {
      cases.push(`case ${type}: break;`);
    } else if (attr.deferred) {
      cases.push(`case ${type}: (pending ??= []).push(${ref(attr)}, at); break;`);
    } else if (attr.inline) {
      const { size, source, decode } = attr.inline;
      const value = decode ? `${ref(decode)}(${source})` : source;
      cases.push(`case ${type}: if (n === ${size}) { const x = ${value}; ${store}; } else keep(out, ${type}, copy(b, v, n)); break;`);
    } else {
      cases.push(`case ${type}: { const x = ${ref(attr.read)}(b, v, n, out); ` +
        `if (x === MISFIT) keep(out, ${type}, copy(b, v, n)); else ${store}; break; }`);
    }
  });
  const source = `
    return function decode(b, start, end, out) {
      let pending;
      for (let at = start; at + 4 <= end;) {
        const length = u16At(b, at);
        if (length < 4 || at + length > end) break;
        const type = u16At(b, at + 2) & 0x3fff;
        const v = at + 4;
        const n = length - 4;
        switch (type) {
          ${cases.join('\n          ')}
          default: keep(out, type, copy(b, v, n));
        }
        at += (length + 3) & ~3;
      }
      if (pending !== undefined) readPending(pending, b, out);
      return out;
    };`;
  // eslint-disable-next-line no-new-func
  return new Function('k', 'u16At', 'MISFIT', 'copy', 'readPending', 'readInt', 'keep', source)(
    refs, u16At, MISFIT, copy, readPending, readInt, keep);
}

const copy = (b, at, length) => Buffer.from(b.subarray(at, at + length));

// An attribute kept by number: its bytes, or the Array of them when it repeats.
function keep(out, type, bytes) {
  const kept = out[type];
  if (kept === undefined) out[type] = bytes;
  else if (Array.isArray(kept)) kept.push(bytes);
  else out[type] = [kept, bytes];
}

// The Array a repeated attribute collects into. A key every object has
// (constructor, toString) is not yet the attribute's.
const listOf = (out, key) => (Object.hasOwn(out, key) ? out[key] : (out[key] = []));
function listSource(key) {
  const k = JSON.stringify(key);
  return key in Object.prototype ? `(Object.hasOwn(out, ${k}) ? out[${k}] : (out[${k}] = []))` : `(out[${k}] ??= [])`;
}

// Sub-messages are read once their selector, wherever it stood, is.
function readPending(pending, b, out) {
  for (let i = 0; i < pending.length; i += 2) {
    const attr = pending[i];
    const at = pending[i + 1];
    const v = attr.read(b, at + NLA_HDRLEN, u16At(b, at) - NLA_HDRLEN, out);
    if (attr.multi) listOf(out, attr.key).push(v);
    else out[attr.key] = v;
  }
}

function compileSet(ctx, spec) {
  const set = { name: spec.name, byType: [], byKey: new Map(), deferred: false };
  let next = 1;
  // A subset takes its attributes' types from the set it is part of, where
  // they are numbered by position.
  const base = spec['subset-of'] === undefined ? undefined : numberedAttributes(ctx.rawSet(spec['subset-of']));
  for (const a of spec.attributes) {
    const full = base ? { ...base.find((b) => b.name === a.name), ...a } : a;
    const type = full.value ?? next;
    next = type + 1;
    const key = camel(full.name);
    const codec = compileAttribute(ctx, set, full);
    const attr = {
      key, type, multi: full['multi-attr'] === true, deferred: codec.deferred === true, ...codec,
    };
    set.byType[type] = attr;
    set.byKey.set(key, attr);
    if (attr.deferred) set.deferred = true;
  }

  // Compiled on first use: the sets it nests may not be compiled before.
  set.decode = function decode(b, start, end, out) {
    set.decode = generateDecode(set);
    return set.decode(b, start, end, out);
  };

  // Appends an attribute for every key of `object` the set has (header
  // fields aside); keys that are integers are attributes by number.
  set.encode = function encode(e, object, path, header) {
    // A sub-message may be chosen by a header field (IFLA_AF_SPEC by the
    // family); one the object leaves out is the zero the header carries.
    const siblings = header && set.deferred ? { ...header.zero(), ...object } : object;
    for (const key of Object.keys(object)) {
      const value = object[key];
      if (value === undefined) continue;
      const attr = set.byKey.get(key);
      const where = join(path, key);
      if (attr === undefined) {
        if (header && header.byKey.has(key)) continue;
        const type = Number(key);
        if (String(type) === key && type >= 0 && type <= NLA_TYPE_MASK) {
          // Kept by number, each time it came.
          if (Array.isArray(value)) eachElement(value, (v, i) => bytesAttr(e, type, toBytes(v, join(where, i)), join(where, i)));
          else bytesAttr(e, type, toBytes(value, where), where);
          continue;
        }
        throw pathError(TypeError, where, `is not an attribute of ${set.name}${header ? ` or a field of ${header.name}` : ''}`);
      }
      if (attr.multi) {
        if (!Array.isArray(value)) throw pathError(TypeError, where, `repeats: give an Array, not ${describe(value)}`);
        eachElement(value, (v, i) => attr.write(e, attr.type, v, join(where, i), siblings));
      } else {
        attr.write(e, attr.type, value, where, siblings);
      }
    }
  };

  set.locate = function locate(b, start, end, offset, names, object) {
    for (let at = start; at + NLA_HDRLEN <= end;) {
      const length = u16At(b, at);
      if (length < NLA_HDRLEN || at + length > end) return;
      if (offset >= at && offset < at + align(length)) {
        const type = u16At(b, at + 2) & NLA_TYPE_MASK;
        const attr = set.byType[type];
        names.push({ type, key: attr ? attr.key : type });
        if (attr?.descend && offset >= at + NLA_HDRLEN) {
          // A sub-message needs its selector: decode the siblings for it.
          const siblings = attr.deferred ? set.decode(b, start, end, { ...object }) : undefined;
          attr.descend(b, at + NLA_HDRLEN, at + length, offset, names, siblings);
        }
        return;
      }
      at += align(length);
    }
  };
  return set;
}

// The compiled family: its definitions, sets and message types.
class Family {
  constructor(spec) {
    this.name = spec.name;
    this.protocol = spec.protocol;
    const defs = new Map((spec.definitions ?? []).map((d) => [d.name, d]));
    const rawSets = new Map((spec['attribute-sets'] ?? []).map((s) => [s.name, s]));
    const rawSubs = new Map((spec['sub-messages'] ?? []).map((s) => [s.name, s]));
    const enums = new Map();
    const structs = new Map();
    const sets = new Map();
    const subs = new Map();
    const missing = (what, name) => new TypeError(`family ${spec.name}: no ${what} named ${describe(name)}`);
    const ctx = {
      enum(name) {
        if (!enums.has(name)) {
          const d = defs.get(name);
          if (!d || (d.type !== 'enum' && d.type !== 'flags')) throw missing('enum', name);
          enums.set(name, compileEnum(d));
        }
        return enums.get(name);
      },
      struct(name) {
        if (!structs.has(name)) {
          const d = defs.get(name);
          if (!d || d.type !== 'struct') throw missing('struct', name);
          structs.set(name, compileStruct(ctx, d));
        }
        return structs.get(name);
      },
      rawSet(name) {
        if (!rawSets.has(name)) throw missing('attribute set', name);
        return rawSets.get(name);
      },
      set(name) {
        if (!sets.has(name)) sets.set(name, compileSet(ctx, ctx.rawSet(name)));
        return sets.get(name);
      },
      subMessage(name) {
        if (!subs.has(name)) {
          const s = rawSubs.get(name);
          if (!s) throw missing('sub-message', name);
          const formats = new Map();
          for (const f of s.formats) {
            formats.set(camel(f.value), {
              set: f['attribute-set'] === undefined ? undefined : ctx.set(f['attribute-set']),
              header: f['fixed-header'] === undefined ? undefined : ctx.struct(f['fixed-header']),
            });
          }
          subs.set(name, formats);
        }
        return subs.get(name);
      },
    };
    this.ctx = ctx;
    // Every enum and flag set by name, for constants.
    this.definitions = defs;
    // Message types: what each is called, its fixed header and attribute set.
    this.messages = new Map();
    this.operations = new Map();
    const ops = spec.operations ?? {};
    const defaultHeader = ops['fixed-header'];
    for (const op of ops.list ?? []) {
      const headerName = op['fixed-header'] ?? defaultHeader;
      const info = {
        name: camel(op.name),
        header: headerName === undefined ? undefined : ctx.struct(headerName),
        set: op['attribute-set'] === undefined ? undefined : ctx.set(op['attribute-set']),
        do: op.do, dump: op.dump,
      };
      this.operations.set(info.name, info);
      for (const mode of [op.do, op.dump, op.notify === undefined ? undefined : op, op.event]) {
        if (!mode) continue;
        for (const dir of [mode.request, mode.reply, mode]) {
          const value = dir?.value;
          if (value !== undefined && !this.messages.has(value)) this.messages.set(value, info);
        }
      }
      if (op.value !== undefined && !this.messages.has(op.value)) this.messages.set(op.value, info);
    }
  }

  enum(name) { return this.ctx.enum(name); }
  struct(name) { return this.ctx.struct(name); }
  set(name) { return this.ctx.set(name); }

  // The plain object of a message of this family (a protocol Message).
  decode(message) {
    return this.decodeAs(message.type, message.buffer, message.offset + NLMSG_HDRLEN, message.offset + message.length);
  }

  decodeAs(type, buffer, start, end) {
    const info = this.messages.get(type);
    if (!info) throw new RangeError(`family ${this.name} has no message of type ${describe(type)}`);
    return decodeWithHeader(info.header, info.set, buffer, start, end);
  }

  // A request's payload: { header, attributes } as the protocol client takes
  // them. Throws a TypeError or RangeError naming the key path of bad input.
  encode(type, object) {
    const info = this.messages.get(type);
    if (!info) throw new RangeError(`family ${this.name} has no message of type ${describe(type)}`);
    if (object === null || typeof object !== 'object') throw new TypeError(`a message is an object, not ${describe(object)}`);
    let header;
    if (info.header) {
      header = Buffer.alloc(info.header.size);
      info.header.encode(header, 0, object, '', info.set);
    }
    const e = new AttributeEncoder(128);
    if (info.set) info.set.encode(e, object, '', info.header);
    return { header, attributes: e.finish() };
  }

  // The names of what an offset into a request of this family points at:
  // { path: [types], names: [keys] } or { header: field }.
  locate(request, offset) {
    const { buffer, offset: base, length } = request;
    const type = u16At(buffer, base + 4);
    const info = this.messages.get(type);
    if (!info || offset < NLMSG_HDRLEN || offset >= length) return undefined;
    const names = [];
    locateIn(info.header, info.set, buffer, base + NLMSG_HDRLEN, base + length, base + offset, names);
    if (names.length === 0) return undefined;
    if (names.length === 1 && names[0].header !== undefined) return { header: names[0].header };
    const attrs = names.filter((n) => n.header === undefined);
    return { path: attrs.map((n) => n.type), names: attrs.map((n) => n.key) };
  }
}

function compile(spec) {
  return new Family(spec);
}

module.exports = { compile, camel, Family };
