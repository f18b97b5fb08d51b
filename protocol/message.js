'use strict';
// Netlink messages: a 16-byte header (length including the header, type,
// flags, sequence number, port id) and a payload, aligned to 4 bytes. One
// datagram may carry several messages; decoding returns views into it.

const {
  align, host, u16At, u32At, asBuffer, MalformedError, AttributeDecoder, AttributeEncoder,
} = require('./attributes');

const NLMSG_HDRLEN = 16;

// One message of a datagram. `buffer` is the whole datagram and the message
// is buffer[offset, offset + length); the payload is a view made on demand.
class Message {
  constructor(buffer, offset, length) {
    this.buffer = buffer;
    this.offset = offset;
    this.length = length;
    this.type = u16At(buffer, offset + 4);
    this.flags = u16At(buffer, offset + 6);
    this.seq = u32At(buffer, offset + 8);
    this.port = u32At(buffer, offset + 12);
    // The multicast group a notification came through (0: unicast).
    this.group = 0;
  }

  // Where the payload begins in `buffer`, for reading a fixed header in place.
  get payloadOffset() { return this.offset + NLMSG_HDRLEN; }
  get payloadLength() { return this.length - NLMSG_HDRLEN; }
  get payload() { return this.buffer.subarray(this.offset + NLMSG_HDRLEN, this.offset + this.length); }

  // The attributes after a fixed header of `skip` bytes (rounded up to 4).
  attributes(skip = 0) {
    const start = this.offset + NLMSG_HDRLEN + align(skip);
    const end = this.offset + this.length;
    if (start > end) {
      throw new MalformedError(`a payload of ${this.length - NLMSG_HDRLEN} bytes is shorter than its ` +
        `${skip}-byte header`, this.offset);
    }
    return new AttributeDecoder(this.buffer, start, end);
  }

  // The same message in memory of its own, to keep past the datagram.
  copy() {
    return new Message(Buffer.from(this.buffer.subarray(this.offset, this.offset + this.length)), 0, this.length);
  }
}

// Every message of a datagram, in order, as views. Malformed framing throws
// a MalformedError naming the offset: nothing after a bad length can be
// trusted.
function parse(bytes) {
  const datagram = asBuffer(bytes);
  const messages = [];
  const size = datagram.length;
  let offset = 0;
  while (offset < size) {
    const left = size - offset;
    if (left < NLMSG_HDRLEN) {
      throw new MalformedError(`${left} bytes left, less than a message header`, offset);
    }
    const length = u32At(datagram, offset);
    if (length < NLMSG_HDRLEN) throw new MalformedError(`message length ${length} is below 16`, offset);
    if (length > left) {
      throw new MalformedError(`message length ${length} runs past the datagram's end at ${size}`, offset);
    }
    messages.push(new Message(datagram, offset, length));
    offset += align(length);
  }
  return messages;
}

function field(name, value, max) {
  if (!Number.isInteger(value)) {
    throw new TypeError(`the message's ${name} must be an integer, not ${typeof value === 'number' ? value : typeof value}`);
  }
  if (value < 0 || value > max) throw new RangeError(`the message's ${name} ${value} is outside [0, ${max}]`);
}

// Builds one datagram of one or more messages. message() writes a header
// whose length is filled in once `fill` has added the payload: a Buffer, or
// a function that adds raw bytes and attributes to this encoder.
class MessageEncoder extends AttributeEncoder {
  constructor(size) {
    super(size);
    // Each message's offset, and where its attributes begin (-1: none).
    this.messages = [];
  }

  message({ type, flags = 0, seq = 0, port = 0 }, fill) {
    // Checked before anything is written: a refused header leaves no half
    // message behind (and a missing type would go out as NLMSG_NOOP).
    field('type', type, 0xffff);
    field('flags', flags, 0xffff);
    field('seq', seq, 0xffffffff);
    field('port', port, 0xffffffff);
    const start = this.length;
    this.reserve(NLMSG_HDRLEN);
    this.length += NLMSG_HDRLEN;
    const record = { offset: start, attributesAt: -1, nests: this.nests.length };
    this.messages.push(record);
    this.current = record;
    try {
      if (typeof fill === 'function') fill(this);
      else if (fill !== undefined) this.raw(fill);
    } catch (err) {
      this.length = start;
      this.messages.pop();
      this.nests.length = record.nests;
      throw err;
    } finally {
      this.current = undefined;
    }
    const b = this.buffer;
    // A Buffer payload's length is its own; attributes count their padding.
    const length = Buffer.isBuffer(fill) ? NLMSG_HDRLEN + fill.length : this.length - start;
    host.w32.call(b, length, start);
    host.w16.call(b, type, start + 4);
    host.w16.call(b, flags, start + 6);
    host.w32.call(b, seq, start + 8);
    host.w32.call(b, port, start + 12);
    return this;
  }

  put(type, valueLength) {
    if (this.current && this.current.attributesAt < 0) this.current.attributesAt = this.length - this.current.offset;
    return super.put(type, valueLength);
  }
}

// One message as a Buffer.
function encodeMessage(header, fill) {
  return new MessageEncoder().message(header, fill).finish();
}

module.exports = { NLMSG_HDRLEN, Message, parse, MessageEncoder, encodeMessage };
