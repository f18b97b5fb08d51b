'use strict';
// A receive overrun is routine for a multicast member: the kernel drops what
// does not fit and leaves ENOBUFS pending. It must reach the error callback as
// a failed receive and leave the socket receiving.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { NativeNetlink, NETLINK_USERSOCK, sleep, needsRoot } = require('./helpers');

const GROUP = 1;
const BURST = path.join(__dirname, 'fixtures', 'receive-burst.py');

// The flood comes from another process while this thread is stuck in a
// synchronous call, so the receiver reads nothing until it is over.
function floodWhileBusy(count, size) {
  execFileSync('python3', [BURST, '0', String(1 << (GROUP - 1)), String(count), String(size)]);
}

const cases = [
  { name: 'peek mode, joined through bind()', mode: 0, join: (s) => s.bind(0, 1 << (GROUP - 1)) },
  { name: 'fixed mode, joined through addMembership()', mode: 2048, join: (s) => { s.bind(0, 0); s.addMembership(GROUP); } },
];

for (const c of cases) {
  test(`a flooded receiver reports ENOBUFS and keeps receiving: ${c.name}`, {
    timeout: 60000, skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN'),
  }, async () => {
    const errors = [];
    const seen = [];
    let wake = () => {};
    const sock = new NativeNetlink(NETLINK_USERSOCK, c.mode, (data) => {
      seen.push(data.toString().slice(0, 6));
      wake();
    }, function onError(err) {
      errors.push({ err, self: this });
      wake();
    });
    const tx = new NativeNetlink(NETLINK_USERSOCK, 0, () => {}, () => {});
    const until = (check) => new Promise((resolve) => { wake = () => check() && resolve(); wake(); });
    try {
      sock.setRecvBufferSize(4096);
      c.join(sock);
      const port = sock.address().port;

      for (const round of [1, 2]) {
        const before = errors.length;
        floodWhileBusy(300, 1000);
        await until(() => errors.length > before);
        assert.deepEqual(sock.address(), { port, groups: 1 << (GROUP - 1) });
        // Unicast markers land behind whatever the flood left queued.
        const marker = `after${round}`;
        tx.send(port, 0, Buffer.from(marker), () => {});
        await until(() => seen.includes(marker));
      }

      for (const { err, self } of errors) {
        assert.equal(self, sock);
        assert.ok(err instanceof Error);
        assert.equal(err.name, 'ErrnoException');
        assert.equal(err.errno, 105);
        assert.equal(err.code, 'ENOBUFS');
        assert.equal(err.syscall, 'recvmsg');
        assert.match(err.message, /^Error when receiving Netlink message: /);
      }
    } finally {
      sock.close();
      tx.close();
    }
  });
}

test('the error callback may act on the socket it reports', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async (t) => {
  const mask = 1 << (GROUP - 1);

  await t.test('close(): no callback follows', async () => {
    const calls = [];
    const sock = new NativeNetlink(NETLINK_USERSOCK, 0, () => calls.push('read'), function onError(err) {
      calls.push(err.code);
      this.close();
    });
    sock.setRecvBufferSize(4096);
    sock.bind(0, mask);
    floodWhileBusy(300, 1000);
    while (calls.length === 0) await sleep(20);
    await sleep(100);
    // The overrun is seen before any queued datagram is read.
    assert.deepEqual(calls, ['ENOBUFS']);
    assert.throws(() => sock.address(), { message: 'Netlink socket is closed' });
  });

  await t.test('a larger receive buffer: the next flood fits', async () => {
    // Room for this flood and those of concurrent runs of this suite.
    const large = Math.min(4 << 20, Number(fs.readFileSync('/proc/sys/net/core/rmem_max', 'utf8')));
    const errors = [];
    let received = 0;
    let wake = () => {};
    const sock = new NativeNetlink(NETLINK_USERSOCK, 0, () => { received++; wake(); }, function onError(err) {
      errors.push(err.code);
      this.setRecvBufferSize(large);
      wake();
    });
    const until = (check) => new Promise((resolve) => { wake = () => check() && resolve(); wake(); });
    try {
      sock.setRecvBufferSize(4096);
      sock.bind(0, mask);
      floodWhileBusy(300, 1000);
      await until(() => errors.length > 0);
      assert.equal(sock.getRecvBufferSize(), 2 * large);
      // Drain what the first flood left, then count the second.
      await sleep(100);
      const before = received;
      floodWhileBusy(300, 1000);
      await until(() => received - before >= 300);
      assert.deepEqual(errors, ['ENOBUFS']);
    } finally {
      sock.close();
    }
  });
});

test('after an overrun the socket hears the next multicast, storm after storm', {
  timeout: 60e3,
  skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN')
    || (require('node:os').availableParallelism() < 2 && 'needs two CPUs for senders that race the reader'),
}, async () => {
  const { spawn } = require('node:child_process');
  const STORM = path.join(__dirname, 'fixtures', 'multicast-storm.py');
  const group = 23;
  const mask = 1 << (group - 1);
  const senders = Math.min(4, require('node:os').availableParallelism() - 1);
  const storm = () => Promise.all(Array.from({ length: Math.max(2, senders) }, () => new Promise((resolve, reject) => {
    const child = spawn('python3', [STORM, String(mask), '100'], { stdio: 'inherit' });
    child.once('error', reject);
    child.once('exit', resolve);
  })));

  const probes = new Set();
  const overruns = [];
  let wake = () => {};
  const sock = new NativeNetlink(NETLINK_USERSOCK, 0, (data) => {
    probes.add(String(data));
    wake();
  }, (err) => overruns.push(err.code));
  const tx = new NativeNetlink(NETLINK_USERSOCK, 0, () => {}, () => {});
  try {
    sock.setRecvBufferSize(1);
    sock.bind(0, 0);
    sock.addMembership(group);
    tx.bind(0, 0);
    for (let round = 0; round < 8; round++) {
      await storm();
      const probe = `probe ${process.pid} ${round}`;
      // Port 0 refuses the unicast part of a multicast; the members get it.
      tx.send(0, mask, Buffer.from(probe), () => {});
      const heard = await Promise.race([
        new Promise((resolve) => { wake = () => probes.has(probe) && resolve(true); wake(); }),
        sleep(1000).then(() => false),
      ]);
      assert.ok(heard, `deaf after storm ${round + 1} (${overruns.length} overruns reported)`);
    }
    assert.ok(overruns.length > 0, 'no storm overran the receiver');
    assert.deepEqual(new Set(overruns), new Set(['ENOBUFS']));
  } finally {
    sock.close();
    tx.close();
  }
});
