'use strict';
// bind/address, group membership and kernel buffer sizes: argument conversion
// (before the open check), the size rule, and how kernel refusals surface.
const test = require('node:test');
const assert = require('node:assert/strict');
const { NativeNetlink, NETLINK_ROUTE, NETLINK_USERSOCK, noop, needsRoot } = require('./helpers');

function open(protocol = NETLINK_USERSOCK) {
  return new NativeNetlink(protocol, 0, noop, noop);
}

function closed() {
  const sock = open();
  sock.close();
  return sock;
}

const notANumber = { name: 'TypeError', message: 'A number was expected' };
const isClosed = { name: 'Error', message: 'Netlink socket is closed' };

// Each method with arguments that convert, and where to put a bad one.
const withArguments = [
  { method: 'bind', args: [0, 0], at: 0 },
  { method: 'bind', args: [0, 0], at: 1 },
  { method: 'addMembership', args: [1], at: 0 },
  { method: 'dropMembership', args: [1], at: 0 },
  { method: 'setRecvBufferSize', args: [4096], at: 0 },
  { method: 'setSendBufferSize', args: [4096], at: 0 },
];
const badValues = [
  ['absent', undefined], ['a numeric string', '1'], ['null', null], ['a boolean', true],
  ['an object', {}], ['an array', [1]], ['a BigInt', 1n],
];

test('arguments convert only from numbers, before the open check', async (t) => {
  for (const { method, args, at } of withArguments) {
    await t.test(`${method} argument ${at + 1}`, () => {
      for (const [what, value] of badValues) {
        // Absent means the argument list ends there.
        const bad = what === 'absent' ? args.slice(0, at) : args.map((a, i) => (i === at ? value : a));
        const live = open();
        try {
          assert.throws(() => live[method](...bad), notANumber, `${what} on an open socket`);
          if (method === 'bind') assert.deepEqual(live.address(), { port: 0, groups: 0 }, 'not bound');
        } finally {
          live.close();
        }
        assert.throws(() => closed()[method](...bad), notANumber, `${what} on a closed socket`);
      }
      assert.throws(() => closed()[method](...args), isClosed);
    });
  }
});

test('every method but close() refuses a closed socket', () => {
  const sock = closed();
  const calls = [
    ['bind', 0, 0], ['address'], ['addMembership', 1], ['dropMembership', 1],
    ['getRecvBufferSize'], ['setRecvBufferSize', 4096], ['getSendBufferSize'], ['setSendBufferSize', 4096],
    ['ref'], ['unref'],
  ];
  for (const [method, ...args] of calls) assert.throws(() => sock[method](...args), isClosed, method);
  sock.close();
});

test('methods refuse a receiver that is not an instance', () => {
  const methods = ['bind', 'address', 'addMembership', 'dropMembership', 'getRecvBufferSize',
    'setRecvBufferSize', 'getSendBufferSize', 'setSendBufferSize', 'send', 'close', 'ref', 'unref'];
  for (const method of methods) {
    assert.throws(() => NativeNetlink.prototype[method].call({}, 0, 0), TypeError, method);
  }
});

test('buffer sizes: zero or less asks for 32768; the kernel reports twice what was set', async (t) => {
  const kernelMinimum = { Recv: 2304, Send: 4608 };
  const cases = [
    { size: 0, doubled: 65536 },
    { size: -1, doubled: 65536 },
    { size: -(2 ** 31), doubled: 65536 },
    // 32-bit conversion wraps these to INT32_MIN, 0 and 5000.
    { size: 2 ** 31, doubled: 65536 },
    { size: 2 ** 32, doubled: 65536 },
    { size: 2 ** 32 + 5000, doubled: 10000 },
    { size: NaN, doubled: 65536 },
    { size: 10000, doubled: 20000 },
    { size: 100000, doubled: 200000 },
    // Positive sizes pass unchanged, however small: the kernel's floor applies.
    { size: 1, doubled: 'minimum' },
    { size: 1.9, doubled: 'minimum' },
  ];
  for (const kind of ['Recv', 'Send']) {
    await t.test(`${kind.toLowerCase()} buffer`, () => {
      const sock = open();
      try {
        for (const { size, doubled } of cases) {
          // Extra arguments are ignored.
          assert.equal(sock[`set${kind}BufferSize`](size, 'ignored'), undefined);
          const want = doubled === 'minimum' ? kernelMinimum[kind] : doubled;
          assert.equal(sock[`get${kind}BufferSize`]('ignored'), want, `set ${size}`);
        }
      } finally {
        sock.close();
      }
    });
  }
});

function errnoError(errno, code, syscall, message) {
  return (err) => {
    assert.equal(err.name, 'ErrnoException');
    assert.ok(err instanceof Error);
    assert.deepEqual([err.errno, err.code, err.syscall, err.message], [errno, code, syscall, message]);
    return true;
  };
}

test('kernel refusals throw errno Errors and leave the socket open', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async (t) => {
  const einval = (syscall, text) => errnoError(22, 'EINVAL', syscall, `${text}: invalid argument`);
  const cases = [
    { name: 'addMembership(0)', act: (s) => s.addMembership(0), want: einval('setsockopt', "Couldn't add membership") },
    { name: 'addMembership(33), past the 32 user groups', act: (s) => s.addMembership(33), want: einval('setsockopt', "Couldn't add membership") },
    { name: 'addMembership(-1), read as 4294967295', act: (s) => s.addMembership(-1), want: einval('setsockopt', "Couldn't add membership") },
    { name: 'dropMembership(0)', act: (s) => s.dropMembership(0), want: einval('setsockopt', "Couldn't drop membership") },
    {
      name: 'bind to a port id another socket holds',
      act: (s, other) => s.bind(other.address().port, 0),
      want: errnoError(98, 'EADDRINUSE', 'bind', "Couldn't bind netlink socket: address already in use"),
    },
    {
      name: 'rebinding a bound socket to another port id',
      act: (s, other) => { s.bind(0, 0); s.bind(other.address().port, 0); },
      want: einval('bind', "Couldn't bind netlink socket"),
    },
  ];
  for (const { name, act, want } of cases) {
    await t.test(name, () => {
      const sock = open();
      const other = open();
      other.bind(0, 0);
      try {
        assert.throws(() => act(sock, other), want);
        assert.equal(typeof sock.address().port, 'number', 'still open');
      } finally {
        sock.close();
        other.close();
      }
    });
  }
});

test('a failed bind() leaves the socket usable; a later bind() starts reception', async () => {
  const taken = open();
  taken.bind(0, 0);
  let resolve;
  const got = new Promise((r) => { resolve = r; });
  const sock = new NativeNetlink(NETLINK_USERSOCK, 0, (data) => resolve(data.toString()), () => {});
  const tx = open();
  try {
    assert.throws(() => sock.bind(taken.address().port, 0), { code: 'EADDRINUSE' });
    assert.equal(sock.bind(0, 0), undefined);
    const { port } = sock.address();
    assert.ok(port !== 0 && port !== taken.address().port);
    tx.send(port, 0, Buffer.from('arrived'), () => {});
    assert.equal(await got, 'arrived');
  } finally {
    taken.close();
    sock.close();
    tx.close();
  }
});

test('address() reports what the kernel holds, unsigned, in a fresh object', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async (t) => {
  await t.test('unbound: port 0 and no groups', () => {
    const sock = open();
    assert.deepEqual(sock.address(), { port: 0, groups: 0 });
    sock.close();
  });

  await t.test('port 0 lets the kernel choose; each socket gets its own', () => {
    const a = open();
    const b = open();
    a.bind(0, 0);
    b.bind(0, 0);
    const pa = a.address().port;
    const pb = b.address().port;
    assert.ok(pa > 0 && pb > 0 && pa !== pb && pb <= 0xffffffff, `${pa} ${pb}`);
    a.close();
    b.close();
  });

  await t.test('a group mask of -1 is every group: 4294967295', () => {
    const sock = open(NETLINK_ROUTE);
    sock.bind(0, -1);
    const address = sock.address();
    assert.deepEqual(Object.keys(address), ['port', 'groups']);
    assert.equal(address.groups, 4294967295);
    sock.close();
  });

  await t.test('a new object on every call', () => {
    const sock = open();
    sock.bind(0, 0x1ff);
    const first = sock.address();
    assert.deepEqual(first, { port: first.port, groups: 0x1ff });
    first.port = 1;
    first.groups = 2;
    const second = sock.address();
    assert.notEqual(second, first);
    assert.deepEqual(second, { port: second.port, groups: 0x1ff });
    assert.notEqual(second.port, 1);
    sock.close();
  });
});

test('membership takes a group number, not a mask', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async () => {
  const GROUP = 3;
  const got = [];
  let wake = () => {};
  const sock = new NativeNetlink(NETLINK_USERSOCK, 0, (data, from) => { got.push({ text: data.toString(), from }); wake(); }, () => {});
  const tx = open();
  // Only what tx sent counts: a concurrent run of this suite may use the group.
  const arrived = (text) => new Promise((resolve) => {
    wake = () => got.some((g) => g.text === text && g.from.port === tx.address().port) && resolve();
    wake();
  });
  try {
    sock.bind(0, 0);
    const { port } = sock.address();
    sock.addMembership(GROUP);
    assert.deepEqual(sock.address(), { port, groups: 1 << (GROUP - 1) });
    tx.send(0, 1 << (GROUP - 1), Buffer.from('member'), () => {});
    await arrived('member');
    const mine = got.find((g) => g.text === 'member' && g.from.port === tx.address().port);
    assert.deepEqual(mine.from, { port: tx.address().port, groups: 1 << (GROUP - 1) });

    sock.dropMembership(GROUP);
    assert.deepEqual(sock.address(), { port, groups: 0 });
    // Delivery is in order: had the multicast arrived, it would come first.
    tx.send(0, 1 << (GROUP - 1), Buffer.from('left'), () => {});
    tx.send(port, 0, Buffer.from('unicast'), () => {});
    await arrived('unicast');
    assert.equal(got.some((g) => g.text === 'left'), false);
  } finally {
    sock.close();
    tx.close();
  }
});
