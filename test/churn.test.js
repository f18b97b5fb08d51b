'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { NativeNetlink, NETLINK_USERSOCK, bound, sleep, startPeer, needsRoot } = require('./helpers');

const fdCount = () => fs.readdirSync('/proc/self/fd').length;
// Under AddressSanitizer freed memory sits in its quarantine, so resident
// memory says nothing there; the V8 heap still does.
const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');
const rssSlack = (mib) => (sanitized ? Infinity : mib * 1048576);

async function settle() {
  for (let i = 0; i < 4; ++i) {
    global.gc();
    await sleep(10);
  }
  return process.memoryUsage();
}

// A peer that binds and never reads, so that sends to it wait.
async function silentPeer(t) {
  const peer = await startPeer();
  // Its pipes are descriptors too: gone once it has exited.
  t.after(() => {
    peer.stop();
    return peer.closed;
  });
  return peer.port;
}

// Socket whose callbacks are counted and must never run once close() has
// returned.
function tracked(t, msgBufferSize = 0, hooks = {}) {
  const s = { reads: [], errors: [], closed: false };
  const after = (what) => {
    if (s.closed) s.late = `${what} after close()`;
  };
  s.socket = new NativeNetlink(NETLINK_USERSOCK, msgBufferSize, (buf, addr) => {
    after('read callback');
    s.reads.push(buf);
    hooks.read?.(buf, addr, s);
  }, (err) => {
    after('error callback');
    s.errors.push(err);
    hooks.error?.(err, s);
  });
  s.close = () => {
    s.socket.close();
    s.closed = true;
  };
  s.after = after;
  t.after(() => s.socket.close());
  return s;
}

test('10,000 instances come and go without leaking descriptors or memory', async (t) => {
  const sink = bound();
  const sinkPort = sink.address().port;
  const fds = fdCount();
  const registry = new FinalizationRegistry(() => { ++collected; });
  let collected = 0;

  // One life: bind (or not), send to itself, receive, query, close. Some are
  // closed with their datagram still queued or their send still due.
  function life(i) {
    return new Promise((resolve, reject) => {
      let pending = 2;
      const done = () => {
        if (--pending) return;
        s.getRecvBufferSize();
        s.address();
        s.close();
        assert.throws(() => s.address(), /Netlink socket is closed/);
        resolve();
      };
      const s = new NativeNetlink(NETLINK_USERSOCK, i % 3 === 0 ? 0 : 128 * (i % 5), (buf) => {
        if (buf.readUInt32LE(0) !== i) reject(new Error(`instance ${i} got a wrong datagram`));
        done();
      }, reject);
      registry.register(s, i);
      if (i % 7 === 3) {
        s.close();
        return resolve();
      }
      if (i % 2) s.bind(0, 0);
      // Sending binds an unbound socket; its own port is then known.
      const port = i % 2 ? s.address().port : 0;
      const payload = Buffer.alloc(16);
      payload.writeUInt32LE(i, 0);
      if (port === 0) {
        s.send(sinkPort, 0, payload, () => {}); // sending binds the socket
        const self = s.address().port;
        s.send(self, 0, payload, (err) => (err ? reject(err) : done()));
        return;
      }
      s.send(port, 0, i % 4 === 1 ? [payload.subarray(0, 3), payload.subarray(3)] : payload,
        (err) => (err ? reject(err) : done()));
      if (i % 11 === 5) {
        s.close(); // datagram queued, callback due: both dropped
        resolve();
      }
    });
  }

  async function round(from, to) {
    for (let i = from; i < to; i += 250) {
      const batch = [];
      for (let j = i; j < Math.min(i + 250, to); ++j) batch.push(life(j));
      await Promise.all(batch);
    }
  }

  await round(0, 2000);
  const warm = await settle();
  await round(2000, 10000);
  const end = await settle();
  await sleep(50);
  global.gc();
  await sleep(50);
  sink.close();

  t.diagnostic(`after 2,000: rss ${warm.rss}, heap ${warm.heapUsed}; after 10,000: rss ${end.rss}, heap ${end.heapUsed}`);
  assert.equal(fdCount(), fds - 1, 'descriptors are back');
  assert.ok(end.heapUsed < warm.heapUsed + 8 * 1048576,
    `heap settles: ${warm.heapUsed} then ${end.heapUsed}`);
  assert.ok(end.rss < warm.rss + rssSlack(64), `rss settles: ${warm.rss} then ${end.rss}`);
  assert.ok(collected >= 9900, `closed instances are collected (${collected} of 10000)`);
});

test('50 workers terminated with bound sockets and waiting sends release everything', async (t) => {
  const peer = await silentPeer(t);
  // The workers load the add-on and start their own loops once before the
  // baseline, so that what the runtime keeps for later workers is not counted.
  const warmup = new Worker(path.join(__dirname, 'fixtures', 'robust-worker.js'),
    { workerData: { peer, sockets: 1, sends: 1 } });
  await new Promise((resolve) => warmup.once('message', resolve));
  await warmup.terminate();
  await settle();
  const fds = fdCount();
  const before = process.memoryUsage();

  const errors = [];
  async function one(i) {
    const worker = new Worker(path.join(__dirname, 'fixtures', 'robust-worker.js'),
      { workerData: { peer, sockets: 3, sends: 6 } });
    worker.on('error', (err) => errors.push(err));
    if (i % 5 === 4) {
      // Terminated while it is still starting (or loading the add-on).
      await sleep(i % 3);
    } else {
      const message = await new Promise((resolve) => worker.once('message', resolve));
      assert.ok(message.waiting > 0, 'sends are waiting when the worker ends');
    }
    await worker.terminate();
  }

  for (let i = 0; i < 50; i += 5) {
    await Promise.all([0, 1, 2, 3, 4].map((j) => one(i + j)));
  }
  const after = await settle();
  t.diagnostic(`before: rss ${before.rss}, heap ${before.heapUsed}; after 50 workers: rss ${after.rss}, heap ${after.heapUsed}`);
  assert.deepEqual(errors, []);
  assert.equal(fdCount(), fds, 'descriptors are back');
  assert.ok(after.rss < before.rss + rssSlack(96), `rss settles: ${before.rss} then ${after.rss}`);
});

test('close() at every point a callback can run', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async (t) => {
  const fds = fdCount();

  // Ten datagrams queued at the receiver before its readable event: one
  // sender each, since a sender writes only its first send at once.
  function flood(t, port, n) {
    for (let i = 0; i < n; ++i) {
      const s = tracked(t);
      s.socket.send(port, 0, Buffer.from([i]), () => s.close());
    }
  }

  await t.test('in the read callback mid-batch', async (t) => {
    for (const k of [1, 5, 10]) {
      const r = tracked(t, k % 2 ? 0 : 64, {
        read: (buf, addr, s) => { if (s.reads.length === k) s.close(); },
      });
      r.socket.bind(0, 0);
      flood(t, r.socket.address().port, 10);
      await sleep(50);
      assert.equal(r.reads.length, k, `close() at datagram ${k} of 10`);
      assert.deepEqual(r.reads.map((b) => b[0]), [...Array(k).keys()], 'delivered buffers survive');
      assert.equal(r.late, undefined);
    }
  });

  await t.test('in the error callback of an overrun', async (t) => {
    const group = 16;
    const r = tracked(t, 0, { error: (err, s) => s.close() });
    r.socket.bind(0, 0);
    r.socket.setRecvBufferSize(1);
    r.socket.addMembership(group);
    // Multicast is not held back by a full member: the kernel drops and
    // leaves ENOBUFS pending. All but the first are written in one run.
    const sender = tracked(t);
    for (let i = 0; i < 40; ++i) sender.socket.send(0, 1 << (group - 1), Buffer.alloc(512, i), () => {});
    for (let i = 0; i < 200 && r.errors.length === 0; ++i) await sleep(5);
    await sleep(30);
    assert.equal(r.errors.length, 1);
    assert.equal(r.errors[0].errno, 105);
    assert.equal(r.errors[0].syscall, 'recvmsg');
    assert.equal(r.late, undefined);
  });

  await t.test('in the first, middle and last send callback of a run', async (t) => {
    for (const k of [1, 4, 8]) {
      const r = tracked(t);
      r.socket.bind(0, 0);
      const port = r.socket.address().port;
      const s = tracked(t);
      const calls = [];
      for (let i = 0; i < 8; ++i) {
        s.socket.send(port, 0, Buffer.from([i]), (err) => {
          s.after('send callback');
          assert.equal(err, undefined);
          calls.push(i);
          if (calls.length === k) s.close();
        });
      }
      await sleep(50);
      assert.deepEqual(calls, [...Array(k).keys()], `close() in send callback ${k} of 8`);
      assert.equal(s.late, undefined);
      // Everything was written before the run: the peer has all of it.
      assert.equal(r.reads.length, 8);
    }
  });

  await t.test('in a callback of another instance', async (t) => {
    const peer = await silentPeer(t);
    for (const where of ['read', 'send']) {
      // The victim has datagrams queued, a completion due and sends waiting
      // on a full peer when another instance closes it.
      const victim = tracked(t, 4096);
      victim.socket.bind(0, 0);
      const sends = [];
      for (let i = 0; i < 6; ++i) {
        victim.socket.send(peer, 0, Buffer.alloc(1500, i), () => {
          victim.after('send callback');
          sends.push(i);
        });
      }
      flood(t, victim.socket.address().port, 5);
      const closer = tracked(t, 0, { read: () => victim.close() });
      closer.socket.bind(0, 0);
      if (where === 'read') {
        const other = tracked(t);
        other.socket.send(closer.socket.address().port, 0, Buffer.from('x'), () => {});
      } else {
        closer.socket.send(closer.socket.address().port, 0, Buffer.from('x'), () => victim.close());
      }
      await sleep(80);
      assert.ok(victim.closed, `closed from a ${where} callback`);
      assert.equal(victim.late, undefined);
      assert.ok(sends.length < 6, 'sends were still waiting');
    }
  });

  await sleep(20);
  assert.equal(fdCount(), fds, 'descriptors are back');
});
