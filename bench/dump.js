'use strict';
// A dump of 100,000 routes, decoded to destination, prefix, table and
// interface, measured two ways on one namespace:
//   in process: the dump alone, timed inside a running, warmed-up process,
//     through the protocol layer (in every receive mode), through a
//     hand-written loop over the raw socket, and in C (bench/c/nldump.c,
//     which times its own dumps, after one to warm up);
//   whole process: programs timed from start to exit, interleaved round by
//     round: `node bench/dump-routes.js`, `ip -j route show table all` and
//     `ip route show table all` (output to /dev/null), nldump making one
//     dump, `node -e 0` for Node's own start-up, and examples/ip-route.js
//     next to the `ip route` whose text it prints.
// Medians of the rounds and medians of per-round ratios, and the peak RSS
// of a process that only dumps (10,000 vs 100,000 routes).
//   node bench/dump.js [--routes 100000] [--rounds 5] [--whole-rounds 11]
//                      [--via blackhole|lo]
// A count of 0 rounds leaves that part out. The routes are blackhole routes
// to /32 hosts in the main table, or with `--via lo` routes to /24 networks
// through lo in three tables.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { NativeNetlink } = require('..');
const { constants: C } = require('../protocol');
const rt = require('../examples/rtnetlink');
const { address, consume, dumpRoutes, sink } = require('./dump-routes');
const { buildProgram } = require('./c-programs');
const namespaces = require('./netns');

const { option } = require('./options');
const MODES = [0, 32768];
const DUMP_ROUTES = path.join(__dirname, 'dump-routes.js');
const EXAMPLE_IP_ROUTE = path.join(__dirname, '..', 'examples', 'ip-route.js');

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

// nldump's own time for its second dump (the first warms it up).
function inC(nldump, netns) {
  const out = JSON.parse(execFileSync(nldump, [netns, '2'], { encoding: 'utf8' }));
  return { ms: out.ms[1], routes: out.routes };
}

async function time(fn) {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

// A whole process, start to exit, with its output to /dev/null.
function wholeProcess(argv, devNull) {
  const start = performance.now();
  const run = spawnSync(argv[0], argv.slice(1), { stdio: ['ignore', devNull, 'inherit'] });
  const ms = performance.now() - start;
  if (run.status !== 0) throw new Error(`${argv.join(' ')} exited with ${run.status ?? run.signal}`);
  return ms;
}

const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];

// ROUTES blackhole routes to /32 hosts in the main table, or with `lo`
// routes to /24 networks through lo, spread over three tables.
function namespace(routes, via) {
  const name = namespaces.scratch('tvbench', `x${routes}`);
  const lines = [];
  for (let i = 0; i < routes; i++) {
    lines.push(via === 'lo'
      ? `route add ${10 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}.0/24 dev lo table ${[254, 100, 200][i % 3]}`
      : `route add blackhole ${namespaces.hostAddress(i).join('.')}/32`);
  }
  namespaces.ipBatch(name, lines);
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

async function inProcess(netns, rounds, nldump) {
  const cases = [
    ...MODES.map((size) => [`hand-written loop, receive size ${size}`, () => byHand(netns, size)]),
    ...MODES.map((size) => [`protocol layer, receive size ${size}`, () => dumpRoutes(netns, size)]),
    ...MODES.map((size) => [`protocol layer, batch, receive size ${size}`, () => dumpRoutes(netns, size, true)]),
  ];
  for (const [, fn] of cases) await fn(); // warm-up
  const times = cases.map(() => []);
  const cTimes = [];
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < cases.length; i++) times[i].push(await time(cases[i][1]));
    cTimes.push(inC(nldump, netns).ms);
  }
  const ratio = (i, base) => median(times[i].map((t, r) => t / base[r]));
  console.log(`\nIn process, excluding start-up: the dump alone in a warmed-up process; medians of ${rounds} ` +
    'rounds, ratios per round');
  console.log('| case | ms | vs hand-written (same size) | vs C |');
  console.log('|---|---:|---:|---:|');
  cases.forEach(([name], i) => {
    const hand = MODES.indexOf(MODES.find((size) => name.endsWith(`size ${size}`)));
    const vsHand = i >= MODES.length ? ratio(i, times[hand]).toFixed(2) : '';
    console.log(`| ${name} | ${median(times[i]).toFixed(1)} | ${vsHand} | ${ratio(i, cTimes).toFixed(2)} |`);
  });
  console.log(`| C (nldump), receive size 32768 | ${median(cTimes).toFixed(1)} | | 1.00 |`);
}

function wholeProcesses(ns, rounds, nldump) {
  const nsPath = `/run/netns/${ns}`;
  const node = process.execPath;
  const inside = (...argv) => ['ip', 'netns', 'exec', ns, ...argv];
  const cases = [
    ['node -e 0', [node, '-e', '0']],
    ['node bench/dump-routes.js (Client, receive size 32768)', [node, DUMP_ROUTES, nsPath]],
    ['ip -j route show table all > /dev/null', ['ip', '-n', ns, '-j', 'route', 'show', 'table', 'all']],
    ['ip route show table all > /dev/null', ['ip', '-n', ns, 'route', 'show', 'table', 'all']],
    ['C (nldump), one dump', [nldump, nsPath, '1']],
    // The same text from both, each started by `ip netns exec`.
    ['ip netns exec: node examples/ip-route.js > /dev/null', inside(node, EXAMPLE_IP_ROUTE)],
    ['ip netns exec: ip route show table all > /dev/null', inside('ip', 'route', 'show', 'table', 'all')],
  ];
  const [START, NODE, IPJ, , , EXAMPLE, IP_TEXT] = cases.keys();
  const devNull = fs.openSync('/dev/null', 'w');
  const times = cases.map(() => []);
  try {
    for (const [, argv] of cases) wholeProcess(argv, devNull); // warm-up
    for (let r = 0; r < rounds; r++) {
      // Every other round in the opposite order, so that no case always
      // follows the same one.
      const order = [...cases.keys()];
      if (r % 2) order.reverse();
      for (const i of order) times[i][r] = wholeProcess(cases[i][1], devNull);
    }
  } finally {
    fs.closeSync(devNull);
  }
  const lessStart = times[NODE].map((t, r) => t - times[START][r]);
  const vs = (series, base) => median(series.map((t, r) => t / times[base][r])).toFixed(2);
  console.log(`\nWhole process vs whole process: start to exit, ${rounds} interleaved rounds, medians; ` +
    'ratios per round');
  console.log('| case | ms | vs ip -j | vs the same text by ip |');
  console.log('|---|---:|---:|---:|');
  cases.forEach(([name], i) => {
    const sameText = i === EXAMPLE || i === IP_TEXT ? vs(times[i], IP_TEXT) : '';
    console.log(`| ${name} | ${median(times[i]).toFixed(1)} | ${vs(times[i], IPJ)} | ${sameText} |`);
    if (i === NODE) {
      const ms = median(lessStart).toFixed(1);
      console.log(`| the same less node -e 0 of its round | ${ms} | ${vs(lessStart, IPJ)} | |`);
    }
  });
}

async function main() {
  const routes = option('routes', 100000);
  const rounds = option('rounds', 5);
  const wholeRounds = option('whole-rounds', 11);
  const via = option('via', 'blackhole');
  const nldump = buildProgram('nldump');
  const big = namespace(routes, via);
  const small = namespace(Math.round(routes / 10), via);
  try {
    const bigPath = `/run/netns/${big}`;
    const counts = [await dumpRoutes(bigPath, 0), await byHand(bigPath, 0), inC(nldump, bigPath).routes,
      Number(execFileSync(process.execPath, [DUMP_ROUTES, bigPath], { encoding: 'utf8' }))];
    if (new Set(counts).size !== 1) {
      throw new Error(`the layer, the loop, C and bench/dump-routes.js saw ${counts.join(', ')} routes`);
    }
    console.log(`Dump of ${counts[0]} routes (${via === 'lo' ? '/24 through lo' : '/32 blackhole'}); ` +
      `Node ${process.version}`);
    if (rounds > 0) await inProcess(bigPath, rounds, nldump);
    if (wholeRounds > 0) wholeProcesses(big, wholeRounds, nldump);
    console.log('');
    for (const size of MODES) {
      const few = peakRss(small, size);
      const many = peakRss(big, size);
      console.log(`peak RSS, receive size ${size}: ${few.mb.toFixed(1)} MB for ${few.count} routes, ` +
        `${many.mb.toFixed(1)} MB for ${many.count} routes`);
    }
  } finally {
    namespaces.remove(big);
    namespaces.remove(small);
  }
  if (sink() === 0.5) console.log(sink());
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
