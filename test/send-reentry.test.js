'use strict';
// Send callbacks that call back into their socket, and closing with sends
// still queued.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { NativeNetlink, NETLINK_USERSOCK, noop, sleep, sendAsync, startPeer, needsRoot } = require('./helpers');
const { openReceiver, openSender, uncollected } = require('./fixtures/send-sockets');
const { addNamespace } = require('./fixtures/netns');

const hasGc = typeof global.gc === 'function';

test('send() inside a send callback is written and called back later, in order', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  const sender = openSender();
  t.after(() => { receiver.close(); sender.close(); });

  await t.test('a chain: each callback sends the next', async () => {
    const length = 30;
    const log = [];
    await new Promise((resolve) => {
      const step = (i) => {
        let inSend = true;
        sender.send(receiver.port, 0, Buffer.from(`link ${i}`), (err) => {
          log.push({ i, err, inSend });
          // Each link waits for a later run, so the loop gets round to
          // this long before the chain ends.
          if (i === 0) setImmediate(() => log.push('immediate'));
          if (i + 1 < length) step(i + 1);
          else resolve();
        });
        inSend = false;
      };
      step(0);
    });
    const immediate = log.indexOf('immediate');
    assert.ok(immediate > 0 && immediate < length, `the loop got round at position ${immediate} of the chain`);
    log.splice(immediate, 1);
    assert.deepEqual(log, Array.from({ length }, (_, i) => ({ i, err: undefined, inSend: false })));
    for (let i = 0; i < length; i++) assert.equal((await receiver.next()).data.toString(), `link ${i}`);
  });

  await t.test('from the first of a burst: after the whole burst', async () => {
    const log = [];
    let inFirst = false;
    await new Promise((resolve) => {
      for (const name of ['a', 'b', 'c']) {
        sender.send(receiver.port, 0, Buffer.from(name), () => {
          log.push(name);
          if (name !== 'a') return;
          inFirst = true;
          sender.send(receiver.port, 0, Buffer.from('nested'), () => {
            log.push(inFirst ? 'nested inside a' : 'nested');
            resolve();
          });
          inFirst = false;
        });
      }
    });
    assert.deepEqual(log, ['a', 'b', 'c', 'nested']);
    const arrived = [];
    for (let i = 0; i < 4; i++) arrived.push((await receiver.next()).data.toString());
    assert.deepEqual(arrived, ['a', 'b', 'c', 'nested']);
  });
});

test('close() inside the first of several callbacks: the others never run', { timeout: 30e3 }, async (t) => {
  const receiver = openReceiver();
  t.after(() => receiver.close());
  // Where the later requests are when the first callback closes the socket.
  for (const [name, target] of [
    ['the others completed and due in the same run', async () => ({ port: receiver.port, stop() {} })],
    ['the others waiting on a full peer', async () => {
      const peer = await startPeer();
      return { port: peer.port, stop: peer.kill };
    }],
  ]) {
    await t.test(name, async () => {
      const { port, stop } = await target();
      const sender = openSender();
      const log = [];
      for (const i of [0, 1, 2, 3]) {
        sender.send(port, 0, Buffer.alloc(3000, i), (err) => {
          log.push(`cb ${i}`);
          sender.close();
          log.push(`returned ${i} ${err}`);
        });
      }
      // Absence can only be waited for: long enough for any due run and
      // several retries, and the closed socket must not be touched again.
      await sleep(200);
      stop();
      assert.deepEqual(log, ['cb 0', 'returned 0 undefined']);
      assert.throws(() => sender.send(port, 0, Buffer.from('x'), () => {}), { message: 'Netlink socket is closed' });
    });
  }
});

test('requests are released with their socket\'s close or their callback', { timeout: 60e3, skip: !hasGc && 'needs --expose-gc' }, async (t) => {
  const receiver = openReceiver();
  t.after(() => receiver.close());
  // Each way sends a burst of Buffer and Array payloads, ends it, and says
  // which callbacks may have run.
  for (const [name, end, ran] of [
    ['closed right after the burst: nothing called', async (sender) => sender.close(), []],
    ['closed while the later ones wait on a full peer', async (sender, waited) => {
      await waited;
      sender.close();
    }, [0]],
    ['all delivered, then closed', async (sender, waited, all) => {
      await all;
      sender.close();
    }, [0, 1, 2, 3]],
  ]) {
    await t.test(name, async () => {
      const called = [];
      const full = name.includes('full peer');
      const peer = full ? await startPeer() : null;
      const port = full ? peer.port : receiver.port;
      const left = await uncollected(async (track) => {
        const sender = openSender();
        track(sender, 'socket');
        const datas = [
          Buffer.alloc(3000, 1),
          [Buffer.alloc(1500, 2), Buffer.alloc(1500, 3)],
          Buffer.alloc(3000, 4),
          [Buffer.alloc(3000, 5)],
        ];
        let first;
        const waited = new Promise((resolve) => { first = resolve; });
        const all = Promise.all(datas.map((data, i) => {
          track(data, `payload ${i}`);
          if (Array.isArray(data)) data.forEach((part, k) => track(part, `payload ${i} element ${k}`));
          return new Promise((resolve) => {
            const callback = () => {
              called.push(i);
              if (i === 0) first();
              resolve();
            };
            track(callback, `callback ${i}`);
            sender.send(port, 0, data, callback);
          });
        }));
        await end(sender, waited, all);
      });
      peer?.kill();
      await sleep(50);
      assert.deepEqual(called, ran);
      assert.deepEqual(left, []);
    });
  }
});

test('a throwing send callback is an uncaught exception and the run goes on', { timeout: 60e3 }, async () => {
  const { stdout } = await new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(__dirname, 'fixtures', 'send-throwing-callbacks.js')], { timeout: 30e3 },
      (err, out) => (err ? reject(Object.assign(err, { stdout: out })) : resolve({ stdout: out })));
  });
  const { log, received } = JSON.parse(stdout);
  // Each thrown value reaches 'uncaughtException' itself, right after its
  // callback, before the next callback of the same run.
  assert.deepEqual(log, [
    'cb 0', 'cb 1', 'uncaught 1', 'cb 2', 'cb 3', 'uncaught 3', 'cb 4', 'uncaught 4', 'cb 5', 'after undefined',
  ]);
  assert.deepEqual(received, ['datagram 0', 'datagram 1', 'datagram 2', 'datagram 3', 'datagram 4', 'datagram 5', 'after']);
});

test('an awaited chain of sends leaves the loop to its other handles', { skip: needsRoot('it adds network namespaces and links'), timeout: 60e3 }, async (t) => {
  // A namespace of its own: no multicast from anything else reaches the
  // receiver, so every datagram and every error here is the chain's.
  const ns = addNamespace(`talvorin-${process.pid}-chain`);
  const mask = 1;
  const count = 2000;
  const got = [];
  const errors = [];
  const receiver = new NativeNetlink(NETLINK_USERSOCK, 0, (data) => got.push(data.readUInt32LE(0)),
    (err) => errors.push(err.code), { netns: ns.path });
  const sender = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop, { netns: ns.path });
  t.after(() => { receiver.close(); sender.close(); ns.remove(); });
  receiver.bind(0, mask);

  let immediates = 0;
  let spinning = true;
  const spin = () => { if (spinning) { ++immediates; setImmediate(spin); } };
  setImmediate(spin);
  const results = new Set();
  const data = Buffer.alloc(64);
  for (let i = 0; i < count; i++) {
    data.writeUInt32LE(i, 0);
    // A multicast to port 0 reaches the members and is refused as a unicast.
    const err = await new Promise((resolve) => sender.send(0, mask, data, resolve));
    results.add(err?.code);
  }
  const during = { immediates, received: got.length };
  spinning = false;
  for (let i = 0; i < 100 && got.length < count; i++) await sleep(10);

  assert.deepEqual([...results], ['ECONNREFUSED']);
  // Each completion waits for the loop to come round: setImmediate and the
  // receiver ran all through the chain, not once at its end (when the
  // receiver would have been overrun long before).
  assert.deepEqual(errors, [], 'the receiver was overrun');
  assert.deepEqual(got, Array.from({ length: count }, (_, i) => i));
  assert.ok(during.immediates >= count / 4, `setImmediate ran ${during.immediates} times during ${count} sends`);
  assert.ok(during.received >= count / 2, `${during.received} of ${count} datagrams were read during the chain`);
});
