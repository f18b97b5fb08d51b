'use strict';
// Dumps: how many datagrams a NETLINK_ROUTE dump arrives in, and how long it
// takes, for each receive mode. The kernel sizes dump datagrams by the largest
// receive length the socket has offered so far, so the mode decides both.
// The bench makes a network namespace of its own with 150 veth pairs (301
// links with lo) and ROUTES blackhole routes, and deletes it at the end.
//   node bench/dump-datagrams.js [--routes 100000] [--repeats 5]
// Each mode runs in a child process inside the namespace; every repeat uses a
// new socket, since the kernel remembers the largest length per socket.

const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { scratch, remove, ipBatch, hostAddress } = require('./netns');

const ROOT = path.join(__dirname, '..');
const NETLINK_ROUTE = 0;
const NLMSG_ERROR = 2;
const NLMSG_DONE = 3;
const NLM_F_REQUEST = 0x1;
const NLM_F_DUMP = 0x300;
const RTM_GETLINK = 18;
const RTM_GETROUTE = 26;
const AF_INET = 2;
const VETH_PAIRS = 150;
const MODES = [['peek', 0], ['fixed 8192', 8192], ['fixed 32768', 32768]];

function loadAddon() {
  return require(process.env.TALVORIN_BENCH_ADDON || ROOT).NativeNetlink;
}

// A dump request: nlmsghdr, then an ifinfomsg (RTM_GETLINK, 16 bytes) or an
// rtmsg (RTM_GETROUTE, 12 bytes) with only the family set.
function request(type, seq) {
  const body = type === RTM_GETLINK ? 16 : 12;
  const msg = Buffer.alloc(16 + body);
  msg.writeUInt32LE(msg.length, 0);
  msg.writeUInt16LE(type, 4);
  msg.writeUInt16LE(NLM_F_REQUEST | NLM_F_DUMP, 6);
  msg.writeUInt32LE(seq, 8);
  msg[16] = type === RTM_GETLINK ? 0 : AF_INET;
  return msg;
}

// One dump on a new socket: resolves with datagrams, messages (NLMSG_DONE
// not counted), the largest datagram and the time from send() to the done.
function dumpOnce(NativeNetlink, msgBufferSize, type) {
  return new Promise((resolve, reject) => {
    let datagrams = 0;
    let messages = 0;
    let largest = 0;
    let t0;
    const socket = new NativeNetlink(NETLINK_ROUTE, msgBufferSize, (buf, addr) => {
      if (addr.truncated !== undefined) reject(new Error(`datagram of ${addr.truncated} bytes cut`));
      datagrams++;
      largest = Math.max(largest, buf.length);
      for (let off = 0; off + 16 <= buf.length;) {
        const len = buf.readUInt32LE(off);
        const kind = buf.readUInt16LE(off + 4);
        if (kind === NLMSG_ERROR) reject(new Error(`dump failed: ${buf.readInt32LE(off + 16)}`));
        if (kind === NLMSG_DONE) {
          const ms = Number(process.hrtime.bigint() - t0) / 1e6;
          socket.close();
          resolve({ datagrams, messages, largest, ms });
          return;
        }
        messages++;
        off += (len + 3) & ~3;
      }
    }, reject);
    t0 = process.hrtime.bigint();
    socket.send(0, 0, request(type, 1), (err) => { if (err) reject(err); });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Inside the namespace: REPEATS dumps of each kind with one msgBufferSize.
async function child(msgBufferSize, repeats) {
  const NativeNetlink = loadAddon();
  const out = {};
  for (const [kind, type] of [['links', RTM_GETLINK], ['routes', RTM_GETROUTE]]) {
    const runs = [];
    for (let i = 0; i < repeats; i++) runs.push(await dumpOnce(NativeNetlink, msgBufferSize, type));
    out[kind] = { ...runs[0], ms: median(runs.map((r) => r.ms)) };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

function populate(ns, routes) {
  const links = [];
  for (let i = 0; i < VETH_PAIRS; i++) links.push(`link add bv${i} type veth peer name bp${i}`);
  ipBatch(ns, links);
  const lines = [];
  for (let i = 0; i < routes; i++)
    lines.push(`route add blackhole ${hostAddress(i).join('.')}/32`);
  ipBatch(ns, lines);
}

function main() {
  const args = process.argv.slice(2);
  const opt = (name, def) => {
    const i = args.indexOf(name);
    return i === -1 ? def : Number(args[i + 1]);
  };
  const routes = opt('--routes', 100000);
  const repeats = opt('--repeats', 5);
  const ns = scratch('talvorin-dump-');
  try {
    populate(ns, routes);
    const results = MODES.map(([name, size]) => [name, JSON.parse(execFileSync('ip',
      ['netns', 'exec', ns, process.execPath, __filename, '--child', String(size), String(repeats)],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }))]);
    console.log(`\nDumps in a namespace of ${VETH_PAIRS * 2 + 1} links and ${routes} routes; ` +
      `time from send() to NLMSG_DONE, median of ${repeats}, a new socket each`);
    console.log('| dump | mode | messages | datagrams | largest datagram | ms |');
    console.log('|---|---|---:|---:|---:|---:|');
    for (const kind of ['links', 'routes'])
      for (const [name, r] of results) {
        const d = r[kind];
        console.log(`| ${kind} | ${name} | ${d.messages} | ${d.datagrams} | ${d.largest} | ${d.ms.toFixed(1)} |`);
      }
  } finally {
    remove(ns);
  }
}

if (process.argv[2] === '--child') {
  child(Number(process.argv[3]), Number(process.argv[4])).catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  main();
}
