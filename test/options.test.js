'use strict';
// setOption/getOption against the kernel: the flag options, forced buffer
// sizes, the membership bitmap, argument conversion and refusals, and the
// packet info (`group`) that NETLINK_PKTINFO adds to received datagrams.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { NativeNetlink, NETLINK_ROUTE, NETLINK_USERSOCK, noop, sendAsync, needsRoot } = require('./helpers');
const { ip, addNamespace } = require('./fixtures/netns');

const SOL_SOCKET = 1;
const SO_ERROR = 4;
const SO_RCVBUF = 8;
const SO_SNDBUFFORCE = 32;
const SO_RCVBUFFORCE = 33;
const SOL_NETLINK = 270;
const NETLINK_ADD_MEMBERSHIP = 1;
const NETLINK_PKTINFO = 3;
const NETLINK_LIST_MEMBERSHIPS = 9;
const FLAGS = {
  NETLINK_PKTINFO, NETLINK_BROADCAST_ERROR: 4, NETLINK_NO_ENOBUFS: 5, NETLINK_LISTEN_ALL_NSID: 8,
  NETLINK_CAP_ACK: 10, NETLINK_EXT_ACK: 11, NETLINK_GET_STRICT_CHK: 12,
};

const numberExpected = { name: 'TypeError', message: 'A number was expected' };
const isClosed = { name: 'Error', message: 'Netlink socket is closed' };
const badValue = { name: 'TypeError', message: 'Invalid option value -- must be number, boolean or Buffer' };

function open(protocol = NETLINK_USERSOCK, read = noop, msgBufferSize = 0) {
  return new NativeNetlink(protocol, msgBufferSize, read, (err) => { throw err; });
}

function closed() {
  const sock = open();
  sock.close();
  return sock;
}

const int = (value) => {
  const buffer = Buffer.alloc(4);
  buffer.writeInt32LE(value);
  return buffer;
};

function errno(errnum, code, syscall, message) {
  return { name: 'ErrnoException', errno: errnum, code, syscall, message };
}

test('each flag option is off, turns on and off again, from every kind of value', { skip: needsRoot('setting these options and joining groups needs CAP_NET_ADMIN') }, async (t) => {
  // [value, what the kernel reads back]
  const values = [[true, 1], [false, 0], [1, 1], [0, 0], [-1, 1], [2 ** 32 + 1, 1], [2 ** 32, 0],
    [int(7), 1], [int(0), 0], [new Int32Array([1]), 1], [new DataView(new Int32Array([0]).buffer), 0]];
  for (const [name, option] of Object.entries(FLAGS)) {
    await t.test(name, () => {
      const sock = open(NETLINK_ROUTE);
      try {
        assert.equal(sock.getOption(SOL_NETLINK, option), 0);
        for (const [value, want] of values) {
          assert.equal(sock.setOption(SOL_NETLINK, option, value), undefined);
          assert.equal(sock.getOption(SOL_NETLINK, option), want, `after ${value}`);
          assert.deepEqual(sock.getOption(SOL_NETLINK, option, 4), int(want));
        }
      } finally {
        sock.close();
      }
    });
  }
});

test('SO_RCVBUFFORCE and SO_SNDBUFFORCE go past the limits of the plain setters', { skip: needsRoot('setting these options and joining groups needs CAP_NET_ADMIN') }, () => {
  for (const [option, limit, get, set] of [
    [SO_RCVBUFFORCE, 'rmem_max', 'getRecvBufferSize', 'setRecvBufferSize'],
    [SO_SNDBUFFORCE, 'wmem_max', 'getSendBufferSize', 'setSendBufferSize'],
  ]) {
    const max = Number(fs.readFileSync(`/proc/sys/net/core/${limit}`, 'utf8'));
    const sock = open();
    try {
      sock[set](2 * max);
      assert.equal(sock[get](), 2 * max, `${set} stops at ${limit}`);
      sock.setOption(SOL_SOCKET, option, 2 * max);
      assert.equal(sock[get](), 4 * max, `option ${option}`);
      assert.equal(sock.getOption(SOL_SOCKET, option === SO_RCVBUFFORCE ? SO_RCVBUF : 7), 4 * max);
    } finally {
      sock.close();
    }
  }
});

test('the membership bitmap: what the kernel reports, never more than asked for', { skip: needsRoot('setting these options and joining groups needs CAP_NET_ADMIN') }, () => {
  const sock = open();
  try {
    // No group joined yet: no bitmap at all.
    assert.deepEqual(sock.getOption(SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, 4), Buffer.alloc(0));
    sock.addMembership(1);
    sock.addMembership(5);
    sock.setOption(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 32);
    const bitmap = int((1 << 0) | (1 << 4) | (1 << 31));
    // USERSOCK has 32 groups: one word, however much room is offered.
    for (const length of [4, 5, 64, 4096, 65536])
      assert.deepEqual(sock.getOption(SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, length), bitmap, `length ${length}`);
    // Less room: the kernel still reports the whole length; the Buffer is cut.
    for (const length of [0, 1, 2, 3])
      assert.deepEqual(sock.getOption(SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, length), bitmap.subarray(0, length));
    // The length converts as unsigned 32 bits: 2 ** 32 + 2 is 2.
    assert.deepEqual(sock.getOption(SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, 2 ** 32 + 2), bitmap.subarray(0, 2));
    sock.dropMembership(5);
    assert.deepEqual(sock.getOption(SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, 4), int((1 << 0) | (1 << 31)));
  } finally {
    sock.close();
  }
});

test('read as an int, a bitmap longer than an int gives its first word', () => {
  // NETLINK_ROUTE has more than 32 groups: the kernel reports two words and
  // writes only the one that fits.
  const sock = open(NETLINK_ROUTE);
  try {
    sock.addMembership(1);
    sock.setOption(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 33);
    assert.deepEqual(sock.getOption(SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, 8), Buffer.concat([int(1), int(1)]));
    assert.equal(sock.getOption(SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS), 1);
  } finally {
    sock.close();
  }
});

test('arguments convert before the open check; the value is checked after it', async (t) => {
  const notNumbers = [undefined, '1', null, true, {}, 1n];
  await t.test('level and option of setOption and getOption', () => {
    for (const method of ['setOption', 'getOption']) {
      for (const value of notNumbers) {
        for (const args of [[value, 1, 1], [SOL_NETLINK, value, 1]]) {
          const live = open();
          assert.throws(() => live[method](...args), numberExpected, `${method}(${args})`);
          live.close();
          assert.throws(() => live[method](...args), numberExpected, `${method}(${args}) closed`);
        }
      }
    }
  });
  await t.test('the length of getOption', () => {
    for (const value of notNumbers.filter((v) => v !== undefined)) {
      assert.throws(() => open().getOption(SOL_NETLINK, 3, value), numberExpected);
      assert.throws(() => closed().getOption(SOL_NETLINK, 3, value), numberExpected);
    }
    // An undefined length is no length: the option is read as an int.
    const sock = open();
    assert.equal(sock.getOption(SOL_NETLINK, 3, undefined), 0);
    sock.close();
  });
  await t.test('the value of setOption', () => {
    for (const value of [undefined, null, '1', {}, [1], 1n, Symbol('x'), new Number(1), new Uint16Array(2).buffer]) {
      const sock = open();
      assert.throws(() => sock.setOption(SOL_NETLINK, 11, value), badValue, String(value));
      assert.equal(sock.getOption(SOL_NETLINK, 11), 0);
      sock.close();
      assert.throws(() => sock.setOption(SOL_NETLINK, 11, value), isClosed);
    }
  });
  await t.test('closed sockets', () => {
    const sock = closed();
    for (const call of [
      () => sock.setOption(SOL_NETLINK, 11, 1), () => sock.getOption(SOL_NETLINK, 11),
      () => sock.getOption(SOL_NETLINK, 9, 4),
    ]) assert.throws(call, isClosed);
  });
});

test('kernel refusals throw errno Errors and leave the socket usable', { skip: needsRoot('setting these options and joining groups needs CAP_NET_ADMIN') }, () => {
  const cantSet = (errnum, code, text) => errno(errnum, code, 'setsockopt', `Couldn't set socket option: ${text}`);
  const cantGet = (errnum, code, text) => errno(errnum, code, 'getsockopt', `Couldn't get socket option: ${text}`);
  const cases = [
    ['an unknown netlink option', (s) => s.setOption(SOL_NETLINK, 99, 1), cantSet(92, 'ENOPROTOOPT', 'protocol not available')],
    ['an unknown level', (s) => s.setOption(-1, 1, 1), cantSet(92, 'ENOPROTOOPT', 'protocol not available')],
    ['a group USERSOCK does not have', (s) => s.setOption(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 40),
      cantSet(22, 'EINVAL', 'invalid argument')],
    ['a Buffer shorter than an int', (s) => s.setOption(SOL_SOCKET, SO_RCVBUFFORCE, Buffer.alloc(2)),
      cantSet(22, 'EINVAL', 'invalid argument')],
    ['reading an unknown option', (s) => s.getOption(SOL_NETLINK, 99), cantGet(92, 'ENOPROTOOPT', 'protocol not available')],
    ['reading a write-only option', (s) => s.getOption(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP),
      cantGet(92, 'ENOPROTOOPT', 'protocol not available')],
    ['reading an int flag into 2 bytes', (s) => s.getOption(SOL_NETLINK, NETLINK_PKTINFO, 2),
      cantGet(22, 'EINVAL', 'invalid argument')],
    // The kernel takes a length as an int: 4 GiB must not pass as 0 bytes
    // (nor 4 GiB and 4 as the first 4). Only the first page is touched.
    ['a Buffer longer than any length the kernel takes', (s) => {
      const huge = Buffer.allocUnsafeSlow(2 ** 32);
      huge.fill(1, 0, 8);
      s.setOption(SOL_NETLINK, NETLINK_PKTINFO, huge);
    }, cantSet(22, 'EINVAL', 'invalid argument')],
  ];
  const sock = open();
  try {
    for (const [what, call, expected] of cases) assert.throws(() => call(sock), expected, what);
    sock.setOption(SOL_NETLINK, NETLINK_PKTINFO, true);
    assert.equal(sock.getOption(SOL_NETLINK, NETLINK_PKTINFO), 1);
  } finally {
    sock.close();
  }
});

// A bound USERSOCK socket whose datagrams wait in `queue`.
function receiver(msgBufferSize = 0, onRead = () => {}) {
  const queue = [];
  const waiters = [];
  const sock = open(NETLINK_USERSOCK, (data, addr) => {
    onRead(sock, addr);
    const item = { data: String(data), addr };
    if (waiters.length) waiters.shift()(item);
    else queue.push(item);
  }, msgBufferSize);
  sock.bind(0, 0);
  return {
    sock,
    port: sock.address().port,
    next: () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r))),
  };
}

test('with NETLINK_PKTINFO on, every datagram names the group it came through', { skip: needsRoot('setting these options and joining groups needs CAP_NET_ADMIN') }, async (t) => {
  const sender = open();
  sender.bind(0, 0);
  t.after(() => sender.close());
  const from = sender.address().port;

  await t.test('unicast: group 0; cut datagrams keep the key order', async () => {
    const r = receiver(4);
    try {
      r.sock.setOption(SOL_NETLINK, NETLINK_PKTINFO, true);
      await sendAsync(sender, r.port, 0, Buffer.from('abcdefgh'));
      await sendAsync(sender, r.port, 0, Buffer.from('abc'));
      const cut = await r.next();
      assert.deepEqual(Object.entries(cut.addr), [['port', from], ['groups', 0], ['truncated', 8], ['group', 0]]);
      const whole = await r.next();
      assert.deepEqual(Object.entries(whole.addr), [['port', from], ['groups', 0], ['group', 0]]);
    } finally {
      r.sock.close();
    }
  });

  await t.test('multicast: the group number', async () => {
    const r = receiver();
    try {
      r.sock.setOption(SOL_NETLINK, NETLINK_PKTINFO, 1);
      r.sock.addMembership(32);
      // Destination port 0: the members get it, the sender hears ECONNREFUSED.
      await sendAsync(sender, 0, 2 ** 31, Buffer.from('to group 32'));
      let got;
      do got = await r.next(); while (got.addr.port !== from); // other suites may use the group
      assert.deepEqual(got.addr, { port: from, groups: 2 ** 31, group: 32 });
    } finally {
      r.sock.close();
    }
  });

  await t.test('off again, or set from a Buffer the kernel reads as 0: no group key', async () => {
    const r = receiver();
    try {
      for (const [value, keys] of [
        [true, ['port', 'groups', 'group']], [false, ['port', 'groups']],
        [int(1), ['port', 'groups', 'group']], [Buffer.from([1, 0]), ['port', 'groups']],
      ]) {
        r.sock.setOption(SOL_NETLINK, NETLINK_PKTINFO, value);
        await sendAsync(sender, r.port, 0, Buffer.from('x'));
        assert.deepEqual(Object.keys((await r.next()).addr), keys, String(value));
      }
    } finally {
      r.sock.close();
    }
  });

  await t.test('switched on inside the read callback: the next datagram of the batch has it', async () => {
    const r = receiver(0, (sock) => sock.setOption(SOL_NETLINK, NETLINK_PKTINFO, true));
    // Three senders write at once, inside send(), so that the three wait
    // together and are read in one batch.
    const senders = [0, 1, 2].map(() => open());
    try {
      const sent = ['one', 'two', 'three'].map((text, i) => sendAsync(senders[i], r.port, 0, Buffer.from(text)));
      const got = [await r.next(), await r.next(), await r.next()];
      assert.deepEqual(await Promise.all(sent), [undefined, undefined, undefined]);
      assert.deepEqual(got.map(({ data, addr }) => [data, addr.group]), [['one', undefined], ['two', 0], ['three', 0]]);
    } finally {
      r.sock.close();
      for (const s of senders) s.close();
    }
  });
});

test('the address with packet info is made as a literal: a `group` on Object.prototype never meets it', async (t) => {
  // Each in a process of its own, since the property changes every object.
  const fixture = path.join(__dirname, 'fixtures', 'receive-prototype-group.js');
  for (const kind of ['setter', 'read-only']) {
    await t.test(kind, () => {
      const out = JSON.parse(execFileSync(process.execPath, [fixture, kind], { encoding: 'utf8' }));
      assert.deepEqual(out.uncaught, undefined);
      assert.deepEqual(out.address.map(([key]) => key), ['port', 'groups', 'group']);
      assert.equal(Object.fromEntries(out.address).group, 0);
    });
  }
});

test('an overrun whose error JavaScript took with SO_ERROR leaves the socket receiving', { skip: needsRoot('setting these options and joining groups needs CAP_NET_ADMIN') }, async (t) => {
  // A namespace of its own, so that no other suite's multicast reaches it.
  const ns = addNamespace(`talvorin-${process.pid}-soerror`);
  const sockets = [];
  t.after(() => { for (const s of sockets) s.close(); ns.remove(); });
  const open = (read, error) => {
    const sock = new NativeNetlink(NETLINK_USERSOCK, 0, read, error, { netns: ns.path });
    sockets.push(sock);
    return sock;
  };
  let wake = () => {};
  const until = (check) => new Promise((resolve) => { wake = () => check() && resolve(); wake(); });
  const taken = [];
  const errors = [];
  const seen = [];
  let flooded = null;
  // Bound first, so that its poll handle is served first in a turn: its read
  // callback takes the error pending on `flooded` before the poll of
  // `flooded` reports it.
  const reader = open(() => { taken.push(flooded.getOption(SOL_SOCKET, SO_ERROR)); wake(); }, (err) => { throw err; });
  reader.bind(0, 0);
  flooded = open((data) => { seen.push(String(data).slice(0, 6)); wake(); }, (err) => { errors.push(err); wake(); });
  flooded.setRecvBufferSize(4096);
  flooded.bind(0, 1);
  const tx = open(noop, noop);

  tx.send(reader.address().port, 0, Buffer.from('x'), noop);
  // The flood comes from another process while this thread waits for it.
  ip('netns', 'exec', ns.name, 'python3', path.join(__dirname, 'fixtures', 'receive-burst.py'), '0', '1', '300', '1000');
  await until(() => taken.length > 0);
  assert.deepEqual(taken, [105], 'the read callback took the pending ENOBUFS');
  tx.send(flooded.address().port, 0, Buffer.from('marker'), noop);
  await until(() => seen.includes('marker') || errors.length > 0);
  assert.deepEqual(errors, []);
  assert.ok(seen.includes('marker'));
});
