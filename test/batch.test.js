'use strict';
// Batch mode (the constructor's `batch` option): one read callback per
// readable event with every datagram read in it, in one ArrayBuffer that a
// table of 8 words per datagram describes.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { NativeNetlink, NETLINK_USERSOCK, noop, sleep, sendAsync, needsRoot } = require('./helpers');
const { addNamespace } = require('./fixtures/netns');

const BURST = path.join(__dirname, 'fixtures', 'receive-burst.py');
const SEND = path.join(__dirname, 'fixtures', 'send-datagrams.py');
const BATCH_WORKER = path.join(__dirname, 'fixtures', 'batch-worker.js');

const SOL_NETLINK = 270;
const NETLINK_PKTINFO = 3;
const SO_RCVBUFFORCE = 33;
const NONE = 0xffffffff;
const TRUNCATED = 1;
const HAS_GROUP = 2;

// The rows of a batch as objects, with each datagram's bytes.
function rows(data, table) {
  const out = [];
  for (let i = 0; i < table.length; i += 8) {
    out.push({
      offset: table[i], length: table[i + 1], fullLength: table[i + 2], port: table[i + 3],
      groups: table[i + 4], group: table[i + 5], nsid: table[i + 6], flags: table[i + 7],
      bytes: data.subarray(table[i], table[i] + table[i + 1]),
    });
  }
  return out;
}

// A bound batch-mode socket that records each call.
function listen(msgBufferSize, read, options = {}, groups = 0) {
  const calls = [];
  const errors = [];
  let wake = () => {};
  const sock = new NativeNetlink(NETLINK_USERSOCK, msgBufferSize, function onBatch(data, table) {
    calls.push({ data, table, self: this, rows: rows(data, table) });
    try {
      if (read) read.call(this, data, table);
    } finally {
      wake();
    }
  }, (err) => { errors.push(err); wake(); }, { ...options, batch: true });
  sock.bind(0, groups);
  const datagrams = () => calls.reduce((n, c) => n + c.rows.length, 0);
  const until = (count) => new Promise((resolve, reject) => {
    wake = () => {
      if (errors.length > 0) reject(errors[0]);
      else if (datagrams() >= count) resolve(calls);
    };
    wake();
  });
  return { sock, calls, errors, until, port: sock.address().port };
}

// Under AddressSanitizer freed memory sits in its quarantine: resident
// memory says nothing there.
const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');

async function settledRss() {
  for (let i = 0; i < 4; ++i) {
    global.gc();
    await sleep(10);
  }
  return process.memoryUsage().rss;
}

function payload(length, seed) {
  return Buffer.from(Array.from({ length }, (_, i) => (i * 7 + seed) & 0xff));
}

// Queues the datagrams from another process; resolves with its port id.
function sendAll(port, lengths) {
  return Number(execFileSync('python3', [SEND, String(port), ...lengths.map(String)], { encoding: 'utf8' }));
}

function burst(port, count, size = 100) {
  execFileSync('python3', [BURST, String(port), '0', String(count), String(size)]);
}

test('the batch option is a boolean; false or absent keeps one call per datagram', async (t) => {
  for (const batch of [1, 'yes', null, {}]) {
    assert.throws(() => new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop, { batch }),
      { name: 'TypeError', message: 'Invalid batch -- must be a boolean' });
  }
  for (const options of [{ batch: false }, { batch: undefined }, {}]) {
    await t.test(JSON.stringify(options), async () => {
      const got = [];
      const sock = new NativeNetlink(NETLINK_USERSOCK, 0, (data, from) => got.push([String(data), from]), noop, options);
      try {
        sock.bind(0, 0);
        burst(sock.address().port, 2, 8);
        while (got.length < 2) await sleep(10);
        assert.deepEqual(got.map(([d]) => d), ['000000xx', '000001xx']);
        assert.equal(typeof got[0][1].port, 'number');
      } finally {
        sock.close();
      }
    });
  }
});

test('one call carries every datagram of the event: bytes, lengths, sender and flags, in one ArrayBuffer', async (t) => {
  const cases = [
    { mode: 0, lengths: [100, 64, 1, 65, 4097, 60000, 3] },
    { mode: 64, lengths: [100, 64, 1, 3] },
    { mode: 8192, lengths: [100, 8192, 9000, 1] },
  ];
  for (const c of cases) {
    await t.test(`receive mode ${c.mode}`, async () => {
      const rx = listen(c.mode);
      try {
        const port = sendAll(rx.port, c.lengths);
        const [call] = await rx.until(c.lengths.length);
        assert.equal(rx.calls.length, 1);
        assert.equal(call.self, rx.sock);
        assert.ok(Buffer.isBuffer(call.data));
        assert.ok(call.table instanceof Uint32Array);
        // The table first, then the datagrams, and nothing after the last.
        assert.equal(call.data.buffer, call.table.buffer);
        assert.equal(call.table.byteOffset, 0);
        assert.equal(call.data.byteOffset, call.table.byteLength);
        const last = call.rows[call.rows.length - 1];
        assert.equal(call.data.length, last.offset + last.length);
        call.rows.forEach((row, k) => {
          const kept = c.mode === 0 ? c.lengths[k] : Math.min(c.mode, c.lengths[k]);
          assert.equal(row.offset % 8, 0);
          assert.deepEqual(row.bytes, payload(c.lengths[k], k + 1).subarray(0, kept));
          assert.deepEqual({ ...row, bytes: undefined, offset: undefined }, {
            length: kept, fullLength: c.lengths[k], port, groups: 0, group: NONE, nsid: NONE,
            flags: kept < c.lengths[k] ? TRUNCATED : 0, bytes: undefined, offset: undefined,
          });
          if (k > 0) assert.ok(row.offset >= call.rows[k - 1].offset + call.rows[k - 1].length);
        });
      } finally {
        rx.sock.close();
      }
    });
  }
});

test('a batch ends at 32 datagrams, past 64 KiB (peek mode) or at 1 MiB of receive sizes (fixed mode); the rest come with the next event', async (t) => {
  // [receive mode, datagrams, size, datagrams per call]
  const cases = [
    [0, 40, 100, [32, 8]], [0, 40, 4000, [17, 17, 6]], [0, 3, 60000, [1, 1, 1]],
    [8192, 40, 100, [32, 8]], [65536, 20, 100, [16, 4]], [300000, 5, 100, [3, 2]], [1 << 21, 3, 100, [1, 1, 1]],
  ];
  for (const [mode, count, size, expected] of cases) {
    await t.test(`receive mode ${mode}, ${count} of ${size} bytes`, async () => {
      const between = [];
      const rx = listen(mode, () => setImmediate(() => between.push(rx.calls.length)));
      try {
        burst(rx.port, count, size);
        await rx.until(count);
        assert.deepEqual(rx.calls.map((c) => c.rows.length), expected);
        // Each call had an event of its own: the loop's other work ran in between.
        assert.deepEqual(between.slice(0, expected.length - 1), expected.slice(1).map((_, i) => i + 1));
        const seqs = rx.calls.flatMap((c) => c.rows.map((r) => r.bytes.subarray(0, 6).toString()));
        assert.deepEqual(seqs, Array.from({ length: count }, (_, i) => String(i).padStart(6, '0')));
        for (const c of rx.calls) assert.ok(c.data.buffer.byteLength <= Math.max(65536 + size + 8, 1 << 20) + 32 * 32);
      } finally {
        rx.sock.close();
      }
    });
  }
});

// The batch's memory is not cleared before it is filled: the padding that
// aligns each datagram must be written too, or it would show whatever freed
// memory held before.
test('the bytes between a batch\'s datagrams are zeros', async (t) => {
  for (const mode of [0, 8192]) {
    await t.test(`receive mode ${mode}`, async () => {
      const rx = listen(mode);
      try {
        for (let round = 1; round <= 20; round++) {
          // Freed memory full of 'x' first, then datagrams of lengths that
          // leave 1 to 7 bytes of padding.
          burst(rx.port, 32, 4000);
          burst(rx.port, 32, 8 * round + (round % 7) + 1);
          await rx.until(64 * round);
        }
        for (const { data, rows: batch } of rx.calls) {
          let end = 0;
          for (const row of batch) {
            assert.ok(data.subarray(end, row.offset).every((b) => b === 0), `padding before offset ${row.offset}`);
            end = row.offset + row.length;
          }
          assert.equal(end, data.length);
        }
      } finally {
        rx.sock.close();
      }
    });
  }
});

test('a batch\'s memory is its own: kept views survive later batches, a transfer moves that batch alone', async () => {
  const rx = listen(8192);
  try {
    burst(rx.port, 3);
    await rx.until(3);
    const kept = rows(rx.calls[0].data, rx.calls[0].table).map((r) => r.bytes);
    burst(rx.port, 3);
    await rx.until(6);
    const second = rx.calls[1];
    const copy = Buffer.from(second.data);
    const moved = structuredClone(second.data.buffer, { transfer: [second.data.buffer] });
    assert.deepEqual(Buffer.from(moved, second.table.length * 4 || 3 * 32), copy);
    assert.equal(second.data.length, 0);
    assert.equal(second.table.length, 0);
    // The next batch is received into the same staging memory as these.
    burst(rx.port, 3);
    await rx.until(9);
    global.gc?.();
    await sleep(20);
    for (const [i, bytes] of kept.entries()) assert.equal(bytes.toString(), String(i).padStart(6, '0') + 'x'.repeat(94));
    assert.equal(rx.calls[2].rows[2].bytes.toString(), '000002' + 'x'.repeat(94));
  } finally {
    rx.sock.close();
  }
});

test('the receive slots that a burst made resident are given back once the queue is read empty', { skip: sanitized && 'freed memory sits in the sanitizer\'s quarantine' }, async (t) => {
  // [datagrams of 32000 bytes per socket, datagrams per call]: a full
  // batch that takes the last of the queue, or a full one and the rest.
  for (const [datagrams, calls] of [[32, [32]], [50, [32, 18]]]) {
    await t.test(`${datagrams} datagrams`, async () => {
      // Only the counts and the last datagram's first and last six bytes
      // are kept: each batch's own memory goes with the GC.
      const count = 32;
      const batches = Array.from({ length: count }, () => []);
      let wake = () => {};
      const sockets = batches.map((got) => {
        const sock = new NativeNetlink(NETLINK_USERSOCK, 32768, (data, table) => {
          const start = table[table.length - 8];
          const end = start + table[table.length - 7];
          got.push([table.length / 8, data.toString('latin1', start, start + 6) + data.toString('latin1', end - 6, end)]);
          wake();
        }, (err) => assert.fail(err), { batch: true });
        sock.bind(0, 0);
        sock.setOption(1, SO_RCVBUFFORCE, 2 << 20);
        return sock;
      });
      const ports = sockets.map((sock) => sock.address().port).join(',');
      const received = (n) => new Promise((resolve) => {
        wake = () => batches.flat().reduce((sum, [rows]) => sum + rows, 0) >= n && resolve();
        wake();
      });
      try {
        // Every socket has its slots (untouched past the first page) before the measure.
        burst(ports, 1);
        await received(count);
        const before = await settledRss();
        for (const got of batches) got.length = 0;
        burst(ports, datagrams, 32000);
        await received(count * datagrams);
        const last = `${String(datagrams - 1).padStart(6, '0')}xxxxxx`;
        for (const got of batches) {
          assert.deepEqual(got.map(([rows]) => rows), calls);
          assert.equal(got.at(-1)[1], last);
        }
        const grown = (await settledRss()) - before;
        assert.ok(grown < count * 128 * 1024, `resident memory grew by ${grown} bytes for ${count} idle sockets`);
        // The slots given back receive as before.
        for (const got of batches) got.length = 0;
        burst(ports, 2, 32000);
        await received(count * 2);
        for (const got of batches) assert.deepEqual(got, [[2, '000001xxxxxx']]);
      } finally {
        for (const sock of sockets) sock.close();
      }
    });
  }
});

test('close() inside the batch callback: nothing more is delivered, the views stay valid', async (t) => {
  for (const mode of [0, 128]) {
    await t.test(`receive mode ${mode}`, async () => {
      const rx = listen(mode, function onBatch() { this.close(); });
      burst(rx.port, 40);
      while (rx.calls.length === 0) await sleep(10);
      await sleep(50);
      assert.equal(rx.calls.length, 1);
      assert.equal(rx.calls[0].rows.length, 32);
      assert.deepEqual(rx.errors, []);
      assert.throws(() => rx.sock.address(), { message: 'Netlink socket is closed' });
      global.gc?.();
      await sleep(20);
      assert.equal(rx.calls[0].rows[31].bytes.toString(), '000031' + 'x'.repeat(94));
    });
  }
});

test('methods called from the batch callback, a send to itself included, work as in a datagram\'s callback', async () => {
  const rx = listen(0, function onBatch(data, table) {
    if (data.subarray(table[0], table[0] + table[1]).toString() === 'ping') {
      assert.equal(this.address().port, rx.port);
      this.send(rx.port, 0, Buffer.from('pong'), noop);
    }
  });
  try {
    assert.equal(await sendAsync(rx.sock, rx.port, 0, Buffer.from('ping')), undefined);
    await rx.until(2);
    assert.deepEqual(rx.calls.map((c) => c.rows[0].bytes.toString()), ['ping', 'pong']);
  } finally {
    rx.sock.close();
  }
});

test('an overrun is reported to the error callback and batches go on', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  // Its own namespace: only the multicasts sent here reach the socket.
  const ns = addNamespace(`talvorin-${process.pid}-batch`);
  t.after(() => ns.remove());
  const rx = listen(0, undefined, { netns: ns.path }, 1);
  try {
    rx.sock.setRecvBufferSize(4096);
    execFileSync('ip', ['netns', 'exec', ns.name, 'python3', BURST, '0', '1', '300', '1000']);
    while (rx.errors.length === 0) await sleep(10);
    assert.equal(rx.errors[0].code, 'ENOBUFS');
    assert.equal(rx.errors[0].syscall, 'recvmsg');
    const before = rx.calls.length;
    rx.errors.length = 0;
    execFileSync('ip', ['netns', 'exec', ns.name, 'python3', SEND, String(rx.port), '5']);
    while (rx.calls.length === before || rx.calls.at(-1).rows.at(-1).length !== 5) await sleep(10);
    assert.deepEqual(rx.calls.at(-1).rows.at(-1).bytes, payload(5, 1));
    assert.deepEqual(rx.errors, []);
  } finally {
    rx.sock.close();
  }
});

test('with NETLINK_PKTINFO on, each row names the group it came through', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async () => {
  const rx = listen(0);
  const tx = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  try {
    rx.sock.setOption(SOL_NETLINK, NETLINK_PKTINFO, true);
    rx.sock.addMembership(5);
    tx.bind(0, 0);
    // A multicast to port 0 reaches the members and reports ECONNREFUSED.
    await sendAsync(tx, 0, 1 << 4, Buffer.from('group five'));
    await sendAsync(tx, rx.port, 0, Buffer.from('unicast'));
    const from = tx.address().port;
    // Other suites may use the group.
    const ours = () => rx.calls.flatMap((c) => c.rows).filter((r) => r.port === from);
    while (ours().length < 2) await sleep(10);
    assert.deepEqual(ours().map((r) => [r.bytes.toString(), r.groups, r.group, r.flags, r.nsid]), [
      ['group five', 1 << 4, 5, HAS_GROUP, NONE],
      ['unicast', 0, 0, HAS_GROUP, NONE],
    ]);
  } finally {
    rx.sock.close();
    tx.close();
  }
});

test('a batch callback that throws reaches uncaughtException and the socket goes on', async (t) => {
  const thrown = [];
  const listeners = process.listeners('uncaughtException');
  process.removeAllListeners('uncaughtException');
  process.on('uncaughtException', (err) => thrown.push(err));
  t.after(() => {
    process.removeAllListeners('uncaughtException');
    for (const l of listeners) process.on('uncaughtException', l);
  });
  const failure = new Error('from the batch');
  const rx = listen(0, () => { if (rx.calls.length === 1) throw failure; });
  try {
    burst(rx.port, 3);
    await rx.until(3);
    burst(rx.port, 2);
    await rx.until(5);
    assert.deepEqual(thrown, [failure]);
    assert.deepEqual(rx.calls.map((c) => c.rows.length), [3, 2]);
  } finally {
    rx.sock.close();
  }
});

test('workers receiving batches may end or be terminated inside the callback; the process goes on', { timeout: 60e3 }, async () => {
  for (const end of ['exit', 'terminate', 'return']) {
    for (let i = 0; i < 3; ++i) {
      const worker = new Worker(BATCH_WORKER, { workerData: { end } });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      const message = await Promise.race([
        new Promise((resolve) => worker.once('message', resolve)),
        exited.then(() => undefined),
      ]);
      if (end === 'terminate') {
        assert.equal(message?.inside, true);
        await worker.terminate();
      }
      assert.equal(await exited, end === 'terminate' ? 1 : 0);
    }
  }
  // The add-on still works here.
  const rx = listen(0);
  burst(rx.port, 2);
  await rx.until(2);
  rx.sock.close();
});
