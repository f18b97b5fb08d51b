'use strict';
// Shared by the tests. TALVORIN_TEST_ADDON points the suite at another build
// of the add-on (the sanitizer build of test/asan/run.sh).
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const v8 = require('node:v8');
const vm = require('node:vm');
const { setTimeout: sleep } = require('node:timers/promises');

const addon = process.env.TALVORIN_TEST_ADDON
  ? require(process.env.TALVORIN_TEST_ADDON)
  : require('..');
const { NativeNetlink } = addon;

const NETLINK_ROUTE = 0;
const NETLINK_USERSOCK = 2;
const noop = () => {};

// A NETLINK_USERSOCK socket bound to a port id the kernel picks.
function bound(read = noop, error = noop, msgBufferSize = 0) {
  const s = new NativeNetlink(NETLINK_USERSOCK, msgBufferSize, read, error);
  s.bind(0, 0);
  return s;
}

// A port id that nobody holds: one that was ours a moment ago. The first
// autobind of a process takes its pid, so a socket that autobinds later may
// land on a freed pid: bind senders before asking.
function unusedPort() {
  const s = bound();
  const { port } = s.address();
  s.close();
  return port;
}

// `n` turns of the event loop.
async function turns(n = 5) {
  for (let i = 0; i < n; ++i) await new Promise(setImmediate);
}

// Every typed array class this Node has. Node 22 has Float16Array only
// behind a V8 flag, which a context made after setting it installs.
function typedArrayClasses() {
  let float16 = globalThis.Float16Array;
  if (float16 === undefined && Number(process.versions.v8.split('.')[0]) >= 12) {
    v8.setFlagsFromString('--js-float16array');
    float16 = vm.runInNewContext('globalThis.Float16Array');
  }
  return [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array,
    Uint32Array, Float32Array, Float64Array, BigInt64Array, BigUint64Array, float16]
    .filter(Boolean);
}

// send() as a promise of the callback's single argument.
function sendAsync(sock, port, groups, data) {
  return new Promise((resolve) => sock.send(port, groups, data, resolve));
}

const PEER = path.join(__dirname, 'fixtures', 'peer.py');

// A NETLINK_USERSOCK peer in another process (fixtures/peer.py) that binds
// with the smallest receive buffer and reads nothing: after a few datagrams
// every unicast to it meets EAGAIN, so sends to it wait. stop() ends it;
// `closed` resolves once it has exited and its pipes are gone.
// With `count`, release() lets it read `count` datagrams, and `received`
// resolves with them ({ ms since it began reading, data }) once it has.
async function startPeer(count = 0) {
  const child = spawn('python3', [PEER, String(count)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const datagrams = [];
  let onPort;
  const port = new Promise((resolve, reject) => {
    onPort = resolve;
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`peer exited early (${code})`)));
  });
  lines.on('line', (line) => {
    if (onPort) {
      onPort(Number(line));
      onPort = null;
      return;
    }
    const [ms, hex] = line.split(' ');
    datagrams.push({ ms: Number(ms), data: Buffer.from(hex ?? '', 'hex') });
  });
  // 'close' comes after the output has ended, so every line is in.
  const closed = new Promise((resolve) => child.once('close', resolve));
  const received = closed.then((code) => {
    if (code === 0) return datagrams;
    throw new Error(`peer exited with ${code}`);
  });
  received.catch(noop);
  return {
    port: await port,
    received,
    closed,
    release: () => child.stdin.end('go\n'),
    stop: () => child.stdin.end(),
    kill: () => { if (child.exitCode === null) child.kill(); },
  };
}

// The effective capabilities of this process, as a bit mask.
const capabilities = () => BigInt(`0x${/^CapEff:\s*([0-9a-f]+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]}`);
const CAP_SETPCAP = 1n << 8n;
const CAP_NET_ADMIN = 1n << 12n;
const CAP_SYS_ADMIN = 1n << 21n;

// The command line that runs `argv` without any capability: as root, the
// same uid 0 (so it reads the checkout even where that sits in a directory
// only its owner may enter, as `mktemp -d` makes) with an empty bounding
// set; as anyone else, or as a root that may not empty it (CAP_SETPCAP),
// as it is.
const withoutCapabilities = (...argv) => (process.getuid() === 0 && (capabilities() & CAP_SETPCAP) !== 0n
  ? ['setpriv', '--inh-caps=-all', '--bounding-set=-all', '--', ...argv]
  : argv);

// The reason to skip a test that needs root, or false as root. Root is
// uid 0 with CAP_NET_ADMIN and CAP_SYS_ADMIN, which a container may take
// from it.
const needsRoot = (why) => {
  const wanted = CAP_NET_ADMIN | CAP_SYS_ADMIN;
  if (process.getuid() === 0 && (capabilities() & wanted) === wanted) return false;
  return `needs root${process.getuid() === 0 ? ' with CAP_NET_ADMIN and CAP_SYS_ADMIN' : ''}: ${why}`;
};

module.exports = {
  addon, NativeNetlink, NETLINK_ROUTE, NETLINK_USERSOCK, noop, bound, unusedPort, turns, sleep,
  sendAsync, startPeer, typedArrayClasses, withoutCapabilities, needsRoot,
};
