'use strict';
// Messages, attributes and acknowledgements: encoding and decoding them back,
// malformed input, and a seeded fuzzer of the decoder over random bytes and
// mutated replies of the kernel.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { NativeNetlink, noop, needsRoot } = require('./helpers');
const { protocol, C, netns: namespace, scriptedPeer, ack } = require('./protocol-helpers');

const {
  MessageEncoder, AttributeEncoder, parse, encodeMessage, encodeAttributes, AttributeDecoder, MalformedError,
  decodeError, decodeDone, attributePath, Client, genl,
} = protocol;

test('messages batched into one datagram decode to views of it with every typed value', () => {
  const family = Buffer.from([7, 0, 0, 0, 1, 2, 3, 4]);
  const encoder = new MessageEncoder(16);
  encoder.message({ type: 30, flags: C.NLM_F_REQUEST | C.NLM_F_ACK, seq: 0xfffffffe, port: 77 }, (m) => {
    m.raw(family);
    m.u8(1, 0xff).u16(2, 0xffff).u32(3, 0xffffffff).u64(4, 0xffffffffffffffffn);
    m.s8(5, -128).s16(6, -32768).s32(7, -2147483648).s64(8, -(2n ** 63n));
    m.be16(9, 0x1234).be32(10, 0x12345678).string(11, 'héllo').flag(12).attr(13, Buffer.from([9, 8, 7]));
    m.nest(14, (n) => n.nest(1, (nn) => nn.nest(1, (nnn) => nnn.u32(2, 42))).u16(2, 5));
  });
  encoder.message({ type: 31, seq: 2 }, Buffer.from('xyz'));
  const datagram = encoder.finish();
  assert.equal(datagram.length % 4, 0);

  const [first, second, ...rest] = parse(datagram);
  assert.equal(rest.length, 0);
  assert.deepEqual([first.type, first.flags, first.seq, first.port, first.offset],
    [30, C.NLM_F_REQUEST | C.NLM_F_ACK, 0xfffffffe, 77, 0]);
  assert.equal(first.payload.buffer, datagram.buffer, 'the payload is a view');
  assert.deepEqual(first.payload.subarray(0, 8), family);
  assert.deepEqual([second.type, second.seq, second.length, second.payload.toString()], [31, 2, 19, 'xyz']);

  const a = first.attributes(family.length);
  const seen = [];
  while (a.next()) {
    switch (a.type) {
      case 1: seen.push(a.u8()); break;
      case 2: seen.push(a.u16()); break;
      case 3: seen.push(a.u32()); break;
      case 4: seen.push(a.u64()); break;
      case 5: seen.push(a.s8()); break;
      case 6: seen.push(a.s16()); break;
      case 7: seen.push(a.s32()); break;
      case 8: seen.push(a.s64()); break;
      case 9: seen.push([a.be16(), a.netByteOrder]); break;
      case 10: seen.push([a.be32(), a.netByteOrder]); break;
      case 11: seen.push(a.string()); break;
      case 12: seen.push(a.flag()); break;
      case 13: seen.push([...a.bytes()]); break;
      case 14: {
        assert.ok(a.nested);
        const outer = a.attributes().toArray();
        const deepest = outer[0].attributes().find(1).attributes().find(2);
        seen.push([outer.map((x) => x.type), deepest.u32(), outer[1].u16()]);
        break;
      }
      default: assert.fail(`attribute ${a.type}`);
    }
  }
  assert.deepEqual(seen, [0xff, 0xffff, 0xffffffff, 0xffffffffffffffffn, -128, -32768, -2147483648,
    -(2n ** 63n), [0x1234, true], [0x12345678, true], 'héllo', true, [9, 8, 7], [[1, 2], 42, 5]]);
});

test('attributes are aligned to 4 bytes with zeroed padding, and a nest that throws is taken out', () => {
  const bytes = encodeAttributes((a) => a.u8(1, 0xab).string(2, 'ab'));
  assert.deepEqual([...bytes], [5, 0, 1, 0, 0xab, 0, 0, 0, 7, 0, 2, 0, 0x61, 0x62, 0, 0]);

  const encoder = new MessageEncoder();
  encoder.message({ type: 20 }, (m) => {
    m.u32(1, 1);
    assert.throws(() => m.nest(2, (n) => { n.u32(1, 2); throw new Error('no'); }), /no/);
    assert.throws(() => m.u8(3, 256), RangeError);
    assert.throws(() => m.attr(4, Buffer.alloc(0x10000)), /more than 65535/);
  });
  assert.equal(encoder.finish().length, 16 + 8);
  assert.deepEqual(encoder.nests, []);
  assert.equal(encodeMessage({ type: 1 }).length, 16);
});

test('values the encoder would write as other bytes are refused, and any view is written byte for byte', () => {
  const refused = [
    ['u32 of undefined', (a) => a.u32(1, undefined)],
    ['u32 of NaN', (a) => a.u32(1, NaN)],
    ['u16 of null', (a) => a.u16(1, null)],
    ['u32 of 1.5', (a) => a.u32(1, 1.5)],
    ['s32 of a string', (a) => a.s32(1, '7')],
    ['be32 of undefined', (a) => a.be32(1, undefined)],
    ['u8 of true', (a) => a.u8(1, true)],
    ['attr of a string', (a) => a.attr(1, 'hello')],
    ['attr of an Array', (a) => a.attr(1, [1, 2, 300])],
    ['attr of a number', (a) => a.attr(1, 5)],
    ['raw of a string', (a) => a.raw('abc')],
    ['a string with a NUL inside', (a) => a.string(1, 'eth0\0x')],
  ];
  for (const [name, fill] of refused) {
    const encoder = new MessageEncoder();
    encoder.message({ type: 20 }, (m) => {
      assert.throws(() => fill(m), TypeError, name);
    });
    assert.equal(encoder.finish().length, 16, `${name} leaves nothing behind`);
  }

  const words = new Uint16Array([0x1234, 0x5678]);
  const expected = Buffer.from(words.buffer);
  for (const view of [words, new DataView(words.buffer), words.buffer, new Uint8Array(words.buffer)]) {
    const a = encodeAttributes((e) => e.attr(1, view)).subarray(4);
    assert.deepEqual(a, expected, view.constructor.name);
    assert.deepEqual(encodeAttributes((e) => e.raw(view)), expected, view.constructor.name);
  }
});

// A refused call must leave the encoder as it was and usable: it writes
// inside a message after one attribute, into an encoder small enough that a
// write would have grown it, and adds one more attribute afterwards.
function assertRefused(name, call, kind, shown) {
  const encoder = new MessageEncoder(24);
  encoder.message({ type: 20 }, (m) => {
    m.u32(1, 7);
    const before = Buffer.from(m.finish());
    const state = JSON.stringify([m.length, m.nests, m.messages]);
    assert.throws(() => call(m), (err) => {
      assert.ok(err instanceof kind, `${name}: ${err.constructor.name} ${err.message}`);
      assert.ok(err.message.includes(shown), `${name}: "${err.message}" names ${shown}`);
      return true;
    });
    assert.deepEqual(m.finish(), before, `${name} writes nothing`);
    assert.equal(JSON.stringify([m.length, m.nests, m.messages]), state, name);
    m.u32(2, 8);
  });
  const [message, ...rest] = parse(encoder.finish());
  assert.equal(rest.length, 0);
  assert.deepEqual(message.attributes().toArray().map((a) => [a.type, a.u32()]), [[1, 7], [2, 8]], name);
}

test('every encoder method refuses a type it would write as another, and writes nothing', () => {
  // Every method with a value it takes, so that only the type is wrong.
  const methods = {
    u8: (e, type) => e.u8(type, 1), u16: (e, type) => e.u16(type, 1), u32: (e, type) => e.u32(type, 1),
    u64: (e, type) => e.u64(type, 1n), s8: (e, type) => e.s8(type, -1), s16: (e, type) => e.s16(type, -1),
    s32: (e, type) => e.s32(type, -1), s64: (e, type) => e.s64(type, -1n), be16: (e, type) => e.be16(type, 1),
    be32: (e, type) => e.be32(type, 1), string: (e, type) => e.string(type, 'x'), flag: (e, type) => e.flag(type),
    attr: (e, type) => e.attr(type, Buffer.from([1])), nest: (e, type) => e.nest(type, (n) => n.u8(1, 1)),
  };
  // A type is 14 bits and the two flag bits above them: 16 bits in all.
  const types = [
    [undefined, TypeError, 'undefined'], [NaN, TypeError, 'NaN'], [1.5, TypeError, '1.5'], ['3', TypeError, "'3'"],
    [null, TypeError, 'null'], [true, TypeError, 'true'], [3n, TypeError, '3n'], [Infinity, TypeError, 'Infinity'],
    [-1, RangeError, '-1'], [0x10000, RangeError, '65536'], [0x1ffff, RangeError, '131071'],
  ];
  for (const [method, call] of Object.entries(methods)) {
    for (const [type, kind, shown] of types) assertRefused(`${method} of type ${shown}`, (e) => call(e, type), kind, shown);
  }
  // The flag bits are part of what a type may be.
  const flagged = encodeAttributes((e) => {
    e.u8(0x3fff | C.NLA_F_NET_BYTEORDER, 1).be16(0x3fff, 2).nest(7 | C.NLA_F_NESTED, (n) => n.flag(0xffff), 0);
  });
  assert.deepEqual(new AttributeDecoder(flagged).toArray().map((a) => [a.type, a.flags]),
    [[0x3fff, C.NLA_F_NET_BYTEORDER], [0x3fff, C.NLA_F_NET_BYTEORDER], [7, C.NLA_F_NESTED]]);
});

test('every encoder method refuses a value it would write as other bytes, names it, and writes nothing', () => {
  const fill = (n) => n.u8(1, 1);
  const refused = [
    // Integers of 32 bits and less are Numbers, within their kind's range.
    ['u8', (e) => e.u8(1, 256), RangeError, '256'], ['u8', (e) => e.u8(1, -1), RangeError, '-1'],
    ['u8', (e) => e.u8(1, true), TypeError, 'true'], ['u16', (e) => e.u16(1, 0x10000), RangeError, '65536'],
    ['u16', (e) => e.u16(1, [1]), TypeError, '[ 1 ]'], ['u32', (e) => e.u32(1, 2 ** 32), RangeError, '4294967296'],
    ['u32', (e) => e.u32(1, 5n), TypeError, '5n'], ['u32', (e) => e.u32(1, Infinity), TypeError, 'Infinity'],
    ['s8', (e) => e.s8(1, 128), RangeError, '128'], ['s8', (e) => e.s8(1, -129), RangeError, '-129'],
    ['s16', (e) => e.s16(1, 0x8000), RangeError, '32768'], ['s32', (e) => e.s32(1, 2 ** 31), RangeError, '2147483648'],
    ['s32', (e) => e.s32(1, '-1'), TypeError, "'-1'"], ['be16', (e) => e.be16(1, 0x10000), RangeError, '65536'],
    ['be32', (e) => e.be32(1, -1), RangeError, '-1'], ['be32', (e) => e.be32(1, '1'), TypeError, "'1'"],
    // u64 and s64: a BigInt, or a Number that is a safe integer.
    ['u64', (e) => e.u64(1, ''), TypeError, "''"], ['u64', (e) => e.u64(1, '0x10'), TypeError, "'0x10'"],
    ['u64', (e) => e.u64(1, '5'), TypeError, "'5'"], ['u64', (e) => e.u64(1, true), TypeError, 'true'],
    ['u64', (e) => e.u64(1, []), TypeError, '[]'], ['u64', (e) => e.u64(1, 1.5), TypeError, '1.5'],
    ['u64', (e) => e.u64(1, undefined), TypeError, 'undefined'], ['u64', (e) => e.u64(1, -1), RangeError, '-1'],
    ['u64', (e) => e.u64(1, -1n), RangeError, '-1n'], ['u64', (e) => e.u64(1, 2n ** 64n), RangeError, '18446744073709551616n'],
    ['u64', (e) => e.u64(1, 2 ** 53), RangeError, '9007199254740992'],
    ['s64', (e) => e.s64(1, ' -3 '), TypeError, "' -3 '"], ['s64', (e) => e.s64(1, 2n ** 63n), RangeError, '9223372036854775808n'],
    ['s64', (e) => e.s64(1, -(2n ** 63n) - 1n), RangeError, '-9223372036854775809n'],
    ['s64', (e) => e.s64(1, -(2 ** 60)), RangeError, '-1152921504606847000'],
    // Strings: nothing but a string, which UTF-8 can carry, and fits.
    ['string', (e) => e.string(1, Buffer.from('ab')), TypeError, '<Buffer 61 62>'],
    ['string', (e) => e.string(1, 5), TypeError, '5'], ['string', (e) => e.string(1, undefined), TypeError, 'undefined'],
    ['string', (e) => e.string(1, 'a\ud800b'), TypeError, "'a\\ud800b'"],
    ['string', (e) => e.string(1, 'x'.repeat(0xffff)), RangeError, '65540 bytes'],
    // Bytes: a view or an ArrayBuffer.
    ['attr', (e) => e.attr(1, 'ab'), TypeError, "'ab'"], ['attr', (e) => e.attr(1, Buffer.alloc(0xfffc)), RangeError, '65536 bytes'],
    ['raw', (e) => e.raw([1, 2]), TypeError, '[ 1, 2 ]'], ['raw', (e) => e.raw(undefined), TypeError, 'undefined'],
    // A nest: a function to fill it, and only flag bits as its flags.
    ['nest', (e) => e.nest(1, 'no'), TypeError, "'no'"], ['nest', (e) => e.nest(1, fill, '1'), TypeError, "'1'"],
    ['nest', (e) => e.nest(1, fill, 1), RangeError, '1'], ['nest', (e) => e.nest(1, fill, NaN), TypeError, 'NaN'],
    ['nest', (e) => e.nest(1, fill, 0x10000), RangeError, '65536'],
  ];
  for (const [method, call, kind, shown] of refused) assertRefused(`${method} of ${shown}`, call, kind, shown);

  // What the encoder takes at the edges of each kind.
  const accepted = encodeAttributes((e) => e.u64(1, Number.MAX_SAFE_INTEGER).u64(2, 2n ** 64n - 1n)
    .s64(3, -Number.MAX_SAFE_INTEGER).s64(4, 2n ** 63n - 1n).u32(5, -0).s8(6, 127).string(7, '').string(8, '✓ 😀'));
  const a = new AttributeDecoder(accepted);
  const read = ['u64', 'u64', 's64', 's64', 'u32', 's8', 'string', 'string'].map((method) => (a.next(), a[method]()));
  assert.deepEqual(read, [BigInt(Number.MAX_SAFE_INTEGER), 2n ** 64n - 1n, -BigInt(Number.MAX_SAFE_INTEGER),
    2n ** 63n - 1n, 0, 127, '', '✓ 😀']);
});

test('a refused attribute, or a nest taken out, leaves no mark on where the message\'s attributes begin', () => {
  const encoder = new MessageEncoder();
  encoder.message({ type: 20 }, (m) => {
    assert.throws(() => m.attr(1, Buffer.alloc(0x10000)), RangeError);
    assert.throws(() => m.nest(2, () => { throw new Error('no'); }), /no/);
    m.raw(Buffer.alloc(4));
    m.u32(3, 1);
  });
  assert.equal(encoder.messages[0].attributesAt, 20);
});

test('an encoder made with no room grows like any other', () => {
  for (const Encoder of [AttributeEncoder, MessageEncoder]) {
    const encoder = new Encoder(0);
    if (encoder instanceof MessageEncoder) encoder.message({ type: 20 }, (m) => m.u32(1, 5));
    else encoder.u32(1, 5);
    assert.equal(encoder.finish().length, encoder instanceof MessageEncoder ? 24 : 8, Encoder.name);
  }
});

test('a payload, a value and a fixed header of bytes keep their own length whatever kind of bytes they are', () => {
  const five = [1, 2, 3, 4, 5];
  const shared = new SharedArrayBuffer(5);
  new Uint8Array(shared).set(five);
  const kinds = [
    ['Buffer', Buffer.from(five)],
    ['Buffer at an offset', Buffer.from([9, ...five, 9]).subarray(1, 6)],
    ['Uint8Array', new Uint8Array(five)],
    ['Uint8Array at an offset', new Uint8Array([9, ...five, 9]).subarray(1, 6)],
    ['Int8Array', new Int8Array(five)],
    ['DataView at an offset', new DataView(new Uint8Array([9, ...five, 9]).buffer, 1, 5)],
    ['ArrayBuffer', new Uint8Array(five).buffer],
    ['SharedArrayBuffer', shared],
  ];
  for (const [name, bytes] of kinds) {
    // Padding follows the message but is not counted in it.
    const datagram = new MessageEncoder().message({ type: 20 }, bytes).message({ type: 21 }).finish();
    assert.equal(datagram.length, 24 + 16, name);
    const [message, next] = parse(datagram);
    assert.deepEqual([message.length, [...message.payload], next.offset], [21, five, 24], name);
    const value = new AttributeDecoder(encodeAttributes((e) => e.attr(1, bytes))).find(1);
    assert.deepEqual([value.length, [...value.bytes()]], [5, five], name);
    const [withHeader] = parse(encodeMessage({ type: 20 }, (m) => m.raw(bytes).u8(1, 7)));
    assert.deepEqual([...withHeader.payload.subarray(0, 5)], five, name);
    assert.equal(withHeader.attributes(5).find(1).u8(), 7, name);
  }
  // A wider view's length is its bytes', not its elements'.
  const [wide] = parse(encodeMessage({ type: 20 }, new Uint16Array([1, 2, 3])));
  assert.equal(wide.payloadLength, 6);
});

test('a message header the encoder cannot write is refused before anything of it is written', () => {
  const encoder = new MessageEncoder();
  encoder.message({ type: 20 }, (m) => m.u32(1, 5));
  const before = Buffer.from(encoder.finish());
  const refused = [
    { type: undefined }, { type: NaN }, { type: 0x10000 }, { type: 20, flags: -1 }, { type: 20, flags: 0x10000 },
    { type: 20, flags: 1.5 }, { type: 20, seq: 2 ** 32 }, { type: 20, seq: -1 }, { type: 20, port: -1 }, { type: 20, port: '7' },
  ];
  for (const header of refused) {
    assert.throws(() => encoder.message(header, (m) => m.u32(2, 6)), (err) => err instanceof TypeError || err instanceof RangeError,
      JSON.stringify(header));
  }
  assert.deepEqual(encoder.finish(), before);
  assert.equal(encoder.messages.length, 1);
  assert.equal(parse(encoder.finish()).length, 1);
});

test('a datagram given as any view or ArrayBuffer decodes as its Buffer does, and anything else is refused', () => {
  const datagram = encodeMessage({ type: 30, seq: 9 }, (m) => m.string(1, 'lo').u32(2, 7));
  const copy = () => new Uint8Array(datagram).buffer;
  // A non-Buffer view first: its strings came out as lists of numbers.
  const views = [new Uint8Array(copy()), copy(), new DataView(copy()), new Uint16Array(copy())];
  for (const view of views) {
    const [message] = parse(view);
    assert.equal(message.seq, 9, view.constructor.name);
    const a = message.attributes();
    assert.ok(a.next());
    assert.equal(a.string(), 'lo', view.constructor.name);
    assert.ok(a.next());
    assert.equal(a.u32(), 7);
  }
  // A string's characters read as NaN lengths, which never advanced.
  for (const bad of ['a'.repeat(20), Array(20).fill(20), undefined]) assert.throws(() => parse(bad), TypeError);
});

test('a kept message keeps every field it has, its group and any other, in memory of its own', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async (t) => {
  const GROUP = 4;
  const netns = `/run/netns/${namespace(t)}`;
  const client = new Client(C.NETLINK_USERSOCK, { groups: [GROUP], netns });
  const sender = new NativeNetlink(C.NETLINK_USERSOCK, 0, noop, noop, { netns });
  t.after(() => { client.close(); sender.close(); });
  sender.bind(0, 0);
  const events = client.notifications();
  const datagram = new MessageEncoder().message({ type: 150, seq: 1 })
    .message({ type: 151, flags: 2, seq: 3, port: 4 }, (m) => m.u32(1, 5)).finish();
  sender.send(0, 1 << (GROUP - 1), datagram, noop);
  await events.next();
  const { value: notification } = await events.next();
  notification.note = 'seen';
  const kept = notification.copy();
  const fields = (m) => ({ ...m, buffer: undefined, offset: undefined });
  assert.deepEqual(fields(kept), fields(notification));
  assert.deepEqual([kept.group, kept.type, kept.seq, kept.offset, kept.length], [GROUP, 151, 3, 0, 24]);
  assert.ok(kept instanceof protocol.Message);
  notification.buffer.fill(0);
  assert.equal(kept.attributes().find(1).u32(), 5, 'the copy has memory of its own');
});

test('where attributes are read from is an integer within the buffer, never coerced', () => {
  const [message] = parse(encodeMessage({ type: 20 }, (m) => m.raw(Buffer.alloc(4, 0xff)).u32(1, 5)));
  assert.equal(message.attributes(4).find(1).u32(), 5);
  for (const [skip, kind] of [['4', TypeError], [1.5, TypeError], [NaN, TypeError], [-16, RangeError], [-1, RangeError]]) {
    assert.throws(() => message.attributes(skip), kind, String(skip));
  }
  const bytes = encodeAttributes((e) => e.u32(1, 5).u32(2, 6));
  assert.equal(new AttributeDecoder(bytes, 8, 16).find(2).u32(), 6);
  for (const [start, end] of [['8', 16], [8, '16'], [1.5, 16], [NaN, 16], [0, NaN], [null, 16]]) {
    assert.throws(() => new AttributeDecoder(bytes, start, end), TypeError, `${start}, ${end}`);
  }
});

test('a generic netlink header takes a command and version of one byte, and the family header any bytes', async (t) => {
  assert.deepEqual([...genl.header(3, 2)], [3, 2, 0, 0]);
  for (const [cmd, version, kind] of [[256, 1, RangeError], [-1, 1, RangeError], ['3', 1, TypeError],
    [undefined, 1, TypeError], [1.5, 1, TypeError], [3, 256, RangeError], [3, null, TypeError]]) {
    assert.throws(() => genl.header(cmd, version), kind, `${cmd}, ${version}`);
  }
  const seen = [];
  const peer = scriptedPeer((request, reply) => {
    seen.push([...request.payload]);
    reply(ack(request));
  });
  const client = new Client(C.NETLINK_USERSOCK);
  t.after(() => { client.close(); peer.close(); });
  const family = Object.assign(new genl.Family(), { id: 30, version: 1 });
  const bytes = [7, 0, 9, 0];
  for (const header of [Buffer.from(bytes), new Uint8Array(bytes), new DataView(new Uint8Array(bytes).buffer),
    new Uint16Array(new Uint8Array(bytes).buffer), new Uint8Array(bytes).buffer]) {
    await genl.request(client, family, 5, { header }, { port: peer.port });
  }
  assert.deepEqual(seen, Array(5).fill([5, 1, 0, 0, ...bytes]));
});

test('errors are built with own properties, so a frozen Error.prototype does not break them', () => {
  const fixture = path.join(__dirname, 'fixtures', 'frozen-error-prototype.js');
  const out = JSON.parse(execFileSync(process.execPath, [fixture], { encoding: 'utf8' }));
  assert.deepEqual(out, {
    MalformedError: { name: 'MalformedError', code: 'ERR_NETLINK_MALFORMED', offset: 0 },
    NetlinkError: { name: 'NetlinkError', code: 'EINVAL', errno: 22, request: { type: 16, seq: 1, port: 0 } },
    AbortError: { name: 'AbortError', code: 'ABORT_ERR', cause: 'stop' },
    OverrunError: { name: 'OverrunError', code: 'ENOBUFS', errno: 105, dropped: 3 },
    withCode: { name: 'OverrunError', code: 'ENOBUFS', errno: 105 },
    TimeoutError: { name: 'TimeoutError', code: 'ERR_NETLINK_TIMEOUT' },
    ClosedError: { name: 'ClosedError', code: 'ERR_NETLINK_CLOSED' },
    TruncatedError: { name: 'TruncatedError', code: 'ERR_NETLINK_TRUNCATED', size: 40000 },
    DumpInterruptedError: { name: 'DumpInterruptedError', code: 'ERR_NETLINK_DUMP_INTERRUPTED' },
    restacked: { name: 'NetlinkError', code: 'ENOENT', message: 'no family "x"' },
    generic: { code: 'ERR_NETLINK_NO_GROUP' },
  });
});

const header = (length, extra = 0) => {
  const b = Buffer.alloc(16 + extra);
  b.writeUInt32LE(length, 0);
  return b;
};

test('malformed messages throw a MalformedError naming the offset', () => {
  const good = header(20, 4);
  const cases = [
    ['a length below 16', header(15), 0, /length 15 is below 16/],
    ['a length past the end', header(64), 0, /length 64 runs past the datagram's end at 16/],
    ['a datagram shorter than a header', Buffer.alloc(9), 0, /9 bytes left/],
    ['a second message cut short', Buffer.concat([good, Buffer.alloc(6)]), 20, /6 bytes left/],
    ['a second message of length 0', Buffer.concat([good, header(0)]), 20, /length 0 is below 16/],
  ];
  for (const [what, datagram, offset, message] of cases) {
    assert.throws(() => parse(datagram), (err) => {
      assert.ok(err instanceof MalformedError, what);
      assert.equal(err.code, 'ERR_NETLINK_MALFORMED');
      assert.equal(err.offset, offset, what);
      assert.match(err.message, message, what);
      return true;
    });
  }
  assert.deepEqual(parse(Buffer.alloc(0)), []);
  // The last message may lack its padding.
  assert.equal(parse(header(17, 1))[0].length, 17);
});

test('malformed attributes and values of the wrong size throw naming the offset', () => {
  const tlv = (length, type, size = length) => {
    const b = Buffer.alloc(Math.max(size, 4));
    b.writeUInt16LE(length, 0);
    b.writeUInt16LE(type, 2);
    return b;
  };
  const walk = (buffer) => { const a = new AttributeDecoder(buffer); while (a.next()); };
  const cases = [
    ['a length below 4', tlv(3, 1, 4), 0, /length 3 is below 4/],
    ['a length past the end', tlv(12, 1, 8), 0, /length 12 runs past the end at 8/],
    ['two stray bytes after an attribute', Buffer.concat([tlv(4, 1), Buffer.alloc(2)]), 4, /2 bytes left/],
  ];
  for (const [what, buffer, offset, message] of cases) {
    assert.throws(() => walk(buffer), (err) => err instanceof MalformedError && err.offset === offset &&
      message.test(err.message), what);
  }
  const a = new AttributeDecoder(encodeAttributes((e) => e.u16(9, 1)));
  a.next();
  assert.throws(() => a.u32(), /attribute 9 has 2 bytes, u32 needs 4/);
  assert.throws(() => a.flag(), /needs 0/);
  assert.throws(() => parse(header(20, 4))[0].attributes(8), /shorter than its 8-byte header/);
  assert.throws(() => new AttributeDecoder(Buffer.alloc(4), 2, 9), MalformedError);
});

test('an extended acknowledgement decodes in full and its offset maps to the attribute path', () => {
  const encoder = new MessageEncoder().message({ type: 16, flags: 5, seq: 9, port: 3 }, (m) => {
    m.raw(Buffer.alloc(16));
    m.u32(4, 1500);
    m.nest(18, (n) => n.string(1, 'veth').nest(2, (d) => d.u32(7, 1), 0));
  });
  const request = encoder.finish();
  assert.equal(encoder.messages[0].attributesAt, 32);
  const record = { buffer: request, offset: 0, length: request.length, attributesAt: 32, nests: new Set(encoder.nests) };
  // The u32 inside the nest that carries no NLA_F_NESTED flag.
  const deep = request.length - 8;
  const tlvs = encodeAttributes((a) => {
    a.string(C.NLMSGERR_ATTR_MSG, 'Attribute failed policy validation');
    a.u32(C.NLMSGERR_ATTR_OFFS, deep);
    a.attr(C.NLMSGERR_ATTR_COOKIE, Buffer.from([1, 2, 3, 4]));
    a.nest(C.NLMSGERR_ATTR_POLICY, (p) => p.u32(C.NL_POLICY_TYPE_ATTR_TYPE, 4)
      .u64(C.NL_POLICY_TYPE_ATTR_MAX_VALUE_U, 10).u64(C.NL_POLICY_TYPE_ATTR_MASK, 6));
    a.u32(C.NLMSGERR_ATTR_MISS_TYPE, 3);
    a.u32(C.NLMSGERR_ATTR_MISS_NEST, 40);
  });
  const payload = Buffer.concat([Buffer.from([0xea, 0xff, 0xff, 0xff]), request.subarray(0, 16), tlvs]);
  const [message] = parse(encodeMessage({ type: C.NLMSG_ERROR, flags: C.NLM_F_CAPPED | C.NLM_F_ACK_TLVS, seq: 9 },
    payload));
  const { errno, request: echoed, ack } = decodeError(message);
  assert.equal(errno, 22);
  assert.deepEqual(echoed, { length: request.length, type: 16, flags: 5, seq: 9, port: 3 });
  assert.deepEqual(ack, {
    message: 'Attribute failed policy validation', offset: deep, cookie: Buffer.from([1, 2, 3, 4]),
    policy: { type: 'u32', maxValue: 10n, mask: 6n }, missingType: 3, missingNest: 40,
  });
  assert.deepEqual(attributePath(record, deep), { path: [18, 2, 7] });
  assert.deepEqual(attributePath(record, 36), { path: [4] });
  assert.deepEqual(attributePath(record, 44), { path: [18, 1] });
  assert.deepEqual(attributePath(record, 20), { header: 4 });
  assert.equal(attributePath(record, 1000), undefined);

  // Without NLM_F_CAPPED the whole request is echoed before the TLVs.
  const uncapped = Buffer.concat([Buffer.alloc(4), request, tlvs]);
  const [full] = parse(encodeMessage({ type: C.NLMSG_ERROR, flags: C.NLM_F_ACK_TLVS }, uncapped));
  assert.equal(decodeError(full).ack.offset, deep);

  const done = Buffer.concat([Buffer.from([0xea, 0xff, 0xff, 0xff]), tlvs]);
  const [last] = parse(encodeMessage({ type: C.NLMSG_DONE, flags: C.NLM_F_MULTI | C.NLM_F_ACK_TLVS }, done));
  assert.equal(decodeDone(last).errno, 22);
  assert.equal(decodeDone(last).ack.cookie.length, 4);
});

// mulberry32: small, seeded, good enough to spread the cases.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Everything a consumer might do with a datagram: every message, every
// attribute at every depth, acknowledgements.
function decodeAll(datagram) {
  // Any value may or may not hold attributes: try them all.
  const walk = (decoder, depth) => {
    try {
      while (decoder.next()) {
        assert.ok(decoder.offset + decoder.length <= datagram.length);
        decoder.bytes();
        decoder.string();
        if (decoder.length === 4) decoder.u32();
        if (decoder.length >= 4 && depth < 8) walk(decoder.attributes(), depth + 1);
      }
    } catch (err) {
      if (!(err instanceof MalformedError)) throw err;
    }
  };
  for (const message of parse(datagram)) {
    assert.ok(message.offset + message.length <= datagram.length);
    if (message.type === C.NLMSG_ERROR) decodeError(message);
    else if (message.type === C.NLMSG_DONE) decodeDone(message);
    walk(message.attributes(Math.min(message.payloadLength, 4) & ~3), 0);
  }
}

async function kernelReplies() {
  const datagrams = [];
  const capture = async (client, spec) => {
    const original = client.dispatch;
    client.dispatch = function (data, from) {
      datagrams.push(Buffer.from(data));
      return original.call(this, data, from);
    };
    for await (const m of client.dump(spec)) void m;
    client.dispatch = original;
  };
  const route = new Client(C.NETLINK_ROUTE);
  const generic = genl.open();
  try {
    await capture(route, { type: 18, header: Buffer.alloc(16) });
    await capture(route, { type: 26, header: Buffer.alloc(12) });
    await capture(generic, { type: C.GENL_ID_CTRL, header: genl.header(C.CTRL_CMD_GETFAMILY) });
  } finally {
    route.close();
    generic.close();
  }
  return datagrams;
}

test('the decoder survives random and mutated kernel replies with MalformedErrors only', async () => {
  const real = await kernelReplies();
  assert.ok(real.length >= 3);
  for (const datagram of real) decodeAll(datagram);
  const next = random(0x5eed);
  const int = (n) => Math.floor(next() * n);
  let malformed = 0;
  for (let i = 0; i < 6000; i++) {
    let datagram;
    if (i % 4 === 0) {
      datagram = Buffer.alloc(int(96));
      for (let j = 0; j < datagram.length; j++) datagram[j] = int(256);
      // Plausible lengths make the walk go deeper.
      if (datagram.length >= 4) datagram.writeUInt32LE(int(datagram.length + 8), 0);
    } else {
      const source = real[int(real.length)];
      datagram = Buffer.from(source.subarray(0, int(4) === 0 ? int(source.length + 1) : source.length));
      for (let k = int(6) + 1; k > 0 && datagram.length; k--) {
        const at = int(datagram.length);
        datagram[at] = int(3) === 0 ? 0xff : int(256);
      }
    }
    try {
      decodeAll(datagram);
    } catch (err) {
      if (!(err instanceof MalformedError)) throw new Error(`case ${i}: ${err.stack}\n${datagram.toString('hex')}`);
      malformed++;
    }
  }
  assert.ok(malformed > 300, `${malformed} malformed cases`);
});
