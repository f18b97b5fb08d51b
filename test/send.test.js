'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const asyncHooks = require('node:async_hooks');
const { errno } = require('node:os').constants;
const { unusedPort, sleep, sendAsync, typedArrayClasses, needsRoot } = require('./helpers');
const { openReceiver, openSender } = require('./fixtures/send-sockets');

const INVALID_DATA = 'Invalid data -- must be Buffer or Array of Buffers';
const INVALID_CALLBACK = 'Invalid callback -- must be a function';
const SEND_FAILED = 'Error when sending Netlink message';

function assertSendError(err, code) {
  assert.ok(err instanceof Error, `expected an Error, got ${err}`);
  assert.equal(err.code, code);
  assert.equal(err.errno, errno[code]);
  assert.equal(err.syscall, 'sendmsg');
  assert.ok(err.message.startsWith(SEND_FAILED), err.message);
}

// The bytes a view shows.
const bytes = (view) => Buffer.from(view.buffer, view.byteOffset, view.byteLength);

// A datagram that marks the end of what a test sent: anything that arrives
// before it was sent by mistake.
async function assertNextIsMarker(sender, receiver) {
  const marker = Buffer.from(`marker ${Math.random()}`);
  assert.equal(await sendAsync(sender, receiver.port, 0, marker), undefined);
  const { data } = await receiver.next();
  assert.deepEqual(data, marker);
}

test('payloads arrive byte for byte', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  t.after(() => { receiver.close(); sender.close(); });
  const a = Buffer.from('first part|');
  const b = Buffer.from([0, 1, 2, 0xfe, 0xff]);
  const c = Buffer.from('|last part');
  const backing = Buffer.alloc(300, 0x2a);
  backing.write('inside', 40);
  const large = Buffer.alloc(60000);
  for (let i = 0; i < large.length; i++) large[i] = (i * 7919) & 0xff;
  const pattern = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  // A view of every element type at a byte offset, each after a Buffer.
  const everyType = typedArrayClasses().flatMap((View, i) => {
    const memory = new ArrayBuffer(24);
    new Uint8Array(memory).set(pattern.subarray(i * 8, i * 8 + 24));
    return [Buffer.from([i]), new View(memory, 8, 16 / View.BYTES_PER_ELEMENT)];
  });
  const growing = new ArrayBuffer(8, { maxByteLength: 64 });
  const tracking = [new Uint8Array(growing, 4), new Float64Array(growing, 8), new DataView(growing, 2)];
  growing.resize(40);
  new Uint8Array(growing).set(pattern.subarray(100, 140));

  for (const [name, data, expected] of [
    ['one Buffer', a, a],
    ['a Buffer that views part of larger memory', backing.subarray(37, 241), backing.subarray(37, 241)],
    ['a large Buffer', large, large],
    ['an Array gathered in index order', [a, b, c], Buffer.concat([a, b, c])],
    ['an Array with empty and repeated elements', [b, Buffer.alloc(0), a, b], Buffer.concat([b, a, b])],
    ['an Array of one Buffer', [c], c],
    ['a DataView', new DataView(backing.buffer, backing.byteOffset + 40, 6), Buffer.from('inside')],
    ['a typed array of wider elements', new Uint16Array([0x0201, 0x0403]), Buffer.from([1, 2, 3, 4])],
    ['an Array of a DataView, a typed array and a Buffer',
      [new DataView(a.buffer, a.byteOffset, a.length), new Uint32Array([0x04030201]), c],
      Buffer.concat([a, Buffer.from([1, 2, 3, 4]), c])],
    ['an Array of views of every element type at byte offsets', everyType, Buffer.concat(everyType.map(bytes))],
    ['an Array of length-tracking views of a grown resizable ArrayBuffer', tracking, Buffer.concat(tracking.map(bytes))],
    ['an Array of 1024 Buffers, the most one datagram takes',
      Array.from({ length: 1024 }, (_, i) => Buffer.from([i & 0xff])),
      Buffer.from(Array.from({ length: 1024 }, (_, i) => i & 0xff))],
  ]) {
    await t.test(name, async () => {
      assert.equal(await sendAsync(sender, receiver.port, 0, data), undefined);
      const got = await receiver.next();
      assert.deepEqual(got.data, expected);
      assert.deepEqual(got.addr, { port: sender.address().port, groups: 0 });
    });
  }
});

test('a zero-length payload is refused by the kernel with ENODATA', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  t.after(() => { receiver.close(); sender.close(); });
  for (const [name, data] of [
    ['an empty Array', []],
    ['an empty Buffer', Buffer.alloc(0)],
    ['an Array of empty Buffers', [Buffer.alloc(0), Buffer.alloc(0)]],
  ]) {
    await t.test(name, async () => {
      assertSendError(await sendAsync(sender, receiver.port, 0, data), 'ENODATA');
      await assertNextIsMarker(sender, receiver);
    });
  }
});

test('a send the kernel refuses completes with the errno Error and the socket goes on', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN'), timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const member = openReceiver();
  member.sock.addMembership(10);
  const sender = openSender();
  t.after(() => { receiver.close(); member.close(); sender.close(); });

  await t.test('to a port id nobody holds: ECONNREFUSED', async () => {
    // Bound first, so that its own autobind cannot take the freed port id.
    sender.bind(0, 0);
    assertSendError(await sendAsync(sender, unusedPort(), 0, Buffer.from('lost')), 'ECONNREFUSED');
    await assertNextIsMarker(sender, receiver);
  });

  // The kernel delivers to the group, then fails the unicast to port 0.
  await t.test('to group 10 with port 0: delivered to the member, still ECONNREFUSED', async () => {
    const payload = Buffer.from('to the group');
    assertSendError(await sendAsync(sender, 0, 1 << 9, payload), 'ECONNREFUSED');
    const got = await member.next();
    assert.deepEqual(got.data, payload);
    assert.deepEqual(got.addr, { port: sender.address().port, groups: 1 << 9 });
    await assertNextIsMarker(sender, receiver);
  });

  await t.test('larger than the send buffer: EMSGSIZE', async () => {
    const small = openSender();
    t.after(() => small.close());
    small.setSendBufferSize(4096);
    const size = small.getSendBufferSize() + 1;
    assertSendError(await sendAsync(small, receiver.port, 0, Buffer.alloc(size)), 'EMSGSIZE');
    await assertNextIsMarker(small, receiver);
  });
});

test('arguments are checked in order and a rejected call queues nothing', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  const closed = openSender();
  closed.close();
  t.after(() => { receiver.close(); sender.close(); });
  const buf = Buffer.from('must not be sent');
  const called = [];
  const cb = (...args) => called.push(args);
  const port = receiver.port;

  const conversion = { name: 'TypeError' };
  const isClosed = { name: 'Error', message: 'Netlink socket is closed' };
  const invalidData = { name: 'TypeError', message: INVALID_DATA };
  const invalidCallback = { name: 'TypeError', message: INVALID_CALLBACK };
  const tooMany = { name: 'RangeError', message: 'Invalid data -- an Array of at most 1024 Buffers' };
  // Checked by length, before any element is read.
  const huge = new Array(5e6);
  Object.defineProperty(huge, 0, { get() { throw new Error('an element was read'); } });
  // The host's own error for an element it does not take as a buffer.
  const badElement = (err) => err instanceof Error && err.message !== INVALID_DATA;

  for (const [name, args, whenOpen, whenClosed] of [
    ['no arguments', [], conversion, conversion],
    ['a port id given as a string', ['1', 0, buf, cb], conversion, conversion],
    ['a missing group mask', [port], conversion, conversion],
    ['a group mask given as a string', [port, '0', buf, cb], conversion, conversion],
    ['a string payload', [port, 0, 'text', cb], invalidData, isClosed],
    ['a null payload', [port, 0, null, cb], invalidData, isClosed],
    ['an undefined payload', [port, 0, undefined, cb], invalidData, isClosed],
    ['a number payload', [port, 0, 42, cb], invalidData, isClosed],
    ['a plain object payload', [port, 0, { length: 1 }, cb], invalidData, isClosed],
    ['an Array with a string element', [port, 0, [buf, 'x'], cb], badElement, isClosed],
    ['an Array with a null element', [port, 0, [buf, null], cb], badElement, isClosed],
    ['an Array with a plain object element', [port, 0, [buf, {}], cb], badElement, isClosed],
    ['an Array of 1025 Buffers', [port, 0, Array.from({ length: 1025 }, () => buf), cb], tooMany, isClosed],
    ['a sparse Array of five million', [port, 0, huge, cb], tooMany, isClosed],
    ['no callback', [port, 0, buf], invalidCallback, isClosed],
    ['a string callback', [port, 0, buf, 'cb'], invalidCallback, isClosed],
    ['an object callback', [port, 0, [buf], {}], invalidCallback, isClosed],
    ['bad data and no callback', [port, 0, 'text'], invalidData, isClosed],
    // Elements are read last, once the request is made.
    ['a bad element and no callback', [port, 0, [buf, 'x']], invalidCallback, isClosed],
  ]) {
    await t.test(name, () => {
      assert.throws(() => sender.send(...args), whenOpen);
      assert.throws(() => closed.send(...args), whenClosed);
    });
  }

  await t.test('nothing was queued', async () => {
    await assertNextIsMarker(sender, receiver);
    await sleep(20);
    assert.deepEqual(called, []);
    assert.deepEqual(receiver.pending, []);
  });
});

test('callbacks come later, once each, with one argument, in call order', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  t.after(() => { receiver.close(); sender.close(); });
  const refused = unusedPort();
  // Successes and failures mixed, so that some callbacks are due while
  // later requests still wait.
  const plan = ['ok', 'refused', 'ok', 'ok', 'refused', 'ok', 'ok'];
  const calls = [];
  let inSend = false;
  const all = new Promise((resolve) => {
    plan.forEach((kind, i) => {
      inSend = true;
      sender.send(kind === 'ok' ? receiver.port : refused, 0, Buffer.from(`datagram ${i}`), function (...args) {
        calls.push({ i, args, self: this, inSend });
        if (calls.length === plan.length) resolve();
      });
      inSend = false;
    });
  });
  assert.equal(calls.length, 0, 'a callback ran before the event loop did');
  await all;
  await sleep(50);

  assert.deepEqual(calls.map((c) => c.i), plan.map((_, i) => i));
  for (const { i, args, self, inSend: synchronous } of calls) {
    assert.equal(synchronous, false);
    assert.equal(self, sender);
    assert.equal(args.length, 1);
    if (plan[i] === 'ok') assert.equal(args[0], undefined);
    else assertSendError(args[0], 'ECONNREFUSED');
  }
  const arrived = [];
  for (const kind of plan) if (kind === 'ok') arrived.push((await receiver.next()).data.toString());
  assert.deepEqual(arrived, plan.flatMap((kind, i) => (kind === 'ok' ? [`datagram ${i}`] : [])));
});

test('every send runs its callback in its own async context', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  t.after(() => { receiver.close(); sender.close(); });
  const inits = [];
  const destroyed = new Set();
  const hook = asyncHooks.createHook({
    init(id, type, triggerId, resource) {
      if (type === 'netlink::NativeNetlinkSend') inits.push({ id, resource });
    },
    destroy(id) { destroyed.add(id); },
  }).enable();
  t.after(() => hook.disable());

  const contexts = await Promise.all([0, 1, 2].map((i) => new Promise((resolve) => {
    sender.send(receiver.port, 0, Buffer.from([i]), () => resolve(asyncHooks.executionAsyncId()));
  })));
  assert.equal(inits.length, 3);
  // A resource of its own per send, which names the socket.
  for (const { resource } of inits) assert.equal(resource.socket, sender);
  assert.equal(new Set(inits.map((init) => init.resource)).size, 3);
  assert.deepEqual(contexts, inits.map((init) => init.id));
  // Each context ends with its request.
  for (let i = 0; i < 200 && !contexts.every((id) => destroyed.has(id)); i++) await sleep(10);
  assert.ok(contexts.every((id) => destroyed.has(id)), 'a send context was never destroyed');
});
