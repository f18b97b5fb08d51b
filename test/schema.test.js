'use strict';
// The schema engine on a small family of its own: every type both ways,
// what the data does not know kept by number, bad input refused by key path.

const test = require('node:test');
const assert = require('node:assert/strict');
const { compile } = require('../schema');
const { MessageEncoder, parse } = require('../protocol');

const family = compile({
  name: 'sample',
  definitions: [
    { name: 'colour', type: 'enum', entries: ['none', 'red', 'dark-green'] },
    { name: 'bits', type: 'flags', entries: ['up', 'lower-up', { name: 'far', value: 20 }] },
    {
      name: 'hdr',
      type: 'struct',
      members: [
        { name: 'family', type: 'u8' }, { name: 'pad', type: 'pad', len: 1 }, { name: 'port', type: 'u16', 'byte-order': 'big-endian' },
        { name: 'index', type: 's32' }, { name: 'flags', type: 'u8', enum: 'bits' }, { name: 'pad2', type: 'pad', len: 3 },
      ],
    },
    { name: 'pair', type: 'struct', members: [{ name: 'low', type: 'u32' }, { name: 'high', type: 'u64' }] },
  ],
  'attribute-sets': [
    {
      name: 'top',
      attributes: [
        { name: 'name', type: 'string' },
        { name: 'small', type: 'u8' },
        { name: 'neg', type: 's16' },
        { name: 'big', type: 'u64' },
        { name: 'var', type: 'uint' },
        { name: 'port', type: 'u16', 'byte-order': 'big-endian' },
        { name: 'on', type: 'flag' },
        { name: 'addr', type: 'binary', 'display-hint': 'ipv4-or-v6' },
        { name: 'mac', type: 'binary', 'display-hint': 'mac' },
        { name: 'colour', type: 'u32', enum: 'colour' },
        { name: 'flags', type: 'u32', enum: 'bits' },
        { name: 'pair', type: 'binary', struct: 'pair' },
        { name: 'tags', type: 'string', 'multi-attr': true },
        { name: 'inner', type: 'nest', 'nested-attributes': 'inner' },
        { name: 'kind', type: 'string' },
        { name: 'data', type: 'sub-message', 'sub-message': 'by-kind', selector: 'kind' },
        { name: 'list', type: 'indexed-array', 'sub-type': 'nest', 'nested-attributes': 'inner' },
        { name: 'words', type: 'binary', 'sub-type': 'u32' },
        { name: 'mask', type: 'bitfield32', enum: 'bits' },
        { name: 'raw', type: 'binary' },
        { name: 'v4', type: 'u32', 'byte-order': 'big-endian', 'display-hint': 'ipv4', value: 40 },
      ],
    },
    { name: 'inner', attributes: [{ name: 'id', type: 'u32' }, { name: 'label', type: 'string' }] },
    { name: 'boxed', attributes: [{ name: 'child', type: 'nest', 'nested-attributes': 'top', 'fixed-header': 'hdr' }] },
  ],
  'sub-messages': [{ name: 'by-kind', formats: [{ value: 'box', 'attribute-set': 'boxed' }, { value: 'empty' }] }],
  operations: { 'fixed-header': 'hdr', list: [{ name: 'thing', 'attribute-set': 'top', do: { request: { value: 100 } } }] },
});

// One message of type 100 with `object` as its payload, decoded back.
function roundTrip(object) {
  const { header, attributes } = family.encode(100, object);
  const bytes = new MessageEncoder().message({ type: 100 }, (e) => { e.raw(header); e.raw(attributes); }).finish();
  const [message] = parse(bytes);
  return { decoded: family.decode(message), message };
}

test('every type goes out and comes back as it was given', () => {
  const object = {
    family: 7, port: 8080, index: -3, flags: ['up', 'far'],
    name: 'eth0', small: 255, neg: -2, big: 2n ** 60n, var: 2 ** 40, on: true, addr: 'fe80::1',
    mac: '02:00:5e:10:00:01', colour: 'darkGreen', pair: { low: 1, high: 2 ** 53 - 1 }, tags: ['a', 'b'],
    inner: { id: 5, label: 'x' }, kind: 'box',
    data: { child: { family: 2, port: 1, index: 9, flags: [], name: 'peer', addr: '10.1.2.3' } },
    list: [{ id: 1 }, { id: 2, label: 'two' }], words: [1, 2, 0xffffffff],
    mask: { value: ['up'], selector: ['up', 'lowerUp'] }, raw: Buffer.from([1, 2, 3]), v4: '192.0.2.1',
  };
  // The struct's `port` and the attribute share a key: the attribute wins.
  const { decoded } = roundTrip(object);
  assert.deepEqual(decoded, object);
});

test('a BigInt is taken wherever a Number is, within its range', () => {
  // flags is the header's u8 too, which takes what fits of it.
  const object = { small: 255n, colour: 2n, flags: 256n, index: -3n, mask: { value: 1n, selector: 3n }, words: [1n] };
  const numbers = { small: 255, colour: 2, flags: 256, index: -3, mask: { value: 1, selector: 3 }, words: [1] };
  assert.deepEqual(roundTrip(object).decoded, roundTrip(numbers).decoded);
});

test('what the data does not know is kept by number, never thrown', () => {
  const bytes = new MessageEncoder().message({ type: 100 }, (e) => {
    e.raw(Buffer.alloc(12));
    e.u32(10, 9); // an enum value without a name
    e.u32(11, (1 << 5) | 1); // a flag bit without a name
    e.u32(300, 77); // an attribute type without a name
    e.u16(2, 1); // the wrong size for its type (u8)
    e.string(15, 'other'); // a kind without a format: its data stays bytes
    e.nest(16, (n) => n.u32(1, 4));
  }).finish();
  const decoded = family.decode(parse(bytes)[0]);
  assert.equal(decoded.colour, 9);
  assert.deepEqual(decoded.flags, ['up', 32]);
  assert.deepEqual(decoded[300], Buffer.from([77, 0, 0, 0]));
  assert.deepEqual(decoded[2], Buffer.from([1, 0]));
  assert.equal(decoded.small, undefined);
  assert.deepEqual(decoded.data, Buffer.from([8, 0, 1, 0, 4, 0, 0, 0]));
  // Kept this way, it goes back out as it came.
  const again = roundTrip(decoded).decoded;
  assert.deepEqual(again, decoded);
});

test('an attribute the data does not know is kept each time it repeats, and goes back out so', () => {
  const bytes = new MessageEncoder().message({ type: 100 }, (e) => {
    e.raw(Buffer.alloc(12));
    e.u32(300, 1);
    e.u16(2, 7); // the wrong size for a u8: kept by number as well
    e.u32(300, 2);
    e.u32(300, 3);
    e.string(13, 'known');
    e.string(13, 'repeats');
  }).finish();
  const decoded = family.decode(parse(bytes)[0]);
  assert.deepEqual(decoded[300], [Buffer.from([1, 0, 0, 0]), Buffer.from([2, 0, 0, 0]), Buffer.from([3, 0, 0, 0])]);
  assert.deepEqual(decoded[2], Buffer.from([7, 0]));
  assert.deepEqual(decoded.tags, ['known', 'repeats']);
  assert.deepEqual(roundTrip(decoded).decoded, decoded);
});

test('a struct longer or shorter than the table reads what fits', () => {
  for (const [length, expected] of [[4, { low: 1 }], [16, { low: 1, high: 2 }], [20, { low: 1, high: 2 }]]) {
    const value = Buffer.alloc(length);
    value.writeUInt32LE(1, 0);
    if (length >= 12) value.writeBigUInt64LE(2n, 4);
    const bytes = new MessageEncoder().message({ type: 100 }, (e) => { e.raw(Buffer.alloc(12)); e.attr(12, value); }).finish();
    assert.deepEqual(family.decode(parse(bytes)[0]).pair, expected, `${length} bytes`);
  }
});

test('a sub-message is read by its selector wherever the selector stands', () => {
  const bytes = new MessageEncoder().message({ type: 100 }, (e) => {
    e.raw(Buffer.alloc(12));
    e.nest(16, (n) => { n.nest(1, (c) => { c.raw(Buffer.alloc(12)); c.string(1, 'x'); }); });
    e.string(15, 'box');
  }).finish();
  assert.equal(family.decode(parse(bytes)[0]).data.child.name, 'x');
});

test('bad input is refused by its key path, and nothing is encoded', () => {
  const cases = [
    [{ small: 256 }, RangeError, /^small: 256 is outside \[0, 255\]/],
    [{ small: '1' }, TypeError, /^small: needs an integer/],
    [{ colour: 'blue' }, RangeError, /^colour: 'blue' is not one of 'none', 'red', 'darkGreen'/],
    [{ flags: 'up' }, TypeError, /^flags: a flag set is an Array/],
    [{ addr: '10.0.0.256' }, TypeError, /^addr: '10.0.0.256' is not an IP address/],
    [{ mac: 'zz' }, TypeError, /^mac: 'zz' is not a link-layer address/],
    [{ tags: 'a' }, TypeError, /^tags: repeats: give an Array/],
    [{ inner: { id: -1 } }, RangeError, /^inner.id: -1 is outside/],
    [{ inner: { nope: 1 } }, TypeError, /^inner.nope: is not an attribute of inner/],
    [{ kind: 'box', data: { child: { name: 5 } } }, TypeError, /^data.child.name: needs a string/],
    [{ data: { child: {} } }, TypeError, /^data: needs kind beside it/],
    [{ list: [{ id: 1 }, { id: 'x' }] }, TypeError, /^list.1.id: needs an integer/],
    [{ pair: { low: 1, middle: 2 } }, TypeError, /^pair.middle: is not a field of pair/],
    [{ big: 2 ** 60 }, TypeError, /^big: needs an integer \(a Number or a BigInt\)/],
    [{ index: 2 ** 31 }, RangeError, /^index: 2147483648 is outside/],
    [{ name: 'a\0b' }, TypeError, /^name: 'a\\x00b' has a NUL/],
    [{ whatever: 1 }, TypeError, /^whatever: is not an attribute of top or a field of hdr/],
    // No attribute holds more than 65535 bytes, a nest's included.
    [{ name: 'x'.repeat(65532) }, RangeError, /^name: 65537 bytes are more than an attribute holds \(65535\)/],
    [{ raw: Buffer.alloc(65532) }, RangeError, /^raw: 65536 bytes are more/],
    [{ words: new Array(20000).fill(1) }, RangeError, /^words: 80004 bytes are more/],
    [{ tags: ['a', 'b'.repeat(70000)] }, RangeError, /^tags\.1: 70005 bytes are more/],
    [{ inner: { label: 'x'.repeat(40000), id: 1 }, list: [{ label: 'y'.repeat(40000) }, { label: 'z'.repeat(40000) }] },
      RangeError, /^list: \d+ bytes are more/],
    [{ 300: Buffer.alloc(70000) }, RangeError, /^300: 70004 bytes are more/],
    // A flag set's entries are names or single bits, not any number.
    [{ flags: ['up', 0.5] }, RangeError, /^flags\.1: 0\.5 is not a flag bit/],
    [{ flags: [NaN] }, RangeError, /^flags\.0: NaN is not a flag bit/],
    [{ flags: [2 ** 32] }, RangeError, /^flags: 4294967296 is outside \[0, 4294967295\]/],
    [{ mask: { value: [-1] } }, RangeError, /^mask\.value\.0: -1 is not a flag bit/],
    // A hole in an Array is refused where it is, not skipped or sent as zeros.
    /* eslint-disable no-sparse-arrays */
    [{ tags: ['a', , 'b'] }, TypeError, /^tags\.1: needs a string, not undefined/],
    [{ list: [{ id: 1 }, , { id: 2 }] }, TypeError, /^list\.1: needs an object/],
    [{ words: [1, , 3] }, TypeError, /^words\.1: needs an integer/],
    [{ 300: [Buffer.alloc(1), , Buffer.alloc(1)] }, TypeError, /^300\.1: needs a Buffer/],
    /* eslint-enable no-sparse-arrays */
    // A BigInt out of a Number kind's range is out of range, not of the wrong type.
    [{ small: 256n }, RangeError, /^small: 256n is outside \[0, 255\]/],
    [{ colour: 2n ** 32n }, RangeError, /^colour: 4294967296n is outside/],
    [{ mask: { value: 2 ** 40 } }, RangeError, /^mask\.value: 1099511627776 is outside/],
    [{ mask: { selector: 1.5 } }, TypeError, /^mask\.selector: needs an integer/],
    // Addresses are text, not whatever turns into it.
    [{ v4: ['192.0.2.1'] }, TypeError, /^v4: \[ '192\.0\.2\.1' \] is not an IPv4 address/],
    [{ addr: { toString: () => '10.0.0.1' } }, TypeError, /^addr: .* is not an IP address/],
  ];
  for (const [object, Kind, message] of cases) {
    assert.throws(() => family.encode(100, object), (err) => err instanceof Kind && message.test(err.message),
      JSON.stringify(object, (k, v) => (typeof v === 'bigint' ? String(v) : v)).slice(0, 200));
  }
});

test('an offset into a request is named through nests, fixed headers and sub-messages', () => {
  const { message } = roundTrip({ name: 'a', kind: 'box', data: { child: { index: 1, name: 'deep' } } });
  const request = { buffer: message.buffer, offset: 0, length: message.length };
  const decoder = (at) => family.locate(request, at);
  // Find the offset of the child's name: the last string 'deep' in the message.
  const at = message.buffer.indexOf('deep') - 4;
  assert.deepEqual(decoder(at), { path: [16, 1, 1], names: ['data', 'child', 'name'] });
  assert.deepEqual(decoder(16 + 4), { header: 'index' });
  assert.deepEqual(decoder(16 + 12), { path: [1], names: ['name'] });
  assert.equal(decoder(message.length + 4), undefined);
});

test('64-bit values at the edges of exact Numbers come back as they went', () => {
  const wide = compile({
    name: 'wide',
    'attribute-sets': [{ name: 'a', attributes: [{ name: 's', type: 's64' }, { name: 'u', type: 'u64' }, { name: 'v', type: 'sint' }] }],
    operations: { list: [{ name: 'x', 'attribute-set': 'a', do: { request: { value: 1 } } }] },
  });
  const edges = [-(2n ** 63n), -(2n ** 53n) - 1n, -(2n ** 53n), -(2n ** 53n) + 1n, -1n, 0n, 2n ** 53n - 1n, 2n ** 53n, 2n ** 63n - 1n];
  for (const big of edges) {
    const { attributes } = wide.encode(1, { s: big, v: big, u: big < 0n ? -big : big });
    const decoded = wide.decodeAs(1, attributes, 0, attributes.length);
    const again = wide.encode(1, decoded).attributes;
    assert.deepEqual(again, attributes, String(big));
    assert.equal(BigInt(decoded.s), big, String(big));
    // A Number only while it is exact: a safe integer.
    assert.equal(typeof decoded.s === 'number', Number.isSafeInteger(Number(big)), String(big));
  }
});
