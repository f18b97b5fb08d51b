'use strict';
// Writes that must wait: the Python peer binds with the smallest receive
// buffer and reads nothing until released, so after its first datagram the
// kernel answers EAGAIN to every unicast.
const test = require('node:test');
const assert = require('node:assert/strict');
const { performance } = require('node:perf_hooks');
const { errno } = require('node:os').constants;
const { sleep, startPeer, typedArrayClasses } = require('./helpers');
const { openSender } = require('./fixtures/send-sockets');

const hasGc = typeof global.gc === 'function';

// Datagrams big enough that one fills the peer.
function payload(i, size = 3000) {
  const buf = Buffer.alloc(size, i & 0xff);
  buf.writeUInt16BE(i, 0);
  return buf;
}

// Sends and records each callback's argument in completion order.
function sendAll(sock, port, datas) {
  const results = [];
  const all = Promise.all(datas.map((data, i) => new Promise((resolve) => {
    sock.send(port, 0, data, (err) => { results.push({ i, err }); resolve(); });
  })));
  return { results, all };
}

async function withPeer(t, count) {
  const peer = await startPeer(count);
  const sender = openSender();
  t.after(() => { sender.close(); peer.kill(); });
  return { peer, sender };
}

test('sends queued behind a full peer wait without spinning, then go out in order', { timeout: 60e3 }, async (t) => {
  const count = 20;
  const { peer, sender } = await withPeer(t, count);
  const datas = Array.from({ length: count }, (_, i) => payload(i));
  const { results, all } = sendAll(sender, peer.port, datas);

  const stallMs = 2000;
  const cpuBefore = process.cpuUsage();
  const wallBefore = performance.now();
  await sleep(stallMs);
  const cpu = process.cpuUsage(cpuBefore);
  const wallMs = performance.now() - wallBefore;
  const cpuMs = (cpu.user + cpu.system) / 1000;
  // Spinning on writability would cost a whole core; a loaded machine may
  // add some, never this much.
  assert.ok(cpuMs < 0.25 * wallMs, `waiting cost ${cpuMs.toFixed(0)} ms of CPU in ${wallMs.toFixed(0)} ms`);
  assert.ok(results.length < count, 'no write waited: the peer was never full');
  assert.deepEqual(results.map((r) => r.i), results.map((_, i) => i));

  peer.release();
  const received = await peer.received;
  await all;
  assert.deepEqual(received.map((d) => d.data), datas);
  // Retries stay frequent however long the peer stalled.
  const last = received[received.length - 1].ms;
  assert.ok(last < 1000, `the last datagram came ${last} ms after the peer began reading`);
  assert.deepEqual(results, datas.map((_, i) => ({ i, err: undefined })));
});

test('a waiting request sends what its Buffers hold when it is written', { timeout: 60e3, skip: !hasGc && 'needs --expose-gc' }, async (t) => {
  // Each case builds a payload, changes it after send() while the request
  // waits, and says what must arrive then (null: nothing, refused as empty).
  const cases = [
    ['bytes changed after send()', () => {
      const buf = Buffer.from('before');
      return { data: buf, change: () => buf.write('after!'), expected: Buffer.from('after!') };
    }],
    ['an Array payload emptied and its elements collectable', () => {
      const parts = [Buffer.from('kept '), Buffer.from('alive '), Buffer.from('by the request')];
      return { data: parts, change: () => { parts.length = 0; }, expected: Buffer.from('kept alive by the request') };
    }],
    ['an Array payload whose elements are replaced', () => {
      const parts = [Buffer.from('original '), Buffer.from('elements')];
      return {
        data: parts,
        change: () => { parts[0] = Buffer.from('REPLACED '); parts.push(Buffer.from('more')); },
        expected: Buffer.from('original elements'),
      };
    }],
    ['an element whose memory is detached and collected', () => {
      const parts = [Buffer.from('head|'), Buffer.alloc(64, 0x55), Buffer.from('|tail')];
      return {
        data: parts,
        change: () => { structuredClone(parts[1].buffer, { transfer: [parts[1].buffer] }); },
        expected: Buffer.from('head||tail'),
      };
    }],
    ['a Buffer whose memory is detached and collected', () => {
      const buf = Buffer.alloc(64, 0x66);
      return { data: buf, change: () => { structuredClone(buf.buffer, { transfer: [buf.buffer] }); }, expected: null };
    }],
  ].map(([name, make]) => ({ name, ...make() }));

  const arriving = cases.filter((c) => c.expected !== null);
  const { peer, sender } = await withPeer(t, 1 + arriving.length);
  const filler = payload(0xffff);
  const { results, all } = sendAll(sender, peer.port, [filler, ...cases.map((c) => c.data)]);

  // Let the requests meet EAGAIN and back off before they are changed.
  await sleep(200);
  for (const c of cases) {
    c.change();
    c.data = null;
  }
  global.gc();
  await sleep(100);
  global.gc();
  peer.release();

  const received = await peer.received;
  await all;
  assert.deepEqual(received[0].data, filler);
  for (const [k, c] of arriving.entries()) assert.deepEqual(received[k + 1].data, c.expected, c.name);
  assert.deepEqual(results.map((r) => r.i), [0, ...cases.map((_, k) => k + 1)]);
  for (const [k, c] of cases.entries()) {
    const { err } = results[k + 1];
    if (c.expected !== null) assert.equal(err, undefined, c.name);
    else assert.equal(err?.errno, errno.ENODATA, c.name);
  }
});

test('a waiting request still goes out after bind() resets the poll interest', { timeout: 60e3 }, async (t) => {
  const { peer, sender } = await withPeer(t, 3);
  const datas = [payload(1), payload(2), payload(3)];
  const { results, all } = sendAll(sender, peer.port, datas);
  await sleep(100);
  // The socket is bound already (by its first send); binding its own port
  // again succeeds and watches readability alone.
  sender.bind(sender.address().port, 0);
  await sleep(100);
  peer.release();
  const received = await peer.received;
  await all;
  assert.deepEqual(received.map((d) => d.data), datas);
  assert.deepEqual(results, datas.map((_, i) => ({ i, err: undefined })));
});

test('a request that has waited through many retries still sends what its Buffers hold now', { timeout: 60e3, skip: !hasGc && 'needs --expose-gc' }, async (t) => {
  // Each case is the front request while it retries, and is changed only
  // after several retries; `expected` null: nothing is left to send.
  const resizable = (size) => new ArrayBuffer(size, { maxByteLength: size });
  const head = Buffer.from('head|');
  const tail = Buffer.from('|tail');
  const cases = [
    ['a Buffer whose memory is transferred and collected', () => {
      const buf = Buffer.alloc(64, 0x53);
      return { data: buf, change: () => { structuredClone(buf.buffer, { transfer: [buf.buffer] }); }, expected: null };
    }],
    ['an Array element whose memory is transferred and collected', () => {
      const part = Buffer.alloc(64, 0x53);
      return { data: [head, part, tail], change: () => { structuredClone(part.buffer, { transfer: [part.buffer] }); }, expected: Buffer.concat([head, tail]) };
    }],
    ['a length-tracking view of a shrunk resizable ArrayBuffer', () => {
      const ab = resizable(64);
      new Uint8Array(ab).fill(0x41);
      return { data: new Uint8Array(ab), change: () => ab.resize(4), expected: Buffer.from('AAAA') };
    }],
    ['a fixed view pushed out of bounds', () => {
      const ab = resizable(64);
      return { data: [head, new Uint8Array(ab, 0, 64), tail], change: () => ab.resize(4), expected: Buffer.concat([head, tail]) };
    }],
    ['length-tracking views of every element type, each after a Buffer, grown from nothing', () => {
      const ab = new ArrayBuffer(8, { maxByteLength: 64 });
      const views = typedArrayClasses().map((View) => new View(ab, 8));
      const grown = Buffer.from(Array.from({ length: 64 }, (_, i) => i));
      return {
        data: views.flatMap((view) => [head, view]),
        change: () => { ab.resize(64); new Uint8Array(ab).set(grown); },
        expected: Buffer.concat(views.flatMap(() => [head, grown.subarray(8)])),
      };
    }],
    ['a large resizable ArrayBuffer shrunk to nothing', () => {
      const ab = resizable(200000);
      return { data: [head, new DataView(ab), tail], change: () => ab.resize(0), expected: Buffer.concat([head, tail]) };
    }],
  ];
  for (const [name, make] of cases) {
    await t.test(name, async (t) => {
      const c = make();
      const filler = payload(0xfffe);
      const { peer, sender } = await withPeer(t, c.expected === null ? 1 : 2);
      const { results, all } = sendAll(sender, peer.port, [filler, c.data]);
      // The filler fills the peer; the case meets EAGAIN again and again.
      await sleep(150);
      c.change();
      c.data = null;
      global.gc();
      await sleep(150);
      global.gc();
      peer.release();
      const received = await peer.received;
      await all;
      assert.deepEqual(received.map((d) => d.data), c.expected === null ? [filler] : [filler, c.expected]);
      assert.equal(results[0].err, undefined);
      if (c.expected === null) assert.equal(results[1].err?.errno, errno.ENODATA);
      else assert.equal(results[1].err, undefined);
    });
  }
});

test('bind() keeps the writability that a waiting send watches for', { timeout: 60e3 }, async (t) => {
  for (const [name, run] of [
    // The peer is full already: the send meets EAGAIN inside send() and
    // waits for writability, with no retry timer running.
    ['bind() right after a send() that met a full peer', (sender, port, datas, done) => {
      sender.send(port, 0, datas[0], () => setTimeout(() => {
        sender.send(port, 0, datas[1], done);
        sender.bind(sender.address().port, 0);
      }, 20));
    }],
    ['send() then bind() inside a send callback', (sender, port, datas, done) => {
      sender.send(port, 0, datas[0], () => {
        sender.send(port, 0, datas[1], done);
        sender.bind(sender.address().port, 0);
      });
    }],
  ]) {
    await t.test(name, async (t) => {
      const { peer, sender } = await withPeer(t, 2);
      sender.bind(0, 0);
      const datas = [payload(1), payload(2)];
      let finished = false;
      run(sender, peer.port, datas, () => { finished = true; });
      await sleep(100);
      peer.release();
      for (let i = 0; i < 300 && !finished; i++) await sleep(10);
      assert.ok(finished, 'the last send never completed');
      const received = await peer.received;
      assert.deepEqual(received.map((d) => d.data), datas);
    });
  }
});
