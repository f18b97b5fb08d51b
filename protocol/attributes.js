'use strict';
// Netlink attributes (TLVs): a 4-byte header (length including the header,
// then the type whose top two bits are flags), the value, and padding to 4
// bytes. Decoding walks a buffer with a cursor and hands out views; encoding
// appends to one growing buffer and fills in a nest's length when it closes.
// Netlink speaks the host's byte order.

const os = require('node:os');
const util = require('node:util');

const NLA_HDRLEN = 4;
const NLA_F_NESTED = 0x8000;
const NLA_F_NET_BYTEORDER = 0x4000;
const NLA_TYPE_MASK = 0x3fff;
const FLAG_BITS = NLA_F_NESTED | NLA_F_NET_BYTEORDER;
const MAX_ATTRIBUTE_LENGTH = 0xffff;

const align = (length) => (length + 3) & ~3;

// How a refusal names the value it refused: '3', undefined, NaN, 5n, [].
function describe(value) {
  return util.inspect(value, { depth: 0, maxArrayLength: 4, maxStringLength: 40, breakLength: Infinity });
}

// Sets own properties as assignment would, but by definition: assigning
// `name` to an Error throws where Error.prototype is frozen (its `name` is
// then read-only, and an assignment may not shadow that).
function defineOwn(target, properties) {
  for (const key of Object.keys(properties)) {
    Object.defineProperty(target, key, { value: properties[key], writable: true, enumerable: true, configurable: true });
  }
  return target;
}

// The Error of every malformed input: it names the offset of the fault.
class MalformedError extends Error {
  constructor(what, offset) {
    super(`malformed netlink data at offset ${offset}: ${what}`);
    defineOwn(this, { name: 'MalformedError', code: 'ERR_NETLINK_MALFORMED', offset });
  }
}

const LE = os.endianness() === 'LE';
const P = Buffer.prototype;
const host = LE
  ? { u16: P.readUInt16LE, u32: P.readUInt32LE, u64: P.readBigUInt64LE, s16: P.readInt16LE,
    s32: P.readInt32LE, s64: P.readBigInt64LE, w16: P.writeUInt16LE, w32: P.writeUInt32LE,
    w64: P.writeBigUInt64LE, ws16: P.writeInt16LE, ws32: P.writeInt32LE, ws64: P.writeBigInt64LE }
  : { u16: P.readUInt16BE, u32: P.readUInt32BE, u64: P.readBigUInt64BE, s16: P.readInt16BE,
    s32: P.readInt32BE, s64: P.readBigInt64BE, w16: P.writeUInt16BE, w32: P.writeUInt32BE,
    w64: P.writeBigUInt64BE, ws16: P.writeInt16BE, ws32: P.writeInt32BE, ws64: P.writeBigInt64BE };

// Reads of the hot paths, by hand: faster than the Buffer methods, and
// every caller has checked the bounds already.
const u16At = LE
  ? (b, o) => b[o] | (b[o + 1] << 8)
  : (b, o) => (b[o] << 8) | b[o + 1];
const u32At = LE
  ? (b, o) => (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16)) + b[o + 3] * 0x1000000
  : (b, o) => b[o] * 0x1000000 + ((b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3]);

// A Buffer over the same memory as any view or ArrayBuffer: the decoders
// read strings with Buffer methods, which other views lack, and anything
// else would be read or written as other bytes (TypedArray.set takes a
// string or an Array element by element; a string's bytes read as NaN).
function asBuffer(bytes, what = 'a datagram') {
  if (Buffer.isBuffer(bytes)) return bytes;
  if (ArrayBuffer.isView(bytes)) return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes instanceof ArrayBuffer || bytes instanceof SharedArrayBuffer) return Buffer.from(bytes);
  throw new TypeError(`${what} must be a Buffer, a TypedArray, a DataView or an ArrayBuffer, not ${describe(bytes)}`);
}

// The value of one attribute: `buffer` from `offset`, `length` bytes.
// Every accessor checks the length it needs.
class AttributeView {
  get nested() { return (this.flags & NLA_F_NESTED) !== 0; }
  get netByteOrder() { return (this.flags & NLA_F_NET_BYTEORDER) !== 0; }

  size(bytes, what) {
    if (this.length !== bytes) {
      throw new MalformedError(`attribute ${this.type} has ${this.length} bytes, ${what} needs ${bytes}`,
        this.offset - NLA_HDRLEN);
    }
    return this.offset;
  }

  u8() { return this.buffer[this.size(1, 'u8')]; }
  u16() { return u16At(this.buffer, this.size(2, 'u16')); }
  u32() { return u32At(this.buffer, this.size(4, 'u32')); }
  u64() { return host.u64.call(this.buffer, this.size(8, 'u64')); }
  s8() { return this.buffer.readInt8(this.size(1, 's8')); }
  s16() { return host.s16.call(this.buffer, this.size(2, 's16')); }
  s32() { return host.s32.call(this.buffer, this.size(4, 's32')); }
  s64() { return host.s64.call(this.buffer, this.size(8, 's64')); }
  be16() { return this.buffer.readUInt16BE(this.size(2, 'be16')); }
  be32() { return this.buffer.readUInt32BE(this.size(4, 'be32')); }
  // A flag is present or absent; it has no value.
  flag() { this.size(0, 'a flag'); return true; }
  // A view of the value, not a copy.
  bytes() { return this.buffer.subarray(this.offset, this.offset + this.length); }
  // A string ends at its first NUL (the kernel's are NUL-terminated).
  string() {
    const end = this.offset + this.length;
    let stop = this.offset;
    while (stop < end && this.buffer[stop] !== 0) stop++;
    return this.buffer.toString('utf8', this.offset, stop);
  }
  // The attributes inside this one.
  attributes() { return new AttributeDecoder(this.buffer, this.offset, this.offset + this.length); }
}

// One attribute, kept: what the decoder's cursor pointed at.
class Attribute extends AttributeView {
  constructor(buffer, type, flags, offset, length) {
    super();
    this.buffer = buffer;
    this.type = type;
    this.flags = flags;
    this.offset = offset;
    this.length = length;
  }
}

// A cursor over the attributes of buffer[start, end): next() moves to the
// next one and returns false at the end; the accessors read the current one.
// A length that does not fit throws a MalformedError.
class AttributeDecoder extends AttributeView {
  constructor(bytes, start = 0, end = bytes.byteLength) {
    super();
    const buffer = asBuffer(bytes, 'attributes');
    // An offset of another kind reads other bytes ('2' + 1 is '21').
    if (!Number.isInteger(start) || !Number.isInteger(end)) {
      throw new TypeError(`attributes lie between integer offsets, not ${describe(start)} and ${describe(end)}`);
    }
    if (start < 0 || end > buffer.length || start > end) {
      throw new MalformedError(`attributes [${start}, ${end}) lie outside ${buffer.length} bytes`, start);
    }
    this.buffer = buffer;
    this.position = start;
    this.end = end;
    this.type = 0;
    this.flags = 0;
    this.offset = start;
    this.length = 0;
  }

  next() {
    const at = this.position;
    const left = this.end - at;
    if (left <= 0) return false;
    if (left < NLA_HDRLEN) {
      throw new MalformedError(`${left} bytes left, less than an attribute header`, at);
    }
    const length = u16At(this.buffer, at);
    if (length < NLA_HDRLEN) throw new MalformedError(`attribute length ${length} is below 4`, at);
    if (length > left) {
      throw new MalformedError(`attribute length ${length} runs past the end at ${this.end}`, at);
    }
    const type = u16At(this.buffer, at + 2);
    this.type = type & NLA_TYPE_MASK;
    this.flags = type & ~NLA_TYPE_MASK;
    this.offset = at + NLA_HDRLEN;
    this.length = length - NLA_HDRLEN;
    // The last attribute's padding may be missing.
    this.position = Math.min(at + align(length), this.end);
    return true;
  }

  // The current attribute as an object of its own.
  attribute() {
    return new Attribute(this.buffer, this.type, this.flags, this.offset, this.length);
  }

  // Every remaining attribute, in order.
  toArray() {
    const all = [];
    while (this.next()) all.push(this.attribute());
    return all;
  }

  // The first remaining attribute of a type, or undefined.
  find(type) {
    while (this.next()) if (this.type === type) return this.attribute();
    return undefined;
  }
}

// A type is 14 bits with the flags NLA_F_NESTED and NLA_F_NET_BYTEORDER
// above them: an integer of 16 bits, taken as given.
function checkType(type) {
  if (typeof type === 'number' && (type & 0xffff) === type) return;
  const what = 'an attribute type must be an integer in [0, 0xffff] (up to 0x3fff, with NLA_F_NESTED ' +
    `and NLA_F_NET_BYTEORDER above), not ${describe(type)}`;
  throw Number.isInteger(type) ? new RangeError(what) : new TypeError(what);
}

// The range of each integer kind, and the Buffer method that writes it.
const integer = (size, write, min, max) => ({ size, write, min, max });
const U8 = integer(1, P.writeUInt8, 0, 0xff);
const U16 = integer(2, host.w16, 0, 0xffff);
const U32 = integer(4, host.w32, 0, 0xffffffff);
const S8 = integer(1, P.writeInt8, -0x80, 0x7f);
const S16 = integer(2, host.ws16, -0x8000, 0x7fff);
const S32 = integer(4, host.ws32, -0x80000000, 0x7fffffff);
const BE16 = integer(2, P.writeUInt16BE, 0, 0xffff);
const BE32 = integer(4, P.writeUInt32BE, 0, 0xffffffff);
const U64 = integer(8, host.w64, 0n, 2n ** 64n - 1n);
const S64 = integer(8, host.ws64, -(2n ** 63n), 2n ** 63n - 1n);

function outOfRange(type, value, kind) {
  return new RangeError(`attribute ${type & NLA_TYPE_MASK}: ${describe(value)} is outside [${kind.min}, ${kind.max}]`);
}

// The BigInt a 64-bit attribute writes: a BigInt, or a Number that is an
// integer exactly (a safe one); a string is not a number here.
function toBigInt(type, value, kind) {
  let big;
  if (typeof value === 'bigint') big = value;
  else if (Number.isSafeInteger(value)) big = BigInt(value);
  else if (Number.isInteger(value)) {
    throw new RangeError(`attribute ${type & NLA_TYPE_MASK}: ${describe(value)} is past a Number's exact ` +
      'integers: give a BigInt');
  } else {
    throw new TypeError(`attribute ${type & NLA_TYPE_MASK} needs a BigInt or an integer Number, not ${describe(value)}`);
  }
  if (big < kind.min || big > kind.max) throw outOfRange(type, value, kind);
  return big;
}

// Appends attributes to one growing buffer. nest() opens a nested attribute,
// runs `fill` to add its contents and then writes its length; if `fill`
// throws, the nest is taken out again and the error goes on. Every value is
// checked before anything of its attribute is written: a refused one leaves
// the encoder as it was.
class AttributeEncoder {
  constructor(size = 256) {
    this.buffer = Buffer.allocUnsafe(size);
    this.length = 0;
    // Offsets of the nests written, for mapping an error offset to a path.
    this.nests = [];
  }

  reserve(bytes) {
    const needed = this.length + bytes;
    if (needed <= this.buffer.length) return;
    let size = Math.max(this.buffer.length, 64);
    while (size < needed) size *= 2;
    const bigger = Buffer.allocUnsafe(size);
    this.buffer.copy(bigger, 0, 0, this.length);
    this.buffer = bigger;
  }

  // Takes out everything from `length` on, and the nests opened since.
  rewind(length, nests) {
    this.length = length;
    this.nests.length = nests;
  }

  // Writes an attribute header (the type, checked by the caller, with
  // `flags` set) and room for `valueLength` bytes, padding zeroed; returns
  // where the value goes.
  put(type, valueLength, flags = 0) {
    const length = NLA_HDRLEN + valueLength;
    if (length > MAX_ATTRIBUTE_LENGTH) {
      throw new RangeError(`attribute ${type & NLA_TYPE_MASK} is ${length} bytes, more than ${MAX_ATTRIBUTE_LENGTH}`);
    }
    const total = align(length);
    this.reserve(total);
    const at = this.length;
    this.buffer.fill(0, at + length, at + total);
    host.w16.call(this.buffer, length, at);
    host.w16.call(this.buffer, type | flags, at + 2);
    this.length += total;
    return at + NLA_HDRLEN;
  }

  // Raw bytes, such as a family's fixed header, padded to 4 bytes.
  raw(value) {
    const bytes = asBuffer(value, 'raw bytes');
    const total = align(bytes.length);
    this.reserve(total);
    this.buffer.set(bytes, this.length);
    this.buffer.fill(0, this.length + bytes.length, this.length + total);
    this.length += total;
    return this;
  }

  // An integer of 32 bits or less: a Number within the kind's range (the
  // Buffer methods would write undefined, null and NaN as 0, and 1.5 as 1).
  int(type, kind, value, flags) {
    checkType(type);
    if (!Number.isInteger(value)) {
      throw new TypeError(`attribute ${type & NLA_TYPE_MASK} needs an integer Number, not ${describe(value)}`);
    }
    if (value < kind.min || value > kind.max) throw outOfRange(type, value, kind);
    // put() may move the encoder to a bigger buffer.
    const at = this.put(type, kind.size, flags);
    kind.write.call(this.buffer, value, at);
    return this;
  }

  big(type, kind, value) {
    checkType(type);
    const big = toBigInt(type, value, kind);
    const at = this.put(type, kind.size);
    kind.write.call(this.buffer, big, at);
    return this;
  }

  attr(type, value) {
    checkType(type);
    const bytes = asBuffer(value, `attribute ${type & NLA_TYPE_MASK}`);
    const at = this.put(type, bytes.length);
    this.buffer.set(bytes, at);
    return this;
  }

  flag(type) {
    checkType(type);
    this.put(type, 0);
    return this;
  }

  u8(type, value) { return this.int(type, U8, value); }
  u16(type, value) { return this.int(type, U16, value); }
  u32(type, value) { return this.int(type, U32, value); }
  u64(type, value) { return this.big(type, U64, value); }
  s8(type, value) { return this.int(type, S8, value); }
  s16(type, value) { return this.int(type, S16, value); }
  s32(type, value) { return this.int(type, S32, value); }
  s64(type, value) { return this.big(type, S64, value); }
  be16(type, value) { return this.int(type, BE16, value, NLA_F_NET_BYTEORDER); }
  be32(type, value) { return this.int(type, BE32, value, NLA_F_NET_BYTEORDER); }
  // A NUL-terminated string.
  string(type, value) {
    checkType(type);
    if (typeof value !== 'string') {
      throw new TypeError(`attribute ${type & NLA_TYPE_MASK} needs a string, not ${describe(value)}`);
    }
    // The kernel would read the string only up to the NUL.
    if (value.includes('\0')) {
      throw new TypeError(`attribute ${type & NLA_TYPE_MASK}: a string with a NUL inside, ${describe(value)}`);
    }
    // UTF-8 has no bytes for half a surrogate pair: it would go out as U+FFFD.
    if (!value.isWellFormed()) {
      throw new TypeError(`attribute ${type & NLA_TYPE_MASK}: a string with a lone surrogate, ${describe(value)}`);
    }
    const bytes = Buffer.byteLength(value);
    const at = this.put(type, bytes + 1);
    this.buffer.write(value, at, bytes, 'utf8');
    this.buffer[at + bytes] = 0;
    return this;
  }

  nest(type, fill, flags = NLA_F_NESTED) {
    checkType(type);
    if (typeof flags !== 'number' || (flags & FLAG_BITS) !== flags) {
      const what = `nest ${type}: its flags are NLA_F_NESTED and NLA_F_NET_BYTEORDER, not ${describe(flags)}`;
      throw Number.isInteger(flags) ? new RangeError(what) : new TypeError(what);
    }
    if (typeof fill !== 'function') throw new TypeError(`nest ${type} needs a function to fill it, not ${describe(fill)}`);
    const start = this.length;
    const nests = this.nests.length;
    this.put(type, 0, flags);
    this.nests.push(start);
    try {
      fill(this);
    } catch (err) {
      this.rewind(start, nests);
      throw err;
    }
    const length = this.length - start;
    if (length > MAX_ATTRIBUTE_LENGTH) {
      this.rewind(start, nests);
      throw new RangeError(`nest ${type} is ${length} bytes, more than ${MAX_ATTRIBUTE_LENGTH}`);
    }
    host.w16.call(this.buffer, length, start);
    return this;
  }

  // The bytes written so far (a view of the encoder's buffer).
  finish() { return this.buffer.subarray(0, this.length); }
}

// Attributes as one Buffer: encodeAttributes((a) => a.u32(1, 5).string(2, 'x')).
function encodeAttributes(fill) {
  const encoder = new AttributeEncoder();
  fill(encoder);
  return encoder.finish();
}

module.exports = {
  NLA_HDRLEN, NLA_F_NESTED, NLA_F_NET_BYTEORDER, NLA_TYPE_MASK, align, host, u16At, u32At, asBuffer,
  describe, defineOwn, MalformedError, Attribute, AttributeDecoder, AttributeEncoder, encodeAttributes,
};
