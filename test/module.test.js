'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const { addon, NativeNetlink, NETLINK_USERSOCK, noop, bound, startPeer } = require('./helpers');
const { descriptors, netlinkDescriptors } = require('./fixtures/foundation-procfs');

const METHODS = [
  'bind', 'send', 'sendBatch', 'close', 'ref', 'unref', 'address', 'addMembership',
  'dropMembership', 'getRecvBufferSize', 'setRecvBufferSize',
  'getSendBufferSize', 'setSendBufferSize', 'setOption', 'getOption',
  'attachFilter', 'detachFilter',
];

test('the module exports the class and nothing else', () => {
  assert.deepEqual(Reflect.ownKeys(addon), ['NativeNetlink']);
  assert.equal(addon.NativeNetlink, NativeNetlink);
  assert.equal(typeof NativeNetlink, 'function');
  assert.equal(NativeNetlink.name, 'NativeNetlink');
  // No static members: only what a plain sloppy-mode function has on this
  // Node (V8 gives own `arguments` and `caller` on some lines, not on others).
  assert.deepEqual(Reflect.ownKeys(NativeNetlink).sort(), Reflect.ownKeys(Function()).sort());
});

test('the methods are read-only, hidden and on the prototype only', () => {
  'use strict';
  const proto = NativeNetlink.prototype;
  assert.deepEqual(Reflect.ownKeys(proto), [...METHODS, 'constructor']);
  assert.deepEqual(Object.keys(proto), []);
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual({ ...d, value: undefined },
      { value: undefined, writable: false, enumerable: false, configurable: false }, name);
  }

  const s = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  try {
    assert.equal(Object.getPrototypeOf(s), proto);
    assert.ok(s instanceof NativeNetlink);
    for (const name of METHODS) assert.equal(Object.hasOwn(s, name), false, name);
    const original = proto.send;
    // The inherited property is read-only, so neither can be replaced.
    assert.throws(() => { proto.send = noop; }, TypeError);
    assert.throws(() => { s.send = noop; }, TypeError);
    assert.throws(() => { delete proto.send; }, TypeError);
    assert.equal(proto.send, original);
    assert.equal(s.send, original);
    s.bind(0, 0);
    assert.equal(typeof s.address().port, 'number');
  } finally {
    s.close();
  }
});

test('calling the class without new throws and opens nothing', () => {
  const before = descriptors();
  for (const call of [
    () => NativeNetlink(NETLINK_USERSOCK, 0, noop, noop),
    () => NativeNetlink.call({}, NETLINK_USERSOCK, 0, noop, noop),
    () => NativeNetlink.apply(Object.create(NativeNetlink.prototype), [NETLINK_USERSOCK, 0, noop, noop]),
  ]) {
    assert.throws(call, { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  }
  assert.deepEqual(descriptors(), before);
});

test('a subclass constructs a working socket', async () => {
  class Echo extends NativeNetlink {
    constructor(read) {
      super(NETLINK_USERSOCK, 0, read, noop);
      this.extra = 1;
    }
    port() { return this.address().port; }
  }
  const got = await new Promise((resolve, reject) => {
    const a = new Echo(function (buf) {
      resolve({ self: this, buf: String(buf) });
    });
    a.bind(0, 0);
    const b = new NativeNetlink(NETLINK_USERSOCK, 0, noop, reject);
    b.send(a.port(), 0, Buffer.from('sub'), (err) => { b.close(); if (err) reject(err); });
  });
  assert.ok(got.self instanceof Echo);
  assert.equal(got.buf, 'sub');
  got.self.close();
});

test('methods refuse a receiver that is not an instance', () => {
  const s = bound();
  const port = s.address().port;
  class Other { constructor() { this.x = 1; } }
  const receivers = [
    ['a plain object', {}],
    ['an object inheriting the prototype', Object.create(NativeNetlink.prototype)],
    ['an object of another class', new Other()],
    ['a function', noop],
    ['undefined', undefined],
    ['a number', 2],
  ];
  try {
    for (const [what, receiver] of receivers) {
      for (const name of METHODS) {
        assert.throws(() => NativeNetlink.prototype[name].call(receiver, 0, 0, Buffer.from('x'), noop),
          { name: 'TypeError', message: 'Illegal invocation' }, `${name} on ${what}`);
      }
    }
    // The real instance is untouched by all of that.
    assert.equal(s.address().port, port);
  } finally {
    s.close();
  }
});

const WORKER = path.join(__dirname, 'fixtures', 'foundation-worker.js');

function startWorker(workerData) {
  const worker = new Worker(WORKER, { workerData });
  const exited = once(worker, 'exit').then(([code]) => code);
  const first = once(worker, 'message').then(([message]) => message);
  return { worker, exited, first };
}

// One datagram to `port`; resolves with the reply to it.
function ask(port, text) {
  return new Promise((resolve, reject) => {
    const s = bound((buf) => { s.close(); resolve(String(buf)); }, reject);
    s.send(port, 0, Buffer.from(text), (err) => { if (err) reject(err); });
  });
}

test('workers load the module at once, each with its own class', async () => {
  const before = netlinkDescriptors().size;
  const workers = [1, 2, 3, 4].map((id) => startWorker({ mode: 'echo', id }));
  const ready = await Promise.all(workers.map((w) => w.first));
  for (const r of ready) {
    assert.equal(r.fresh, true);
    assert.deepEqual(r.methods, [...METHODS, 'constructor']);
  }
  assert.equal(NativeNetlink.tag, undefined);
  assert.equal(new Set(ready.map((r) => r.port)).size, 4);

  // Every worker's loop serves its socket, at the same time as the others.
  const replies = await Promise.all(ready.map((r, i) => ask(r.port, `to ${i + 1}`)));
  assert.deepEqual(replies, ['to 1:1:1', 'to 2:2:2', 'to 3:3:3', 'to 4:4:4']);

  for (const w of workers) w.worker.postMessage('stop');
  assert.deepEqual(await Promise.all(workers.map((w) => w.exited)), [0, 0, 0, 0]);
  assert.equal(netlinkDescriptors().size, before);
});

test('a worker that ends with open sockets releases them', async (t) => {
  const peer = await startPeer();
  t.after(peer.stop);
  // [how it ends, its exit code]
  const cases = [
    ['terminate', 1],
    ['exit', 0],
    ['drain', 0],
  ];
  for (const [end, expected] of cases) {
    await t.test(end, async () => {
      const netlink = netlinkDescriptors().size;
      const total = descriptors().size;
      const w = startWorker({ mode: 'hold', peer: peer.port, end });
      assert.deepEqual(await w.first, { ready: true });
      if (end === 'terminate') await w.worker.terminate();
      assert.equal(await w.exited, expected);
      assert.equal(netlinkDescriptors().size, netlink);
      assert.equal(descriptors().size, total);
    });
  }

  await t.test('several terminated at once, then one more loads again', async () => {
    const total = descriptors().size;
    const workers = [1, 2, 3].map(() => startWorker({ mode: 'hold', peer: peer.port }));
    await Promise.all(workers.map((w) => w.first));
    await Promise.all(workers.map((w) => w.worker.terminate()));
    assert.equal(descriptors().size, total);

    const again = startWorker({ mode: 'echo', id: 5 });
    const { port, fresh } = await again.first;
    assert.equal(fresh, true);
    assert.equal(await ask(port, 'again'), 'again:5:5');
    again.worker.postMessage('stop');
    assert.equal(await again.exited, 0);
    assert.equal(descriptors().size, total);
  });
});
