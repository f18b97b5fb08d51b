'use strict';
// Netlink messages: a 16-byte header (length including the header, type,
// flags, sequence number, port id) and a payload, aligned to 4 bytes. One
// datagram may carry several messages; decoding returns views into it.

const {
  NLA_HDRLEN, align, host, u16At, u32At, asBuffer, describe, MalformedError, AttributeDecoder, AttributeEncoder,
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
    // align('4') is 40, and a negative skip would read the header itself.
    if (!Number.isInteger(skip)) throw new TypeError(`a fixed header's size is an integer, not ${describe(skip)}`);
    if (skip < 0) throw new RangeError(`a fixed header's size is at least 0, not ${skip}`);
    const start = this.offset + NLMSG_HDRLEN + align(skip);
    const end = this.offset + this.length;
    if (start > end) {
      throw new MalformedError(`a payload of ${this.length - NLMSG_HDRLEN} bytes is shorter than its ` +
        `${skip}-byte header`, this.offset);
    }
    return new AttributeDecoder(this.buffer, start, end);
  }

  // The same message in memory of its own, to keep past the datagram, with
  // every field it has (its group, and whatever else was set on it).
  copy() {
    const kept = Object.assign(Object.create(Object.getPrototypeOf(this)), this);
    kept.buffer = Buffer.from(this.buffer.subarray(this.offset, this.offset + this.length));
    kept.offset = 0;
    return kept;
  }
}

// Every message of a datagram, in order, as views. Malformed framing throws
// a MalformedError naming the offset: nothing after a bad length can be
// trusted.
function parse(bytes) {
  return parseDatagram(asBuffer(bytes));
}

// The same for a Buffer, as the client receives it.
function parseDatagram(datagram) {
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
    throw new TypeError(`the message's ${name} must be an integer, not ${describe(value)}`);
  }
  if (value < 0 || value > max) throw new RangeError(`the message's ${name} ${value} is outside [0, ${max}]`);
}

// Builds one datagram of one or more messages. message() writes a header
// whose length is filled in once `fill` has added the payload: bytes (any
// view or ArrayBuffer: the length is theirs, the padding after it is not
// counted), or a function that adds raw bytes and attributes to this
// encoder (counted with their padding, as the kernel counts its own).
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
    let length;
    try {
      if (typeof fill === 'function') {
        fill(this);
        length = this.length - start;
      } else if (fill !== undefined) {
        const bytes = asBuffer(fill, 'a payload');
        this.raw(bytes);
        length = NLMSG_HDRLEN + bytes.length;
      } else {
        length = NLMSG_HDRLEN;
      }
    } catch (err) {
      this.rewind(start, record.nests);
      this.messages.pop();
      throw err;
    } finally {
      this.current = undefined;
    }
    const b = this.buffer;
    host.w32.call(b, length, start);
    host.w16.call(b, type, start + 4);
    host.w16.call(b, flags, start + 6);
    host.w32.call(b, seq, start + 8);
    host.w32.call(b, port, start + 12);
    return this;
  }

  // Where the message's attributes begin is where the first one written
  // went, once it is written.
  put(type, valueLength, flags) {
    const at = super.put(type, valueLength, flags);
    const record = this.current;
    if (record !== undefined && record.attributesAt < 0) record.attributesAt = at - NLA_HDRLEN - record.offset;
    return at;
  }

  // Attributes taken out take where they began with them.
  rewind(length, nests) {
    super.rewind(length, nests);
    const record = this.current;
    if (record !== undefined && record.attributesAt >= 0 && record.offset + record.attributesAt >= length) {
      record.attributesAt = -1;
    }
  }
}

// One message as a Buffer.
function encodeMessage(header, fill) {
  return new MessageEncoder().message(header, fill).finish();
}

module.exports = { NLMSG_HDRLEN, Message, parse, parseDatagram, MessageEncoder, encodeMessage };
