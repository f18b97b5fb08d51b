'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { createHook } = require('node:async_hooks');
const {
  NativeNetlink, NETLINK_USERSOCK, noop, bound, unusedPort, turns, sleep, startPeer, needsRoot,
} = require('./helpers');
const { netlinkDescriptors } = require('./fixtures/foundation-procfs');
const { addNamespace } = require('./fixtures/netns');

const LOOP = path.join(__dirname, 'fixtures', 'foundation-loop.js');
const BURST = path.join(__dirname, 'fixtures', 'receive-burst.py');

// Runs the loop fixture in `mode`; with `wake`, sends it one datagram once it
// has reported its port. Resolves with its lines (port ids elided), what the
// parent's socket received and the exit code.
function runLoop(mode, wake, batch = false) {
  return new Promise((resolve, reject) => {
    const received = [];
    const parent = bound((buf) => received.push(String(buf)), reject);
    const child = spawn(process.execPath, [LOOP, mode, String(parent.address().port), ...(batch ? ['batch'] : [])],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    // A safety net only: a child that the socket wrongly keeps alive.
    const timer = setTimeout(() => child.kill(), 30000);
    let out = '';
    const lines = [];
    child.stdout.on('data', (chunk) => {
      out += chunk;
      let nl;
      while ((nl = out.indexOf('\n')) !== -1) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        const port = /^port (\d+)$/.exec(line);
        lines.push(port ? 'port' : line);
        if (port && wake) {
          parent.send(Number(port[1]), 0, Buffer.from('wake'), (err) => {
            if (err) lines.push(`wake ${err.code}`);
          });
        }
      }
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      // Whatever the child sent has reached our queue by now.
      setImmediate(() => {
        parent.close();
        resolve({ lines, received, code, signal });
      });
    });
  });
}

test('whether a socket keeps its process alive', async (t) => {
  // [mode, send it a datagram, its lines]
  const cases = [
    ['unbound', false, ['exit open']],
    ['bound', true, ['port', 'read wake', 'exit closed']],
    ['bound-unref', false, ['port', 'exit open']],
    ['unref-before-bind', false, ['port', 'exit open']],
    ['unref-unref-ref', true, ['port', 'read wake', 'exit closed']],
    ['bound-closed', false, ['exit closed']],
    ['unref-send-delivered', false, ['port', 'sent ok', 'exit open']],
    ['unref-send-refused', false, ['port', 'sent ECONNREFUSED', 'exit open']],
  ];
  // Batch mode holds the loop the same way.
  const batched = cases.filter(([mode]) => ['bound', 'bound-unref', 'unref-unref-ref'].includes(mode));
  const runs = await Promise.all([
    ...cases.map(([mode, wake]) => runLoop(mode, wake)),
    ...batched.map(([mode, wake]) => runLoop(mode, wake, true)),
  ]);
  const all = [...cases, ...batched.map(([mode, ...rest]) => [`${mode}, batch mode`, ...rest])];
  for (const [i, [mode, , expected]] of all.entries()) {
    await t.test(mode, () => {
      const { lines, received, code, signal } = runs[i];
      assert.deepEqual({ lines, code, signal }, { lines: expected, code: 0, signal: null });
      assert.deepEqual(received, mode === 'unref-send-delivered' ? ['hi'] : []);
    });
  }
});

const closed = { name: 'Error', message: 'Netlink socket is closed' };
const numberExpected = { name: 'TypeError', message: 'A number was expected' };

test('a closed socket refuses every method but close()', async (t) => {
  const buf = Buffer.from('x');
  // [method, arguments, error]; numbers are converted before the check.
  const cases = [
    ['ref', [], closed],
    ['unref', [], closed],
    ['address', [], closed],
    ['bind', [0, 0], closed],
    ['send', [0, 0, buf, noop], closed],
    ['send', [0, 0, [buf, buf], noop], closed],
    ['send', [0, 0, 'not data', noop], closed],
    ['send', [0, 0, buf], closed],
    ['sendBatch', [0, 0, [buf], noop], closed],
    ['addMembership', [1], closed],
    ['dropMembership', [1], closed],
    ['getRecvBufferSize', [], closed],
    ['setRecvBufferSize', [65536], closed],
    ['getSendBufferSize', [], closed],
    ['setSendBufferSize', [65536], closed],
    ['bind', ['0', 0], numberExpected],
    ['bind', [0], numberExpected],
    ['send', [0, '0', buf, noop], numberExpected],
    ['send', [], numberExpected],
    ['addMembership', [], numberExpected],
    ['dropMembership', [null], numberExpected],
    ['setRecvBufferSize', ['1'], numberExpected],
    ['setSendBufferSize', [], numberExpected],
  ];
  let called = 0;
  const sockets = [
    ['never bound', new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop)],
    ['bound', bound(() => ++called, () => ++called)],
  ];
  for (const [kind, s] of sockets) {
    assert.equal(s.close(), undefined);
    assert.equal(s.close(), undefined);
    await t.test(kind, () => {
      for (const [method, args, expected] of cases)
        assert.throws(() => s[method](...args), expected, `${method}(${args.map(String)})`);
      assert.equal(s.close(), undefined);
    });
  }
  await turns();
  assert.equal(called, 0);
});

test('close() drops queued and due sends without their callbacks', async (t) => {
  const peer = await startPeer();
  t.after(peer.stop);
  const registry = new FinalizationRegistry((name) => released.push(name));
  const released = [];
  const calls = [];

  const s = bound();
  (() => {
    // Due: failed at once, its completion waits for the next turn.
    const refused = () => calls.push('refused');
    s.send(unusedPort(), 0, Buffer.from('x'), refused);
    registry.register(refused, 'due callback');
    // Waiting: the peer stops taking datagrams after a few.
    for (let i = 0; i < 16; ++i) {
      const waiting = () => calls.push('waiting');
      const data = Buffer.alloc(1024, i);
      s.send(peer.port, 0, data, waiting);
      registry.register(waiting, `waiting callback ${i}`);
      registry.register(data, `waiting buffer ${i}`);
    }
    s.close();
  })();
  await sleep(50);
  assert.deepEqual(calls, []);

  // What the dropped requests held is free to go.
  for (let i = 0; i < 50 && released.length < 33; ++i) {
    global.gc();
    await turns(1);
  }
  assert.equal(released.length, 33, released.join());
});

test('close() inside a callback ends the run it was called from', async (t) => {
  await t.test('read callback: the rest of the batch is not delivered', async () => {
    const got = [];
    const s = bound(function (buf) {
      got.push(String(buf));
      this.close();
    }, (err) => got.push(err.code));
    // One sender each: an idle socket writes inside send(), so all three are
    // queued at the receiver before its readable event.
    const senders = ['one', 'two', 'three'].map((word) => {
      const sender = bound();
      sender.send(s.address().port, 0, Buffer.from(word), noop);
      return sender;
    });
    await sleep(50);
    for (const sender of senders) sender.close();
    assert.deepEqual(got, ['one']);
  });

  await t.test('send callback: the other completions are not run', async () => {
    const calls = [];
    const s = bound();
    const port = unusedPort();
    for (let i = 0; i < 3; ++i) {
      s.send(port, 0, Buffer.from('x'), (err) => {
        calls.push(err.code);
        s.close();
      });
    }
    await sleep(50);
    assert.deepEqual(calls, ['ECONNREFUSED']);
  });
});

test('close() from an async hook\'s before() keeps the callback about to run from running', { skip: needsRoot('it adds network namespaces and links'), timeout: 60e3 }, async (t) => {
  // Its own namespace: only the datagrams sent here reach the receivers.
  const ns = addNamespace(`talvorin-${process.pid}-hooks`);
  t.after(() => ns.remove());
  const open = (msgBufferSize, calls, batch = false) => new NativeNetlink(NETLINK_USERSOCK, msgBufferSize,
    (data) => calls.push(`read ${data.length}`), (err) => calls.push(err.code), { netns: ns.path, batch });

  // The resources of every socket and send, so that before() knows whose
  // callback is about to run; it closes `target` there, once.
  const resources = new Map();
  let target = null;
  let closedInBefore;
  const hook = createHook({
    init(id, type, trigger, resource) {
      if (type.startsWith('netlink:')) resources.set(id, resource);
    },
    before(id) {
      const resource = resources.get(id);
      if (target === null || (resource !== target && resource?.socket !== target)) return;
      target.close();
      target = null;
      closedInBefore();
    },
  }).enable();
  t.after(() => hook.disable());
  // Arms the hook for `sock`, provokes a callback, and resolves once before()
  // has closed the socket: a callback that ran anyway has run by then.
  const closing = (sock, provoke) => new Promise((resolve) => {
    closedInBefore = resolve;
    target = sock;
    provoke();
  });

  // [msgBufferSize, datagram length]: the staging, Node's and its own memory.
  for (const [msgBufferSize, length, batch] of [[0, 100], [64, 100], [8192, 5000], [8192, 1000], [0, 100, true], [8192, 1000, true]]) {
    await t.test(`read callback, msgBufferSize ${msgBufferSize}, ${length} bytes${batch ? ', batch mode' : ''}`, async () => {
      const calls = [];
      const receiver = open(msgBufferSize, calls, batch);
      const sender = open(0, []);
      receiver.bind(0, 0);
      await closing(receiver, () => {
        for (let i = 0; i < 3; ++i) sender.send(receiver.address().port, 0, Buffer.alloc(length), noop);
      });
      sender.close();
      assert.deepEqual(calls, []);
    });
  }

  await t.test('send callback', async () => {
    const calls = [];
    const receiver = open(0, []);
    const sender = open(0, []);
    receiver.bind(0, 0);
    await closing(sender, () => {
      for (let i = 0; i < 3; ++i) sender.send(receiver.address().port, 0, Buffer.from('x'), (err) => calls.push(`sent ${err}`));
    });
    receiver.close();
    assert.deepEqual(calls, []);
  });

  await t.test('error callback', async () => {
    const calls = [];
    const receiver = open(0, calls);
    receiver.setRecvBufferSize(4096);
    receiver.bind(0, 1);
    // Overrun while this thread is stuck in a synchronous call: the first
    // callback of the readable event is the error callback's.
    await closing(receiver, () => execFileSync('ip', ['netns', 'exec', ns.name, 'python3', BURST, '0', '1', '300', '1000']));
    assert.deepEqual(calls, []);
  });
});

test('a closed instance is collected, an open one never', { skip: needsRoot('it adds network namespaces and links') }, { skip: !global.gc && 'needs --expose-gc' }, async () => {
  const collected = new Set();
  const registry = new FinalizationRegistry((name) => collected.add(name));
  let delivered;
  const arrived = new Promise((resolve) => { delivered = resolve; });
  let openPort;

  (() => {
    const closedOne = bound(() => {});
    closedOne.close();
    registry.register(closedOne, 'closed');
    registry.register(closedOne.readCallback, 'closed read callback');

    registry.register(new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop), 'open, never bound');

    // Reachable from nothing in JavaScript, but open: it must keep receiving.
    const open = bound(function (buf) {
      this.close();
      delivered(String(buf));
    });
    open.unref();
    openPort = open.address().port;
    registry.register(open, 'open');
  })();

  const fds = netlinkDescriptors().size;
  for (let i = 0; i < 50 && !collected.has('closed read callback'); ++i) {
    global.gc();
    await turns(1);
  }
  assert.ok(collected.has('closed'));
  assert.ok(collected.has('closed read callback'));
  for (let i = 0; i < 10; ++i) {
    global.gc();
    await turns(1);
  }
  assert.equal(collected.has('open'), false);
  assert.equal(collected.has('open, never bound'), false);
  assert.equal(netlinkDescriptors().size, fds);

  // Still there: its descriptor, its handle and its read callback.
  const sender = bound();
  sender.send(openPort, 0, Buffer.from('still here'), noop);
  assert.equal(await arrived, 'still here');
  sender.close();
  // Its callback closed it, so it may go now.
  for (let i = 0; i < 50 && !collected.has('open'); ++i) {
    global.gc();
    await turns(1);
  }
  assert.ok(collected.has('open'));
  assert.equal(collected.has('open, never bound'), false);
});

test('workers stopped while inside a method leave the process running', { timeout: 120e3 }, async () => {
  const { execFile } = require('node:child_process');
  const STOP = path.join(__dirname, 'fixtures', 'worker-stop.js');
  const run = (method, end) => new Promise((resolve) => {
    execFile(process.execPath, [STOP, method, end], { timeout: 30e3 }, (err, stdout) => {
      resolve({ method, end, code: err ? err.code : 0, signal: err?.signal ?? null, stdout });
    });
  });
  const plan = [];
  for (const method of ['address', 'getRecvBufferSize', 'send', 'sendBatch', 'construct'])
    for (const end of ['exit', 'terminate'])
      for (let i = 0; i < 3; ++i) plan.push([method, end]);
  const results = await Promise.all(plan.map(([method, end]) => run(method, end)));
  const failed = results.filter((r) => r.code !== 0 || r.signal !== null || r.stdout !== 'done\n');
  assert.deepEqual(failed, []);
});
