'use strict';
// Reception between sockets of our own (NETLINK_USERSOCK) and from the kernel
// itself (NETLINK_ROUTE): sizing, batching, closing from a callback, and what
// the read callback is handed.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  NativeNetlink, NETLINK_ROUTE, NETLINK_USERSOCK, noop, bound, sleep, sendAsync, needsRoot,
} = require('./helpers');

const BURST = path.join(__dirname, 'fixtures', 'receive-burst.py');
const DUMP_SIZES = path.join(__dirname, 'fixtures', 'dump-sizes.js');

// A socket bound to a kernel-chosen port that records every read callback.
function listen(msgBufferSize, groups = 0, protocol = NETLINK_USERSOCK) {
  const got = [];
  const errors = [];
  let wake = () => {};
  const sock = new NativeNetlink(protocol, msgBufferSize,
    (data, from) => { got.push({ data, from }); wake(); },
    (err) => { errors.push(err); wake(); });
  sock.bind(0, groups);
  const until = (count) => new Promise((resolve, reject) => {
    wake = () => {
      if (errors.length > 0) reject(errors[0]);
      else if (got.length >= count) resolve(got);
    };
    wake();
  });
  return { sock, got, until, port: sock.address().port };
}

function sender() {
  return new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
}

// Queues datagrams from another process while this thread waits, so they are
// all there before the event loop looks.
function burst(port, count, size = 100) {
  execFileSync('python3', [BURST, String(port), '0', String(count), String(size)]);
}

function payload(length, seed) {
  return Buffer.from(Array.from({ length }, (_, i) => (i * 7 + seed) & 0xff));
}

test('each datagram is sized by its receive mode', async (t) => {
  const cases = [
    { name: 'peek, 100 bytes: exact', mode: 0, length: 100, kept: 100 },
    { name: 'peek, 60000 bytes: exact', mode: 0, length: 60000, kept: 60000 },
    { name: 'fixed 64, 100 bytes: cut, full length reported', mode: 64, length: 100, kept: 64, truncated: 100 },
    { name: 'fixed 64, 64 bytes: whole', mode: 64, length: 64, kept: 64 },
    { name: 'fixed 64, 20 bytes: short', mode: 64, length: 20, kept: 20 },
    { name: 'fixed 1, 2 bytes: cut', mode: 1, length: 2, kept: 1, truncated: 2 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const rx = listen(c.mode);
      const tx = sender();
      try {
        const first = payload(c.length, 1);
        // A second datagram shows that a cut one leaves nothing behind.
        const second = payload(10, 2);
        assert.equal(await sendAsync(tx, rx.port, 0, first), undefined);
        assert.equal(await sendAsync(tx, rx.port, 0, second), undefined);
        const [a, b] = await rx.until(2);
        assert.ok(Buffer.isBuffer(a.data));
        assert.deepEqual(a.data, first.subarray(0, c.kept));
        const from = { port: tx.address().port, groups: 0 };
        assert.deepEqual(a.from, c.truncated === undefined ? from : { ...from, truncated: c.truncated });
        assert.deepEqual(Object.keys(a.from), c.truncated === undefined
          ? ['port', 'groups'] : ['port', 'groups', 'truncated']);
        assert.deepEqual(b.data, second.subarray(0, Math.min(10, c.mode || 10)));
      } finally {
        rx.sock.close();
        tx.close();
      }
    });
  }
});

test('every Buffer owns its bytes: later datagrams, a transfer or a retained Buffer touch no other', async (t) => {
  // Around the sizes at which received memory changes hands, in a burst that
  // one batch receives, so that a fixed-mode buffer and the memory short
  // datagrams are staged in are reused in between.
  const cases = [
    { mode: 0, lengths: [100, 64, 1, 65, 4096, 4097, 60000, 64, 100] },
    { mode: 8192, lengths: [100, 64, 1, 65, 4096, 4097, 8192, 64, 100] },
    { mode: 65536, lengths: [100, 60000, 100, 100] },
  ];
  for (const c of cases) {
    await t.test(`receive mode ${c.mode}`, async () => {
      const rx = listen(c.mode);
      const tx = sender();
      try {
        const sent = c.lengths.map((length, i) => payload(length, i + 1));
        for (const data of sent) assert.equal(await sendAsync(tx, rx.port, 0, data), undefined);
        const got = (await rx.until(sent.length)).map((g) => g.data);
        got.forEach((data, i) => {
          assert.deepEqual(data, sent[i]);
          // Exactly its own bytes: keeping it pins nothing more.
          assert.equal(data.byteOffset, 0);
          assert.equal(data.buffer.byteLength, sent[i].length);
        });
        // A transfer moves one datagram's memory or is refused; either way
        // every other datagram keeps its bytes.
        for (const data of got) {
          const copy = Buffer.from(data);
          try {
            const moved = structuredClone(data.buffer, { transfer: [data.buffer] });
            assert.deepEqual(Buffer.from(moved), copy);
          } catch (err) {
            assert.equal(err.name, 'DataCloneError');
          }
        }
        got.forEach((data, i) => {
          if (data.length !== 0) assert.deepEqual(data, sent[i]);
        });
      } finally {
        rx.sock.close();
        tx.close();
      }
    });
  }
});

test('a zero-length datagram is refused at the sender and never reaches a receiver', async (t) => {
  for (const mode of [0, 64]) {
    await t.test(`receive mode ${mode}`, async () => {
      const rx = listen(mode);
      const tx = sender();
      try {
        const err = await sendAsync(tx, rx.port, 0, Buffer.alloc(0));
        assert.equal(err.code, 'ENODATA');
        assert.equal(await sendAsync(tx, rx.port, 0, Buffer.from('next')), undefined);
        const [only] = await rx.until(1);
        assert.equal(only.data.toString(), 'next');
      } finally {
        rx.sock.close();
        tx.close();
      }
    });
  }
});

test('one readable event delivers at most 32 datagrams; the rest come with the next', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async () => {
  const got = [];
  let atImmediate;
  let done;
  const all = new Promise((resolve, reject) => { done = { resolve, reject }; });
  const sock = bound(function onRead(data) {
    got.push({ data, self: this });
    // Runs after the poll phase that delivered this datagram's batch.
    if (got.length === 1) setImmediate(() => { atImmediate = got.length; });
    if (got.length === 40) done.resolve();
  }, (err) => done.reject(err));
  burst(sock.address().port, 40);
  await all;
  assert.equal(atImmediate, 32);
  assert.deepEqual(got.map((g) => g.data.subarray(0, 6).toString()),
    Array.from({ length: 40 }, (_, i) => String(i).padStart(6, '0')));
  for (const g of got) assert.equal(g.self, sock);
  sock.close();
  // Each Buffer owns its own memory, which outlives the socket.
  global.gc?.();
  await sleep(50);
  global.gc?.();
  got.forEach((g, i) => {
    assert.equal(g.data.length, 100);
    assert.equal(g.data.toString(), String(i).padStart(6, '0') + 'x'.repeat(94));
  });
});

test('close() inside a read callback stops the batch; the Buffer stays valid', async (t) => {
  for (const mode of [0, 128]) {
    await t.test(`receive mode ${mode}`, async () => {
      const calls = [];
      const sock = new NativeNetlink(NETLINK_USERSOCK, mode, function onRead(data) {
        calls.push(data);
        this.close();
      }, (err) => calls.push(err));
      sock.bind(0, 0);
      burst(sock.address().port, 5);
      while (calls.length === 0) await sleep(50);
      await sleep(50);
      await sleep(50);
      assert.equal(calls.length, 1);
      assert.throws(() => sock.address(), { message: 'Netlink socket is closed' });
      global.gc?.();
      await sleep(50);
      assert.equal(calls[0].toString(), '000000' + 'x'.repeat(94));
    });
  }
});

test('the address names the sender by its unsigned port id and the group mask', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async (t) => {
  await t.test('unicast from a second socket of this process', async () => {
    const rx = listen(0);
    const tx = sender();
    const other = sender();
    try {
      // A process's first kernel-chosen port is its pid; later ones are
      // negative as signed 32-bit numbers and must arrive unsigned.
      await sendAsync(other, rx.port, 0, Buffer.from('a'));
      await sendAsync(tx, rx.port, 0, Buffer.from('b'));
      const got = await rx.until(2);
      const ports = [other.address().port, tx.address().port];
      assert.deepEqual(got.map((g) => g.from), ports.map((port) => ({ port, groups: 0 })));
      assert.ok(ports.some((port) => port > 2 ** 31), `ports ${ports}`);
      assert.notEqual(got[0].from, got[1].from);
    } finally {
      rx.sock.close();
      tx.close();
      other.close();
    }
  });

  await t.test('multicast to group 9', async () => {
    const rx = listen(0, 1 << 8);
    const tx = sender();
    try {
      // The members get it, and the sender hears ECONNREFUSED for port 0.
      const err = await sendAsync(tx, 0, 1 << 8, Buffer.from('to group 9'));
      assert.equal(err?.code, 'ECONNREFUSED');
      // A concurrent run of this suite may use the group too.
      let mine;
      for (let n = 1; !mine; n++) {
        mine = (await rx.until(n)).find((g) => g.from.port === tx.address().port);
      }
      assert.equal(mine.data.toString(), 'to group 9');
      assert.deepEqual(mine.from, { port: tx.address().port, groups: 256 });
    } finally {
      rx.sock.close();
      tx.close();
    }
  });
});

test('a socket that has only sent receives the answers', async (t) => {
  await t.test('a reply from a socket of our own', async () => {
    const echo = bound(function onRead(data, from) {
      this.send(from.port, 0, Buffer.concat([Buffer.from('re: '), data]), noop);
    });
    const replies = [];
    let done;
    const replied = new Promise((resolve) => { done = resolve; });
    const asker = new NativeNetlink(NETLINK_USERSOCK, 0, (data) => { replies.push(data.toString()); done(); }, done);
    try {
      asker.send(echo.address().port, 0, Buffer.from('ping'), () => {});
      await replied;
      assert.deepEqual(replies, ['re: ping']);
    } finally {
      echo.close();
      asker.close();
    }
  });

  // RTM_GETLINK dump request: nlmsghdr + ifinfomsg, answered from port 0.
  const request = Buffer.alloc(32);
  request.writeUInt32LE(32, 0);
  request.writeUInt16LE(18, 4); // RTM_GETLINK
  request.writeUInt16LE(0x301, 6); // NLM_F_REQUEST | NLM_F_DUMP
  request.writeUInt32LE(1, 8);

  function messages(data) {
    const out = [];
    for (let at = 0; at + 16 <= data.length;) {
      const len = data.readUInt32LE(at);
      out.push({ type: data.readUInt16LE(at + 4), body: data.subarray(at + 16, at + len) });
      at += (len + 3) & ~3;
    }
    return out;
  }

  await t.test('a whole link dump from the kernel, sized exactly', async () => {
    const got = [];
    let done;
    const finished = new Promise((resolve, reject) => { done = { resolve, reject }; });
    const sock = new NativeNetlink(NETLINK_ROUTE, 0, (data, from) => {
      got.push({ data, from });
      if (messages(data).some((m) => m.type === 3)) done.resolve(); // NLMSG_DONE
    }, (err) => done.reject(err));
    try {
      sock.send(0, 0, request, (err) => { if (err) done.reject(err); });
      await finished;
      for (const { data, from } of got) {
        assert.deepEqual(from, { port: 0, groups: 0 });
        assert.equal(messages(data).reduce((n, m) => n + 16 + m.body.length, 0) <= data.length, true);
      }
      const links = got.flatMap(({ data }) => messages(data)).filter((m) => m.type === 16);
      assert.ok(links.some((m) => m.body.includes(Buffer.from('lo\0'))), 'lo is listed');
    } finally {
      sock.close();
    }
  });

  await t.test('the first reply of a dump, cut by a small fixed size', async () => {
    let done;
    const first = new Promise((resolve, reject) => { done = { resolve, reject }; });
    const sock = new NativeNetlink(NETLINK_ROUTE, 64, (data, from) => done.resolve({ data, from }), (err) => done.reject(err));
    try {
      sock.send(0, 0, request, (err) => { if (err) done.reject(err); });
      const { data, from } = await first;
      assert.equal(data.length, 64);
      assert.deepEqual(Object.keys(from), ['port', 'groups', 'truncated']);
      assert.ok(from.truncated >= data.readUInt32LE(0) && data.readUInt32LE(0) > 64,
        `truncated ${from.truncated}, first message ${data.readUInt32LE(0)}`);
    } finally {
      sock.close();
    }
  });
});

test('a dump sized exactly comes in datagrams as large as a 32 KiB buffer gets', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async (t) => {
  // The kernel cuts a dump by the longest receive the socket has offered:
  // exact sizing must not make it cut the dump into small pieces.
  const ns = `talvorin-dump-${process.pid}`;
  execFileSync('ip', ['netns', 'add', ns]);
  t.after(() => execFileSync('ip', ['netns', 'del', ns]));
  const links = Array.from({ length: 40 }, (_, i) => `link add d${i} type veth peer name e${i}`);
  execFileSync('ip', ['-n', ns, '-batch', '-'], { input: links.join('\n') + '\n' });
  const dump = (mode) => JSON.parse(execFileSync('ip',
    ['netns', 'exec', ns, process.execPath, DUMP_SIZES, String(mode)], { encoding: 'utf8' }));
  const exact = dump(0);
  const large = dump(32768);
  const small = dump(8192);
  // The first datagram of a dump is made before the socket has received.
  assert.ok(exact.datagrams <= large.datagrams + 1, `${exact.datagrams} against ${large.datagrams}`);
  assert.ok(exact.datagrams < small.datagrams, `${exact.datagrams} against ${small.datagrams}`);
  assert.ok(exact.largest > 8192, `largest ${exact.largest}`);
});

test('a fixed receive size the process cannot allocate still delivers each datagram, without a busy loop', {
  timeout: 30e3,
  // The sanitizers' shadow memory does not fit under a limit of address space.
  skip: /asan/.test(process.env.LD_PRELOAD ?? '') && 'not under AddressSanitizer',
}, () => {
  const fixture = path.join(__dirname, 'fixtures', 'receive-no-memory.js');
  for (const mode of ['', 'batch']) {
    const out = execFileSync('bash', ['-c', 'ulimit -v 4000000 && exec "$0" "$1" "$2"', process.execPath, fixture, mode],
      { encoding: 'utf8' });
    assert.deepEqual(JSON.parse(out), {
      read: [{ data: 'one' }, { data: 'two' }, { data: 'three' }], errors: [], errorCount: 0,
    }, mode);
  }
});
