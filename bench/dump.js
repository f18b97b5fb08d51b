'use strict';
// A dump of 100,000 routes, decoded to destination, prefix, table and
// interface, three ways side by side on one namespace: through the protocol
// layer (in every receive mode), through a hand-written loop over the raw
// socket, and `ip route show table all` run as a subprocess (end to end).
// Medians of interleaved rounds, ratios to the hand-written loop, and the
// peak RSS of a process that only dumps (10,000 vs 100,000 routes).
//   node bench/dump.js [--routes 100000] [--rounds 5]
const { execFileSync, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { NativeNetlink } = require('..');
const { Client, constants: C } = require('../protocol');
const rt = require('../examples/rtnetlink');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at === -1 ? fallback : Number(args[at + 1]);
};
const MODES = [0, 32768];

const ipv4 = (b, o) => `${b[o]}.${b[o + 1]}.${b[o + 2]}.${b[o + 3]}`;
const address = (b, o, n) => (n === 4 ? ipv4(b, o) : rt.formatAddress(b.subarray(o, o + n)));

// What each way computes from a route; the sum keeps the work from being
// optimised away.
let sink = 0;
function consume(dst, prefix, table, oif) {
  sink = (sink + dst.length + prefix + table + oif) | 0;
}

function decode(m) {
  const b = m.buffer;
  const p = m.payloadOffset;
  let table = b[p + 4];
  let dst = '';
  let oif = 0;
  const a = m.attributes(rt.RTMSG_LEN);
  while (a.next()) {
    switch (a.type) {
      case rt.RTA_DST: dst = address(a.buffer, a.offset, a.length); break;
      case rt.RTA_TABLE: table = a.u32(); break;
      case rt.RTA_OIF: oif = a.u32(); break;
      default: break;
    }
  }
  consume(dst, b[p + 1], table, oif);
}

// Through the layer: a message per turn of `for await`, or with `batch`
// the messages of a datagram per turn.
async function viaLayer(netns, receiveSize, batch = false) {
  const client = new Client(C.NETLINK_ROUTE, { netns, receiveSize });
  let count = 0;
  try {
    const dump = client.dump({ type: rt.RTM_GETROUTE, header: rt.rtmsg() }, { batch });
    if (batch) {
      for await (const messages of dump) {
        for (let i = 0; i < messages.length; i++) decode(messages[i]);
        count += messages.length;
      }
    } else {
      for await (const m of dump) {
        decode(m);
        count++;
      }
    }
  } finally {
    client.close();
  }
  return count;
}

// The same by hand: one request, a plain loop over each datagram.
function byHand(netns, receiveSize) {
  return new Promise((resolve, reject) => {
    let count = 0;
    const request = Buffer.alloc(28);
    request.writeUInt32LE(28, 0);
    request.writeUInt16LE(rt.RTM_GETROUTE, 4);
    request.writeUInt16LE(C.NLM_F_REQUEST | C.NLM_F_DUMP, 6);
    request.writeUInt32LE(1, 8);
    const socket = new NativeNetlink(C.NETLINK_ROUTE, receiveSize, (b) => {
      for (let off = 0; off + 16 <= b.length;) {
        const length = b.readUInt32LE(off);
        const type = b.readUInt16LE(off + 4);
        if (length < 16 || off + length > b.length) return finish(new Error(`bad message at ${off}`));
        if (type === C.NLMSG_DONE) return finish();
        if (type === C.NLMSG_ERROR) return finish(new Error('dump refused'));
        if (type === rt.RTM_NEWROUTE) {
          const p = off + 16;
          let table = b[p + 4];
          let dst = '';
          let oif = 0;
          const end = off + length;
          for (let a = p + rt.RTMSG_LEN; a + 4 <= end;) {
            const alen = b.readUInt16LE(a);
            if (alen < 4 || a + alen > end) return finish(new Error(`bad attribute at ${a}`));
            switch (b.readUInt16LE(a + 2) & 0x3fff) {
              case rt.RTA_DST: dst = address(b, a + 4, alen - 4); break;
              case rt.RTA_TABLE: table = b.readUInt32LE(a + 4); break;
              case rt.RTA_OIF: oif = b.readUInt32LE(a + 4); break;
              default: break;
            }
            a += (alen + 3) & ~3;
          }
          consume(dst, b[p + 1], table, oif);
          count++;
        }
        off += (length + 3) & ~3;
      }
      return undefined;
    }, (err) => finish(err), { netns });
    function finish(err) {
      socket.close();
      if (err) reject(err);
      else resolve(count);
    }
    socket.bind(0, 0);
    socket.send(0, 0, request, (err) => { if (err) finish(err); });
  });
}

function iproute(ns) {
  const out = execFileSync('ip', ['-n', ns, 'route', 'show', 'table', 'all'], { maxBuffer: 1 << 28 });
  return out.length;
}

async function time(fn) {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];

function namespace(routes) {
  const name = `tvbench${process.pid}x${routes}`;
  execFileSync('ip', ['netns', 'add', name]);
  execFileSync('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
  const lines = [];
  for (let i = 0; i < routes; i++) {
    lines.push(`route add ${10 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}.0/24 dev lo table ${[254, 100, 200][i % 3]}`);
  }
  execFileSync('ip', ['-n', name, '-batch', '-'], { input: `${lines.join('\n')}\n` });
  return name;
}

// Peak RSS of a process that loads the layer and dumps once through it.
function peakRss(ns, receiveSize) {
  const script = `const { Client } = require(${JSON.stringify(require.resolve('../protocol'))});
    (async () => { const c = new Client(0, { netns: '/run/netns/${ns}', receiveSize: ${receiveSize} }); let n = 0;
      for await (const m of c.dump({ type: 26, header: Buffer.alloc(12) })) n += m.attributes(12).next() ? 1 : 0;
      c.close(); console.log(n, process.resourceUsage().maxRSS); })();`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  const [count, kb] = run.stdout.trim().split(' ').map(Number);
  return { count, mb: kb / 1024 };
}

async function main() {
  const routes = option('routes', 100000);
  const rounds = option('rounds', 5);
  const big = namespace(routes);
  const small = namespace(Math.round(routes / 10));
  try {
    const netns = `/run/netns/${big}`;
    const cases = [
      ...MODES.map((size) => [`hand-written loop, receive size ${size}`, () => byHand(netns, size)]),
      ...MODES.map((size) => [`protocol layer, receive size ${size}`, () => viaLayer(netns, size)]),
      ...MODES.map((size) => [`protocol layer, batch, receive size ${size}`, () => viaLayer(netns, size, true)]),
      ['ip route show table all (subprocess)', () => iproute(big)],
    ];
    const counts = await Promise.all([viaLayer(netns, 0), byHand(netns, 0)]);
    if (counts[0] !== counts[1]) throw new Error(`the layer saw ${counts[0]} routes, the loop ${counts[1]}`);
    for (const [, fn] of cases) await fn(); // warm-up
    const times = cases.map(() => []);
    for (let r = 0; r < rounds; r++) {
      for (let i = 0; i < cases.length; i++) times[i].push(await time(cases[i][1]));
    }
    const medians = times.map(median);
    console.log(`Dump of ${counts[0]} routes; medians of ${rounds} rounds; Node ${process.version}`);
    console.log('| case | ms | vs hand-written (same size) | vs ip |');
    console.log('|---|---:|---:|---:|');
    const ipMs = medians[medians.length - 1];
    cases.forEach(([name], i) => {
      const mode = MODES.indexOf(MODES.find((size) => name.endsWith(`size ${size}`)));
      const vsHand = i >= MODES.length && i < 3 * MODES.length ? (medians[i] / medians[mode]).toFixed(2) : '';
      console.log(`| ${name} | ${medians[i].toFixed(1)} | ${vsHand} | ${(medians[i] / ipMs).toFixed(2)} |`);
    });
    for (const size of MODES) {
      const few = peakRss(small, size);
      const many = peakRss(big, size);
      console.log(`peak RSS, receive size ${size}: ${few.mb.toFixed(1)} MB for ${few.count} routes, ` +
        `${many.mb.toFixed(1)} MB for ${many.count} routes`);
    }
  } finally {
    for (const ns of [big, small]) execFileSync('ip', ['netns', 'del', ns]);
  }
  if (sink === 0.5) console.log(sink);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
