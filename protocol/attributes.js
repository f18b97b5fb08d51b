'use strict';
// Netlink attributes (TLVs): a 4-byte header (length including the header,
// then the type whose top two bits are flags), the value, and padding to 4
// bytes. Decoding walks a buffer with a cursor and hands out views; encoding
// appends to one growing buffer and fills in a nest's length when it closes.
// Netlink speaks the host's byte order.

const os = require('node:os');

const NLA_HDRLEN = 4;
const NLA_F_NESTED = 0x8000;
const NLA_F_NET_BYTEORDER = 0x4000;
const NLA_TYPE_MASK = 0x3fff;
const MAX_ATTRIBUTE_LENGTH = 0xffff;

const align = (length) => (length + 3) & ~3;

// The Error of every malformed input: it names the offset of the fault.
class MalformedError extends Error {
  constructor(what, offset) {
    super(`malformed netlink data at offset ${offset}: ${what}`);
    this.name = 'MalformedError';
    this.code = 'ERR_NETLINK_MALFORMED';
    this.offset = offset;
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
  throw new TypeError(`${what} must be a Buffer, a TypedArray, a DataView or an ArrayBuffer, not ${typeof bytes}`);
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

// Appends attributes to one growing buffer. nest() opens a nested attribute,
// runs `fill` to add its contents and then writes its length; if `fill`
// throws, the nest is taken out again and the error goes on.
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
    let size = this.buffer.length * 2;
    while (size < needed) size *= 2;
    const bigger = Buffer.allocUnsafe(size);
    this.buffer.copy(bigger, 0, 0, this.length);
    this.buffer = bigger;
  }

  // Writes an attribute header and room for `valueLength` bytes, padding
  // zeroed; returns where the value goes.
  put(type, valueLength) {
    const length = NLA_HDRLEN + valueLength;
    if (length > MAX_ATTRIBUTE_LENGTH) {
      throw new RangeError(`attribute ${type & NLA_TYPE_MASK} is ${length} bytes, more than ${MAX_ATTRIBUTE_LENGTH}`);
    }
    const total = align(length);
    this.reserve(total);
    const at = this.length;
    this.buffer.fill(0, at + length, at + total);
    host.w16.call(this.buffer, length, at);
    host.w16.call(this.buffer, type, at + 2);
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

  // Writes a value of `size` bytes with a Buffer method; a value the method
  // refuses (out of range) takes its attribute out again.
  value(type, size, write, value) {
    // The Buffer methods write undefined, null and NaN as 0, and 1.5 as 1.
    if (typeof value !== 'bigint' && !Number.isInteger(value)) {
      throw new TypeError(`attribute ${type & NLA_TYPE_MASK} needs an integer, not ${typeof value === 'number' ? value : typeof value}`);
    }
    const at = this.put(type, size);
    try {
      write.call(this.buffer, value, at);
    } catch (err) {
      this.length = at - NLA_HDRLEN;
      throw err;
    }
    return this;
  }

  attr(type, value) {
    const bytes = asBuffer(value, `attribute ${type & NLA_TYPE_MASK}`);
    const at = this.put(type, bytes.length);
    this.buffer.set(bytes, at);
    return this;
  }

  flag(type) { this.put(type, 0); return this; }
  u8(type, value) { return this.value(type, 1, P.writeUInt8, value); }
  u16(type, value) { return this.value(type, 2, host.w16, value); }
  u32(type, value) { return this.value(type, 4, host.w32, value); }
  u64(type, value) { return this.value(type, 8, host.w64, BigInt(value)); }
  s8(type, value) { return this.value(type, 1, P.writeInt8, value); }
  s16(type, value) { return this.value(type, 2, host.ws16, value); }
  s32(type, value) { return this.value(type, 4, host.ws32, value); }
  s64(type, value) { return this.value(type, 8, host.ws64, BigInt(value)); }
  be16(type, value) { return this.value(type | NLA_F_NET_BYTEORDER, 2, P.writeUInt16BE, value); }
  be32(type, value) { return this.value(type | NLA_F_NET_BYTEORDER, 4, P.writeUInt32BE, value); }
  // A NUL-terminated string.
  string(type, value) {
    // The kernel would read the string only up to the NUL.
    if (typeof value === 'string' && value.includes('\0')) {
      throw new TypeError(`attribute ${type & NLA_TYPE_MASK}: a string with a NUL inside`);
    }
    const bytes = Buffer.byteLength(value);
    const at = this.put(type, bytes + 1);
    this.buffer.write(value, at, bytes, 'utf8');
    this.buffer[at + bytes] = 0;
    return this;
  }

  nest(type, fill, flags = NLA_F_NESTED) {
    const start = this.length;
    const nests = this.nests.length;
    this.put(type | flags, 0);
    this.nests.push(start);
    try {
      fill(this);
    } catch (err) {
      this.length = start;
      this.nests.length = nests;
      throw err;
    }
    const length = this.length - start;
    if (length > MAX_ATTRIBUTE_LENGTH) {
      this.length = start;
      this.nests.length = nests;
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
  MalformedError, Attribute, AttributeDecoder, AttributeEncoder, encodeAttributes,
};
