'use strict';
// Classic BPF filters in the kernel: what passes, what is dropped before it
// wakes the socket, replacing and detaching, and what is refused.
const test = require('node:test');
const assert = require('node:assert/strict');
const { endianness } = require('node:os');
const { NativeNetlink, NETLINK_USERSOCK, noop, sendAsync } = require('./helpers');

// struct sock_filter { u16 code; u8 jt; u8 jf; u32 k; } in host byte order.
const BPF_LD_B_ABS = 0x30; // A = the datagram's byte at k
const BPF_JEQ_K = 0x15; // if (A == k) skip jt else skip jf
const BPF_RET_K = 0x06; // keep k bytes (0: drop)
function program(...instructions) {
  const buffer = Buffer.alloc(8 * instructions.length);
  const view = new DataView(buffer.buffer, buffer.byteOffset, buffer.length);
  const little = endianness() === 'LE';
  instructions.forEach(([code, jt, jf, k], i) => {
    view.setUint16(8 * i, code, little);
    view.setUint8(8 * i + 2, jt);
    view.setUint8(8 * i + 3, jf);
    view.setUint32(8 * i + 4, k, little);
  });
  return buffer;
}
const KEEP = 0xffffffff;
const acceptAll = program([BPF_RET_K, 0, 0, KEEP]);
const dropAll = program([BPF_RET_K, 0, 0, 0]);
// Keeps the datagrams whose first byte is `byte`.
const firstByte = (byte) => program(
  [BPF_LD_B_ABS, 0, 0, 0],
  [BPF_JEQ_K, 0, 1, byte],
  [BPF_RET_K, 0, 0, KEEP],
  [BPF_RET_K, 0, 0, 0],
);

const invalidFilter = { name: 'TypeError', message: 'Invalid filter -- must be a Buffer of 8-byte BPF instructions' };
const isClosed = { name: 'Error', message: 'Netlink socket is closed' };

// A bound receiver that collects datagrams as strings, and a sender to it.
function pair(t) {
  const received = [];
  let waiter = null;
  const receiver = new NativeNetlink(NETLINK_USERSOCK, 0, (data) => {
    received.push(String(data));
    if (waiter && waiter.test(String(data))) waiter.resolve();
  }, (err) => { throw err; });
  receiver.bind(0, 0);
  const sender = new NativeNetlink(NETLINK_USERSOCK, 0, noop, (err) => { throw err; });
  t.after(() => { receiver.close(); sender.close(); });
  const port = receiver.address().port;
  return {
    receiver,
    // Sends each text in order, then a datagram that every filter of these
    // tests keeps ("A" first), and resolves with what arrived before it.
    async exchange(texts, end = 'A.') {
      const arrived = new Promise((resolve) => { waiter = { test: (s) => s === end, resolve }; });
      for (const text of [...texts, end])
        assert.equal(await sendAsync(sender, port, 0, Buffer.from(text)), undefined);
      await arrived;
      return received.splice(0).slice(0, -1);
    },
  };
}

test('a filter keeps the datagrams it passes and drops the others unseen', async (t) => {
  const { receiver, exchange } = pair(t);
  const mixed = ['A1', 'B1', 'A2', 'C', 'B2', 'A3'];
  assert.deepEqual(await exchange(mixed), mixed);

  assert.equal(receiver.attachFilter(firstByte(0x41)), undefined);
  assert.deepEqual(await exchange(mixed), ['A1', 'A2', 'A3']);

  // A new filter replaces the old one.
  receiver.attachFilter(firstByte(0x42));
  const arrived = exchange(mixed, 'B.');
  assert.deepEqual(await arrived, ['B1', 'B2']);

  // Dropping everything, then a filter that keeps all again (any view of
  // the instructions will do).
  receiver.attachFilter(new DataView(dropAll.buffer, dropAll.byteOffset, dropAll.length));
  const sender = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  for (const text of mixed) assert.equal(await sendAsync(sender, receiver.address().port, 0, Buffer.from(text)), undefined);
  sender.close();
  receiver.attachFilter(new Uint32Array(acceptAll.buffer, acceptAll.byteOffset, 2));
  assert.deepEqual(await exchange(['after']), ['after']);

  // Detached: everything passes; a second detach finds none.
  receiver.attachFilter(firstByte(0x41));
  assert.equal(receiver.detachFilter(), undefined);
  assert.deepEqual(await exchange(mixed), mixed);
  assert.throws(() => receiver.detachFilter(), {
    name: 'ErrnoException', errno: 2, code: 'ENOENT', syscall: 'setsockopt',
    message: "Couldn't detach filter: no such file or directory",
  });
});

test('the longest program the kernel allows is taken; one more instruction is not', () => {
  const sock = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  try {
    const longest = Buffer.concat(Array.from({ length: 4096 }, () => acceptAll));
    sock.attachFilter(longest);
    assert.throws(() => sock.attachFilter(Buffer.concat([longest, acceptAll])), invalidFilter);
    sock.detachFilter();
  } finally {
    sock.close();
  }
});

test('programs that are no Buffer of instructions, or that the kernel refuses', () => {
  const sock = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  const cases = [
    [undefined, invalidFilter], [null, invalidFilter], ['\x06\0\0\0\0\0\0\0', invalidFilter],
    [[6, 0, 0, 0, 0, 0, 0, 0], invalidFilter], [acceptAll.buffer, invalidFilter],
    [Buffer.alloc(0), invalidFilter], [acceptAll.subarray(0, 7), invalidFilter],
    [Buffer.concat([acceptAll, acceptAll.subarray(0, 4)]), invalidFilter],
  ];
  const einval = {
    name: 'ErrnoException', errno: 22, code: 'EINVAL', syscall: 'setsockopt',
    message: "Couldn't attach filter: invalid argument",
  };
  const refused = [
    ['no return at the end', program([BPF_LD_B_ABS, 0, 0, 0])],
    ['a jump past the end', program([BPF_JEQ_K, 5, 5, 0], [BPF_RET_K, 0, 0, 0])],
    ['an unknown instruction', program([0xffff, 0, 0, 0], [BPF_RET_K, 0, 0, 0])],
  ];
  try {
    for (const [value, expected] of cases) assert.throws(() => sock.attachFilter(value), expected, String(value));
    for (const [what, value] of refused) assert.throws(() => sock.attachFilter(value), einval, what);
    // Nothing was attached by any of them.
    assert.throws(() => sock.detachFilter(), { code: 'ENOENT' });
  } finally {
    sock.close();
  }
  // The open check comes first, before the program's.
  for (const [value] of [...cases, [acceptAll]]) assert.throws(() => sock.attachFilter(value), isClosed);
  assert.throws(() => sock.detachFilter(), isClosed);
});
