'use strict';
// Sockets opened in other network namespaces (the constructor's `netns`
// option): what they see, that the calling thread comes back to its own
// namespace, what is refused and that nothing stays open, in workers too,
// and the namespace ids that NETLINK_LISTEN_ALL_NSID adds to datagrams.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { execFileSync, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const {
  NativeNetlink, NETLINK_ROUTE, NETLINK_USERSOCK, noop, sendAsync, withoutCapabilities, needsRoot,
} = require('./helpers');
const { descriptors, boundSocket } = require('./fixtures/foundation-procfs');
const { ip, addNamespace, threadNetns, linksSeenWith } = require('./fixtures/netns');
const { RTM_NEWLINK, RTNLGRP_LINK, parseLink } = require('../examples/rtnetlink');
const { parse: parseMessages } = require('./protocol-helpers').protocol;

const SOL_NETLINK = 270;
const NETLINK_PKTINFO = 3;
const NETLINK_LISTEN_ALL_NSID = 8;

if (needsRoot('it adds network namespaces and enters them')) {
  test('sockets in other network namespaces', { skip: needsRoot('it adds network namespaces and enters them') }, () => {});
  // The rest makes namespaces as it loads.
  return;
}

// Namespace `red` holds a veth pair; `blue` holds nothing but lo.
const red = addNamespace(`talvorin-${process.pid}-red`);
const blue = addNamespace(`talvorin-${process.pid}-blue`);
const pair = [`tvr${process.pid}`, `tvp${process.pid}`];
ip('-n', red.name, 'link', 'add', pair[0], 'type', 'veth', 'peer', 'name', pair[1]);
const redLinks = ['lo', ...pair].sort();
test.after(() => { red.remove(); blue.remove(); });

const home = threadNetns();

function open(options, protocol = NETLINK_USERSOCK, read = noop) {
  return new NativeNetlink(protocol, 0, read, (err) => { throw err; }, options);
}

test('a socket opened in a namespace sees that namespace, by path and by descriptor', async (t) => {
  const redFd = fs.openSync(red.path, 'r');
  t.after(() => fs.closeSync(redFd));
  for (const [what, netns, want] of [
    ['a path', red.path, redLinks], ['a descriptor', redFd, redLinks], ['another path', blue.path, ['lo']],
    ['a fraction of a descriptor', redFd + 0.5, redLinks],
  ]) {
    assert.deepEqual(await linksSeenWith({ netns }), want, what);
    assert.equal(threadNetns(), home, what);
  }
  // The caller's descriptor stays open and still names the namespace.
  assert.deepEqual(await linksSeenWith({ netns: redFd }), redLinks);

  // Later sockets are the host's again: they see none of red's links.
  for (const options of [undefined, null, {}, { netns: undefined }]) {
    const links = await linksSeenWith(options);
    assert.ok(links.includes('lo'));
    for (const name of pair) assert.equal(links.includes(name), false, `${JSON.stringify(options)}: ${name}`);
  }
});

test('the same port id is bound once in each namespace, and datagrams stay in theirs', async (t) => {
  const sockets = [];
  t.after(() => { for (const s of sockets) s.close(); });
  const keep = (s) => { sockets.push(s); return s; };
  const inbox = { red: [], host: [] };

  const host = keep(open(undefined, NETLINK_USERSOCK, (data) => inbox.host.push(String(data))));
  host.bind(0, 0);
  const { port } = host.address();
  // The host's /proc/net/netlink lists only the host's socket.
  assert.equal(boundSocket(port)?.port, port);

  let delivered;
  const arrived = new Promise((resolve) => { delivered = resolve; });
  const inRed = keep(open({ netns: red.path }, NETLINK_USERSOCK, (data) => { inbox.red.push(String(data)); delivered(); }));
  inRed.bind(port, 0);
  keep(open({ netns: blue.path })).bind(port, 0);
  const inUse = { name: 'ErrnoException', code: 'EADDRINUSE', syscall: 'bind' };
  assert.throws(() => keep(open({ netns: red.path })).bind(port, 0), inUse);
  assert.throws(() => keep(open()).bind(port, 0), inUse);

  const sender = keep(open({ netns: red.path }));
  assert.equal(await sendAsync(sender, port, 0, Buffer.from('in red')), undefined);
  await arrived;
  assert.deepEqual(inbox, { red: ['in red'], host: [] });
});

test('bad options and failures throw, leave nothing open and the thread at home', async (t) => {
  const devNull = fs.openSync('/dev/null', 'r');
  // Far above any open descriptor: a freed low number would be reused.
  const gone = 2 ** 30;
  t.after(() => fs.closeSync(devNull));

  const invalidOptions = { name: 'TypeError', message: 'Invalid options -- must be an object' };
  const invalidNetns = { name: 'TypeError', message: 'Invalid netns -- must be a path or a file descriptor' };
  // A namespace given by path is named by it, in the message and as `path`.
  const cantOpen = (code, text, where) => ({
    name: 'ErrnoException', code, syscall: 'open', message: `Couldn't open network namespace '${where}': ${text}`,
    path: where,
  });
  const cantEnter = (code, text, where) => (where === undefined
    ? { name: 'ErrnoException', code, syscall: 'setns', message: `Couldn't enter network namespace: ${text}` }
    : {
      name: 'ErrnoException', code, syscall: 'setns', message: `Couldn't enter network namespace '${where}': ${text}`,
      path: where,
    });
  const throwing = { get netns() { throw new RangeError('from the getter'); } };
  const cases = [
    ['a number for options', [2, 0, noop, noop, 5], invalidOptions],
    ['a string for options', [2, 0, noop, noop, red.path], invalidOptions],
    ['true for options', [2, 0, noop, noop, true], invalidOptions],
    ['a boolean netns', [2, 0, noop, noop, { netns: true }], invalidNetns],
    ['a null netns', [2, 0, noop, noop, { netns: null }], invalidNetns],
    ['an object netns', [2, 0, noop, noop, { netns: { path: red.path } }], invalidNetns],
    ['a BigInt netns', [2, 0, noop, noop, { netns: 3n }], invalidNetns],
    ['a path with a NUL', [2, 0, noop, noop, { netns: `${red.path}\0x` }], invalidNetns],
    ['a getter that throws', [2, 0, noop, noop, throwing], { name: 'RangeError', message: 'from the getter' }],
    ['a path that does not exist', [2, 0, noop, noop, { netns: '/run/netns/talvorin-none' }],
      cantOpen('ENOENT', 'no such file or directory', '/run/netns/talvorin-none')],
    ['an empty path', [2, 0, noop, noop, { netns: '' }], cantOpen('ENOENT', 'no such file or directory', '')],
    ['a path of no namespace', [2, 0, noop, noop, { netns: '/dev/null' }],
      cantEnter('EINVAL', 'invalid argument', '/dev/null')],
    ['a namespace of another kind', [2, 0, noop, noop, { netns: '/proc/self/ns/uts' }],
      cantEnter('EINVAL', 'invalid argument', '/proc/self/ns/uts')],
    ['a descriptor of no namespace', [2, 0, noop, noop, { netns: devNull }], cantEnter('EINVAL', 'invalid argument')],
    ['a closed descriptor', [2, 0, noop, noop, { netns: gone }], cantEnter('EBADF', 'bad file descriptor')],
    ['a negative descriptor', [2, 0, noop, noop, { netns: -1 }], cantEnter('EBADF', 'bad file descriptor')],
    ['a protocol the namespace refuses', [99, 0, noop, noop, { netns: red.path }],
      { name: 'ErrnoException', code: 'EPROTONOSUPPORT', syscall: 'socket' }],
    // The four arguments of before are converted first.
    ['a bad protocol and bad options', ['2', 0, noop, noop, 5], { name: 'TypeError', message: 'A number was expected' }],
    ['a bad callback and bad options', [2, 0, undefined, noop, 5], { name: 'Error', message: 'Invalid argument' }],
  ];
  const before = descriptors();
  for (const [what, args, expected] of cases) {
    await t.test(what, () => {
      // Repeated, so that one descriptor left per failure stands out.
      for (let i = 0; i < 20; ++i) assert.throws(() => new NativeNetlink(...args), expected);
      assert.deepEqual(descriptors(), before);
      assert.equal(threadNetns(), home);
    });
  }
  // The caller's descriptor was not closed by any of that.
  assert.ok(fs.fstatSync(devNull).isCharacterDevice());
});

test('a descriptor the caller has closed is refused, though its number is the next one to be opened', () => {
  // The module opens a descriptor of its own on the way: it must never be
  // taken for the caller's, which would enter the thread's own namespace.
  const notOpen = {
    name: 'ErrnoException', code: 'EBADF', syscall: 'setns',
    message: "Couldn't enter network namespace: bad file descriptor",
  };
  const before = descriptors();
  for (const [what, file] of [['a namespace', red.path], ['another file', '/dev/null']]) {
    const fd = fs.openSync(file, 'r');
    fs.closeSync(fd);
    for (let i = 0; i < 5; ++i) assert.throws(() => new NativeNetlink(2, 0, noop, noop, { netns: fd }), notOpen, what);
    assert.deepEqual(descriptors(), before, what);
    assert.equal(threadNetns(), home, what);
    // It was the lowest free number, and still is.
    const again = fs.openSync('/dev/null', 'r');
    fs.closeSync(again);
    assert.equal(again, fd, what);
  }
});

test('a path whose open would wait, like a FIFO without a writer, is refused at once', (t) => {
  const fifo = path.join(os.tmpdir(), `talvorin-${process.pid}.fifo`);
  execFileSync('mkfifo', [fifo]);
  t.after(() => fs.rmSync(fifo, { force: true }));
  const addon = process.env.TALVORIN_TEST_ADDON || path.join(__dirname, '..');
  const script = `
    const fs = require('node:fs');
    const { NativeNetlink } = require(process.argv[1]);
    const before = fs.readdirSync('/proc/self/fd').length;
    try {
      new NativeNetlink(0, 0, () => {}, () => {}, { netns: process.argv[2] }).close();
      console.log('opened');
    } catch (err) {
      console.log(err.syscall, err.code, fs.readdirSync('/proc/self/fd').length === before);
    }
  `;
  // In a child, so that an open that waits cannot hold the suite: a hang
  // guard, ended long after any answer.
  const child = spawnSync(process.execPath, ['-e', script, addon, fifo], { encoding: 'utf8', timeout: 30_000 });
  assert.equal(child.signal, null, 'the constructor waited for a writer');
  assert.equal(child.stdout.trim(), 'setns EINVAL true');
});

test('a terminal given as the path does not become the controlling terminal of the process', () => {
  // A session leader without one (a daemon) takes the first terminal it
  // opens as its controlling terminal, unless the open says otherwise.
  const addon = process.env.TALVORIN_TEST_ADDON || path.join(__dirname, '..');
  const script = `
    const fs = require('node:fs');
    const { NativeNetlink } = require(process.argv[1]);
    const tty = () => fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[4];
    const before = tty();
    try {
      new NativeNetlink(0, 0, () => {}, () => {}, { netns: process.argv[2] }).close();
    } catch (err) {
      console.log(err.syscall, err.code, before, tty());
    }
  `;
  // Python makes the terminal and runs Node as a session leader on it.
  const child = spawnSync('python3', ['-c', `
import os, subprocess, sys
master, slave = os.openpty()
path = os.ttyname(slave)
os.close(slave)
sys.exit(subprocess.run(['setsid', sys.argv[1], '-e', sys.argv[2], sys.argv[3], path]).returncode)
`, process.execPath, script, addon], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  assert.equal(child.status, 0);
  assert.equal(child.stdout.trim(), 'setns EINVAL 0 0');
});

test('without CAP_SYS_ADMIN entering a namespace is refused, and the thread stays at home', () => {
  const addon = process.env.TALVORIN_TEST_ADDON || path.join(__dirname, '..');
  const script = `
    const fs = require('node:fs');
    const { NativeNetlink } = require(process.argv[1]);
    const home = fs.readlinkSync('/proc/thread-self/ns/net');
    const results = [3, '/proc/self/ns/net', process.argv[2]].map((netns) => {
      try {
        new NativeNetlink(0, 0, () => {}, () => {}, { netns }).close();
        return 'opened';
      } catch (err) {
        return [err.syscall, err.code];
      }
    });
    console.log(JSON.stringify({ results, home: fs.readlinkSync('/proc/thread-self/ns/net') === home }));
  `;
  const redFd = fs.openSync(red.path, 'r');
  try {
    const [command, ...args] = withoutCapabilities(process.execPath, '-e', script, addon, red.path);
    const child = spawnSync(command, args, { stdio: ['ignore', 'pipe', 'inherit', redFd], encoding: 'utf8' });
    assert.equal(child.status, 0);
    assert.deepEqual(JSON.parse(child.stdout), {
      // An inherited descriptor, its own namespace, another by path.
      results: [['setns', 'EPERM'], ['setns', 'EPERM'], ['setns', 'EPERM']],
      home: true,
    });
  } finally {
    fs.closeSync(redFd);
  }
});

test('a thread that cannot return to its own namespace ends the process', () => {
  // Root of a user namespace of its own may enter a network namespace made
  // there, but not return to the host's, which belongs to the initial one.
  const addon = process.env.TALVORIN_TEST_ADDON || path.join(__dirname, '..');
  const script = `
    const { spawn } = require('node:child_process');
    const { NativeNetlink } = require(process.argv[1]);
    // Its stderr is not the child's: the test waits for the child's to close.
    const holder = spawn('unshare', ['-n', 'sh', '-c', 'echo; exec sleep 60'], { stdio: ['ignore', 'pipe', 'ignore'] });
    holder.stdout.once('data', () => {
      console.log(holder.pid);
      try {
        new NativeNetlink(0, 0, () => {}, () => {}, { netns: '/proc/' + holder.pid + '/ns/net' });
      } finally {
        console.log('went on');
      }
    });
  `;
  const child = spawnSync('unshare', ['--user', '--map-root-user', process.execPath, '-e', script, addon],
    { encoding: 'utf8' });
  const [holder, ...rest] = child.stdout.trim().split('\n');
  process.kill(Number(holder));
  assert.deepEqual(rest, []);
  assert.equal(child.signal, 'SIGABRT');
  assert.match(child.stderr, /Couldn't return to the thread's own network namespace/);
});

test('workers open sockets in a namespace while the main thread goes on in its own', async () => {
  const WORKER = path.join(__dirname, 'fixtures', 'netns-worker.js');
  const count = 10;
  const workers = [red, blue, red, blue].map(({ path: netns }) => new Worker(WORKER, { workerData: { netns, count } }));
  const reports = workers.map((w) => once(w, 'message').then(([m]) => m));
  const exits = workers.map((w) => once(w, 'exit').then(([code]) => code));

  // The main thread opens sockets of its own the while.
  const mainSaw = new Set();
  for (let i = 0; i < count; ++i) {
    const links = await linksSeenWith();
    for (const name of pair) assert.equal(links.includes(name), false);
    mainSaw.add(threadNetns());
  }
  assert.deepEqual([...mainSaw], [home]);

  const results = await Promise.all(reports);
  assert.deepEqual(await Promise.all(exits), [0, 0, 0, 0]);
  results.forEach(({ home: workerHome, seen }, i) => {
    assert.equal(workerHome, home, 'a worker starts in the process namespace');
    const want = (i % 2 === 0 ? redLinks : ['lo']).join(',');
    assert.deepEqual(seen, Array(count).fill(want), `worker ${i}`);
  });
});

test('with NETLINK_LISTEN_ALL_NSID, notifications from a peer namespace carry its id', async (t) => {
  // An id for red as the host sees it; unique per process.
  const nsid = 10000 + (process.pid % 100000);
  ip('netns', 'set', red.name, String(nsid));
  const link = `tvn${process.pid}`;
  const sockets = [];
  t.after(() => { for (const s of sockets) s.close(); });

  // Each socket resolves with the address of the first notification about `link`.
  const watch = (options, settings) => {
    let seen;
    const first = new Promise((resolve) => { seen = resolve; });
    const sock = open(options, NETLINK_ROUTE, (datagram, addr) => {
      for (const message of parseMessages(datagram))
        if (message.type === RTM_NEWLINK && parseLink(message).name === link) seen(addr);
    });
    sockets.push(sock);
    for (const [option, value] of settings) sock.setOption(SOL_NETLINK, option, value);
    sock.bind(0, 1 << (RTNLGRP_LINK - 1));
    return first;
  };
  const inHost = watch(undefined, [[NETLINK_LISTEN_ALL_NSID, true]]);
  const inHostWithGroup = watch(undefined, [[NETLINK_LISTEN_ALL_NSID, true], [NETLINK_PKTINFO, true]]);
  const inRed = watch({ netns: red.path }, [[NETLINK_LISTEN_ALL_NSID, true]]);
  // Batch mode: the row's group and nsid words, and its flags (2: group, 4: nsid).
  let seenInBatch;
  const inBatch = new Promise((resolve) => { seenInBatch = resolve; });
  const batched = open({ batch: true }, NETLINK_ROUTE, (data, table) => {
    for (let i = 0; i < table.length; i += 8) {
      for (const message of parseMessages(data.subarray(table[i], table[i] + table[i + 1])))
        if (message.type === RTM_NEWLINK && parseLink(message).name === link) seenInBatch([...table.subarray(i + 3, i + 8)]);
    }
  });
  sockets.push(batched);
  batched.setOption(SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, true);
  batched.setOption(SOL_NETLINK, NETLINK_PKTINFO, true);
  batched.bind(0, 1 << (RTNLGRP_LINK - 1));
  ip('-n', red.name, 'link', 'add', link, 'type', 'veth', 'peer', 'name', `${link}p`);

  assert.deepEqual(await inHost, { port: 0, groups: 1, nsid });
  const both = await inHostWithGroup;
  assert.deepEqual(Object.entries(both), [['port', 0], ['groups', 1], ['group', RTNLGRP_LINK], ['nsid', nsid]]);
  // The socket's own namespace tags nothing.
  assert.deepEqual(await inRed, { port: 0, groups: 1 });
  assert.deepEqual(await inBatch, [0, 1, RTNLGRP_LINK, nsid, 2 | 4]);
});
