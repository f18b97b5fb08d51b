'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const {
  NativeNetlink, NETLINK_ROUTE, NETLINK_USERSOCK, noop, bound, turns,
} = require('./helpers');
const { descriptors, netlinkDescriptors, boundSocket } = require('./fixtures/foundation-procfs');


const numberExpected = { name: 'TypeError', message: 'A number was expected' };
const notReferenceable = { name: 'Error', message: 'Invalid argument' };
const noProtocol = {
  name: 'ErrnoException',
  message: "Couldn't create netlink socket: protocol not supported",
  errno: 93,
  code: 'EPROTONOSUPPORT',
  syscall: 'socket',
};

test('bad constructor arguments throw their error and open nothing', async (t) => {
  const cases = [
    ['no arguments', [], numberExpected],
    ['protocol only', [NETLINK_USERSOCK], numberExpected],
    ['numeric string protocol', ['2', 0, noop, noop], numberExpected],
    ['null protocol', [null, 0, noop, noop], numberExpected],
    ['bigint protocol', [2n, 0, noop, noop], numberExpected],
    ['boxed number protocol', [new Number(2), 0, noop, noop], numberExpected],
    ['numeric string buffer size', [2, '0', noop, noop], numberExpected],
    ['boolean buffer size', [2, false, noop, noop], numberExpected],
    ['no callbacks', [2, 0], notReferenceable],
    ['undefined read callback', [2, 0, undefined, noop], notReferenceable],
    ['null read callback', [2, 0, null, noop], notReferenceable],
    ['number read callback', [2, 0, 1, noop], notReferenceable],
    ['string read callback', [2, 0, 'f', noop], notReferenceable],
    ['boolean read callback', [2, 0, true, noop], notReferenceable],
    ['no error callback', [2, 0, noop], notReferenceable],
    ['number error callback', [2, 0, noop, 0], notReferenceable],
    ['unsupported protocol 31', [31, 0, noop, noop], noProtocol],
    ['unsupported protocol 99', [99, 0, noop, noop], noProtocol],
    ['negative protocol', [-1, 0, noop, noop], noProtocol],
    ['protocol whose low 32 bits are unsupported', [2 ** 32 + 99, 0, noop, noop], noProtocol],
  ];
  const before = descriptors();
  for (const [name, args, expected] of cases) {
    await t.test(name, () => {
      // Repeated, so that a leak of one descriptor per failure stands out.
      for (let i = 0; i < 20; ++i) assert.throws(() => new NativeNetlink(...args), expected);
      assert.deepEqual(descriptors(), before);
    });
  }
});

test('callbacks are taken as any referenceable value, extra arguments ignored', () => {
  const before = descriptors();
  for (const callbacks of [[{}, {}], [[], noop], [noop, Symbol('error')], [new Proxy(noop, {}), noop]]) {
    const s = new NativeNetlink(NETLINK_USERSOCK, 0, ...callbacks, undefined, 'ignored', 42);
    assert.equal(s.readCallback, callbacks[0]);
    assert.equal(s.errorCallback, callbacks[1]);
    s.close();
  }
  assert.deepEqual(descriptors(), before);
});

test('the protocol is converted as a signed 32-bit integer', async (t) => {
  const cases = [
    [NETLINK_ROUTE, NETLINK_ROUTE],
    [NETLINK_USERSOCK, NETLINK_USERSOCK],
    [2.9, NETLINK_USERSOCK],
    [-0, NETLINK_ROUTE],
    [NaN, NETLINK_ROUTE],
    [Infinity, NETLINK_ROUTE],
    [2 ** 32 + 2, NETLINK_USERSOCK],
    [2 ** 32 + 15, 15],
  ];
  for (const [protocol, expected] of cases) {
    await t.test(String(protocol), () => {
      const s = new NativeNetlink(protocol, 0, noop, noop);
      try {
        s.bind(0, 0);
        assert.equal(boundSocket(s.address().port)?.protocol, expected);
      } finally {
        s.close();
      }
    });
  }
});

// Sends one datagram of `length` bytes to a socket built with `size` and
// returns what its read callback got.
function receiveWith(size, length) {
  return new Promise((resolve, reject) => {
    const receiver = bound((buf, addr) => {
      receiver.close();
      resolve({ buf, addr });
    }, reject, size);
    const sender = new NativeNetlink(NETLINK_USERSOCK, 0, noop, reject);
    const payload = Buffer.alloc(length, 0x5a);
    sender.send(receiver.address().port, 0, payload, (err) => {
      sender.close();
      if (err) reject(err);
    });
  });
}

test('the receive buffer size is converted as an unsigned 32-bit integer', async (t) => {
  // [msgBufferSize, the length of the Buffer a 100-byte datagram gives]
  const cases = [
    [0, 100],
    [NaN, 100],
    [Infinity, 100],
    [-Infinity, 100],
    [2 ** 32, 100],
    [-1, 100], // 4294967295: large enough for anything
    [16, 16],
    [16.9, 16],
    [2 ** 32 + 16, 16],
    [100, 100],
    [4096, 100],
  ];
  for (const [size, expected] of cases) {
    await t.test(String(size), async () => {
      const { buf, addr } = await receiveWith(size, 100);
      assert.equal(buf.length, expected);
      assert.ok(buf.every((b) => b === 0x5a));
      if (expected < 100) assert.equal(addr.truncated, 100);
      else assert.equal('truncated' in addr, false);
    });
  }
});

test('readCallback and errorCallback are read-only hidden properties', () => {
  'use strict';
  const read = () => {};
  const error = () => {};
  const s = new NativeNetlink(NETLINK_USERSOCK, 0, read, error);
  try {
    assert.deepEqual(Object.getOwnPropertyNames(s), ['readCallback', 'errorCallback']);
    assert.deepEqual(Object.keys(s), []);
    for (const [name, value] of [['readCallback', read], ['errorCallback', error]]) {
      assert.deepEqual(Object.getOwnPropertyDescriptor(s, name), {
        value, writable: false, enumerable: false, configurable: false,
      });
      assert.throws(() => { s[name] = noop; }, TypeError);
      assert.throws(() => { delete s[name]; }, TypeError);
      assert.throws(() => Object.defineProperty(s, name, { value: noop }), TypeError);
      assert.equal(s[name], value);
    }
  } finally {
    s.close();
  }
  // Closing keeps them: they belong to the object, not to the open socket.
  assert.equal(s.readCallback, read);
  assert.equal(s.errorCallback, error);
});

// The link targets of the descriptors a child process starts with.
function childDescriptors(stdio) {
  const script = 'import os\n' +
    'for fd in sorted(os.listdir("/proc/self/fd")):\n' +
    '    try: print(fd, os.readlink("/proc/self/fd/" + fd))\n' +
    '    except OSError: pass\n';
  const out = execFileSync('python3', ['-c', script], { stdio, encoding: 'utf8' });
  return new Map(out.trim().split('\n').map((line) => {
    const [fd, target] = line.split(' ');
    return [Number(fd), target];
  }));
}

test('the socket descriptor is not inherited by a child process', () => {
  const sockets = [NETLINK_USERSOCK, NETLINK_ROUTE].map((p) => new NativeNetlink(p, 0, noop, noop));
  try {
    for (const s of sockets) s.bind(0, 0);
    const ours = [...netlinkDescriptors()].map(([fd, info]) => [fd, `socket:[${info.inode}]`]);
    assert.ok(ours.length >= 2);
    const inherited = new Set(childDescriptors(['ignore', 'pipe', 'ignore']).values());
    for (const [, target] of ours) assert.equal(inherited.has(target), false, target);

    // Handed over on purpose, the same descriptor shows up: the listing sees it.
    const [fd, target] = ours[0];
    const passed = childDescriptors(['ignore', 'pipe', 'ignore', fd]);
    assert.equal(passed.get(3), target);
  } finally {
    for (const s of sockets) s.close();
  }
});

test('each instance is one async resource for its read and error callbacks', async () => {
  const asyncHooks = require('node:async_hooks');
  const inits = new Map();
  const destroyed = new Set();
  const hook = asyncHooks.createHook({
    init(id, type, trigger, resource) {
      if (type === 'netlink:NativeNetlink') inits.set(id, resource);
    },
    destroy(id) { destroyed.add(id); },
  }).enable();
  try {
    // A failed construction creates none.
    for (const args of [[99, 0, noop, noop], [2, 0, undefined, noop], []])
      assert.throws(() => new NativeNetlink(...args));
    assert.equal(inits.size, 0);

    let delivered;
    const seen = new Promise((resolve) => { delivered = resolve; });
    const s = new NativeNetlink(NETLINK_USERSOCK, 0, () => {
      delivered({ id: asyncHooks.executionAsyncId(), resource: asyncHooks.executionAsyncResource() });
    }, noop);
    assert.equal(inits.size, 1);
    const [[id, resource]] = inits;
    assert.equal(resource, s);

    s.bind(0, 0);
    const sender = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
    await new Promise((resolve) => sender.send(s.address().port, 0, Buffer.from('x'), resolve));
    assert.deepEqual(await seen, { id, resource: s });
    sender.close();

    s.close();
    // Destroy hooks run from an immediate.
    for (let i = 0; i < 10 && !destroyed.has(id); ++i) await turns(1);
    assert.ok(destroyed.has(id));
  } finally {
    hook.disable();
  }
});
