'use strict';
// sendBatch(): many datagrams to one address with one callback, which gets
// the error that stopped the batch, if any, and how many were written.
const test = require('node:test');
const assert = require('node:assert/strict');
const { AsyncLocalStorage } = require('node:async_hooks');
const { errno } = require('node:os').constants;
const { unusedPort, sleep, startPeer } = require('./helpers');
const { openReceiver, openSender } = require('./fixtures/send-sockets');

const INVALID_BATCH = 'Invalid data -- must be an Array of Buffers';
const INVALID_CALLBACK = 'Invalid callback -- must be a function';

function sendBatch(sock, port, datagrams) {
  return new Promise((resolve) => {
    sock.sendBatch(port, 0, datagrams, function (err, sent) {
      resolve({ err, sent, self: this, args: arguments.length });
    });
  });
}

function assertBatchError(err, code) {
  assert.ok(err instanceof Error, `expected an Error, got ${err}`);
  assert.equal(err.code, code);
  assert.equal(err.errno, errno[code]);
  assert.equal(err.syscall, 'sendmmsg');
}

async function receiveAll(receiver, count) {
  const got = [];
  for (let i = 0; i < count; i++) got.push((await receiver.next()).data);
  return got;
}

test('each Buffer is a datagram of its own, in order; one callback, later, with the count', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  t.after(() => { receiver.close(); sender.close(); });
  const datagrams = [Buffer.from('one'), new Uint16Array([0x6f74, 0x776f]), Buffer.alloc(5000, 7),
    new DataView(Buffer.from('xthreex').buffer, 1, 5)];
  const expected = datagrams.map((d) => Buffer.from(d.buffer, d.byteOffset, d.byteLength));

  // Sends and batches keep their order, and every callback its context.
  const store = new AsyncLocalStorage();
  const order = [];
  let returned = false;
  const done = Promise.all([
    store.run('batch', () => new Promise((resolve) => sender.sendBatch(receiver.port, 0, datagrams, (err, sent) => {
      assert.ok(returned, 'called back inside the call');
      order.push(['batch', err, sent, store.getStore()]);
      resolve();
    }))),
    store.run('send', () => new Promise((resolve) => sender.send(receiver.port, 0, Buffer.from('after'), (...args) => {
      order.push(['send', ...args, store.getStore()]);
      resolve();
    }))),
    store.run('empty', () => new Promise((resolve) => sender.sendBatch(receiver.port, 0, [], (err, sent) => {
      order.push(['empty', err, sent, store.getStore()]);
      resolve();
    }))),
  ]);
  returned = true;
  await done;
  assert.deepEqual(order, [['batch', undefined, 4, 'batch'], ['send', undefined, 'send'], ['empty', undefined, 0, 'empty']]);
  assert.deepEqual(await receiveAll(receiver, 5), [...expected, Buffer.from('after')]);

  const result = await sendBatch(sender, receiver.port, [Buffer.from('x')]);
  assert.equal(result.self, sender);
  assert.equal(result.args, 2);
});

test('a datagram the kernel refuses ends the batch: the error and the count before it', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  t.after(() => { receiver.close(); sender.close(); });
  // Past the send buffer the kernel refuses a datagram whole.
  const tooLarge = Buffer.alloc(sender.getSendBufferSize() + 1);
  const cases = [
    ['at the start', [tooLarge, Buffer.from('b')], 0, 'EMSGSIZE'],
    ['in the middle', [Buffer.from('a'), Buffer.from('b'), tooLarge, Buffer.from('c')], 2, 'EMSGSIZE'],
    ['at the end', [Buffer.from('a'), tooLarge], 1, 'EMSGSIZE'],
    ['empty datagram', [Buffer.from('a'), Buffer.alloc(0)], 1, 'ENODATA'],
  ];
  for (const [name, datagrams, sent, code] of cases) {
    const result = await sendBatch(sender, receiver.port, datagrams);
    assertBatchError(result.err, code);
    assert.equal(result.sent, sent, name);
    assert.deepEqual(await receiveAll(receiver, sent), datagrams.slice(0, sent), name);
  }
  const nobody = await sendBatch(sender, await unusedPort(), [Buffer.from('a')]);
  assertBatchError(nobody.err, 'ECONNREFUSED');
  assert.equal(nobody.sent, 0);
  // The socket goes on, and nothing after a refused datagram was written.
  const marker = Buffer.from('marker');
  assert.deepEqual(await sendBatch(sender, receiver.port, [marker]), { err: undefined, sent: 1, self: sender, args: 2 });
  assert.deepEqual((await receiver.next()).data, marker);
  assert.equal(receiver.pending.length, 0);
});

test('arguments are checked before anything is queued', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  t.after(() => { receiver.close(); sender.close(); });
  const noop = () => {};
  // The host's own error for an element it does not take as a buffer.
  const badElement = (err) => err instanceof Error && err.message !== INVALID_BATCH;
  for (const [data, callback, error] of [
    [Buffer.from('a'), noop, { name: 'TypeError', message: INVALID_BATCH }],
    ['a', noop, { name: 'TypeError', message: INVALID_BATCH }],
    [[Buffer.from('a'), 'b'], noop, badElement],
    [[Buffer.from('a'), [Buffer.from('b')]], noop, badElement],
    [Array.from({ length: 1025 }, () => Buffer.from('a')), noop, { name: 'RangeError' }],
    [[Buffer.from('a')], undefined, { name: 'TypeError', message: INVALID_CALLBACK }],
  ]) {
    assert.throws(() => sender.sendBatch(receiver.port, 0, data, callback), error);
  }
  const all = Array.from({ length: 1024 }, (_, i) => Buffer.from(String(i)));
  assert.equal((await sendBatch(sender, receiver.port, all.slice(0, 100))).sent, 100);
  const got = await receiveAll(receiver, 100);
  assert.deepEqual(got, all.slice(0, 100));
  await sleep(20);
  assert.equal(receiver.pending.length, 0, 'a refused call sent something');
  sender.sendBatch(receiver.port, 0, [Buffer.from('never')], () => assert.fail('called back after close()'));
  sender.close();
  await sleep(20);
});

test('a batch behind a full peer waits, writes what its Buffers hold then, and goes on where it stopped', { timeout: 60e3 }, async (t) => {
  const count = 12;
  // The peer reads the 8 datagrams before the detached one.
  const peer = await startPeer(8);
  const sender = openSender();
  t.after(() => { sender.close(); peer.kill(); });
  const datagrams = Array.from({ length: count }, (_, i) => Buffer.alloc(3000, i));
  let result;
  sender.sendBatch(peer.port, 0, datagrams, (err, sent) => { result = { err, sent }; });
  await sleep(300);
  assert.equal(result, undefined, 'the peer was never full');
  // Changed and detached while the batch waits: written as they are now.
  datagrams[3].fill(0xee);
  structuredClone(datagrams[8].buffer, { transfer: [datagrams[8].buffer] });
  peer.release();
  const received = await peer.received;
  while (result === undefined) await sleep(10);
  assertBatchError(result.err, 'ENODATA');
  assert.equal(result.sent, 8);
  assert.deepEqual(received.map((d) => d.data),
    Array.from({ length: 8 }, (_, i) => Buffer.alloc(3000, i === 3 ? 0xee : i)));
});

test('a batch that the peer takes in parts retries soon after each part, as sends do after each write', { timeout: 60e3 }, async (t) => {
  // Each retry finds room for a few datagrams only: at the longest wait
  // between retries these would take several seconds.
  const count = 300;
  const peer = await startPeer(count);
  const sender = openSender();
  t.after(() => { sender.close(); peer.kill(); });
  const datagrams = Array.from({ length: count }, (_, i) => Buffer.alloc(3000, i));
  const done = sendBatch(sender, peer.port, datagrams);
  // Long enough for the wait between retries to grow to its longest.
  await sleep(300);
  peer.release();
  const received = await peer.received;
  assert.deepEqual(await done, { err: undefined, sent: count, self: sender, args: 2 });
  assert.equal(received.length, count);
  const last = received[received.length - 1].ms;
  assert.ok(last < 1000, `the last datagram came ${last} ms after the peer began reading`);
});
