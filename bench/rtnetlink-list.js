'use strict';
// Listing routes as plain objects through rtnetlink by name, against a
// hand-written loop over the protocol client that decodes the same fields
// into the same objects, and, as whole processes, against
// `ip -j route show table all`. Ratios of medians of interleaved rounds.
//   node bench/rtnetlink-list.js [--routes 100000] [--rounds 7] [--whole-rounds 9]
// Run as `node bench/rtnetlink-list.js --list NETNS`, it is the program
// timed as a whole process: it lists every route and prints how many.
const { execFileSync, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { open } = require('../rtnetlink');
const { Client, constants: C } = require('../protocol');
const { ip: formatIp } = require('../schema/addresses');
const namespaces = require('./netns');

const { args, option } = require('./options');
const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];

async function byName(netns) {
  const rt = open({ netns });
  let count = 0;
  try {
    for await (const route of rt.routes.list()) if (route.dst !== undefined || route.dstLen === 0) count++;
  } finally {
    rt.close();
  }
  return count;
}

const TYPES = ['unspec', 'unicast', 'local', 'broadcast', 'anycast', 'multicast', 'blackhole', 'unreachable',
  'prohibit', 'throw', 'nat', 'xresolve'];
const TABLES = { 0: 'unspec', 252: 'compat', 253: 'default', 254: 'main', 255: 'local' };
const PROTOCOLS = { 0: 'unspec', 2: 'kernel', 3: 'boot', 4: 'static' };
const SCOPES = { 0: 'universe', 200: 'site', 253: 'link', 254: 'host', 255: 'nowhere' };
const FAMILIES = { 2: 'inet', 10: 'inet6' };

// The same objects by hand: the header's fields and the attributes these
// routes carry, each decoded in a switch.
function decode(m) {
  const b = m.buffer;
  const p = m.payloadOffset;
  const route = {
    family: FAMILIES[b[p]] ?? b[p], dstLen: b[p + 1], srcLen: b[p + 2], tos: b[p + 3],
    table: TABLES[b[p + 4]] ?? b[p + 4], protocol: PROTOCOLS[b[p + 5]] ?? b[p + 5],
    scope: SCOPES[b[p + 6]] ?? b[p + 6], type: TYPES[b[p + 7]] ?? b[p + 7], flags: b.readUInt32LE(p + 8),
  };
  const end = m.offset + m.length;
  for (let at = p + 12; at + 4 <= end;) {
    const length = b.readUInt16LE(at);
    const type = b.readUInt16LE(at + 2);
    const v = at + 4;
    switch (type) {
      case 1: route.dst = formatIp(b, v, length - 4); break;
      case 4: route.oif = b.readUInt32LE(v); break;
      case 5: route.gateway = formatIp(b, v, length - 4); break;
      case 6: route.priority = b.readUInt32LE(v); break;
      case 7: route.prefsrc = formatIp(b, v, length - 4); break;
      case 15: { const t = b.readUInt32LE(v); route.table = TABLES[t] ?? t; break; }
      case 20: route.pref = b[v]; break;
      default: route[type] = Buffer.from(b.subarray(v, at + length)); break;
    }
    at += (length + 3) & ~3;
  }
  return route;
}

async function byHand(netns) {
  const client = new Client(C.NETLINK_ROUTE, { netns });
  let count = 0;
  try {
    const header = Buffer.alloc(12);
    for await (const batch of client.dump({ type: 26, header }, { batch: true })) {
      for (const m of batch) if (m.type === 24 && decode(m).dstLen >= 0) count++;
    }
  } finally {
    client.close();
  }
  return count;
}

async function inProcess(netns, rounds) {
  const ways = [['rtnetlink routes.list()', byName], ['hand-written decoder on the client', byHand]];
  const times = ways.map(() => []);
  for (const [, fn] of ways) await fn(netns); // warm up
  let counts;
  for (let r = 0; r < rounds; r++) {
    counts = [];
    for (const [i, [, fn]] of ways.entries()) {
      const start = performance.now();
      counts.push(await fn(netns));
      times[i].push(performance.now() - start);
    }
  }
  console.log(`\nIn process, ${counts[0]} routes, medians of ${rounds} interleaved rounds:`);
  console.log('| way | ms | vs hand-written |\n|---|---|---|');
  for (const [i, [name]] of ways.entries()) {
    const ratio = median(times[i].map((t, r) => t / times[1][r]));
    console.log(`| ${name} | ${median(times[i]).toFixed(1)} | ${ratio.toFixed(2)} |`);
  }
}

function wholeProcesses(ns, rounds) {
  const programs = [
    ['node bench/rtnetlink-list.js --list (routes.list())', [process.execPath, __filename, '--list', `/run/netns/${ns}`]],
    ['ip -j route show table all', ['ip', '-n', ns, '-j', 'route', 'show', 'table', 'all']],
    ['node -e 0 (start-up alone)', [process.execPath, '-e', '0']],
  ];
  const times = programs.map(() => []);
  for (let r = 0; r < rounds; r++) {
    for (const [i, [, argv]] of programs.entries()) {
      const start = performance.now();
      const run = spawnSync(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'inherit'], maxBuffer: 1 << 30 });
      if (run.status !== 0) throw new Error(`${argv.join(' ')} failed`);
      times[i].push(performance.now() - start);
    }
  }
  console.log(`\nWhole processes, start to exit, medians of ${rounds} interleaved rounds:`);
  console.log('| program | ms | vs ip -j |\n|---|---|---|');
  for (const [i, [name]] of programs.entries()) {
    const ratio = median(times[i].map((t, r) => t / times[1][r]));
    console.log(`| ${name} | ${median(times[i]).toFixed(1)} | ${ratio.toFixed(2)} |`);
  }
}

async function main() {
  if (args[0] === '--list') {
    const count = await byName(args[1]);
    process.stdout.write(`${count} ${process.resourceUsage().maxRSS}\n`);
    return;
  }
  const routes = option('routes', 100000);
  const ns = namespaces.scratch('tvlist');
  let small;
  try {
    execFileSync('ip', ['-n', ns, 'link', 'add', 'b0', 'type', 'veth', 'peer', 'name', 'b1']);
    execFileSync('ip', ['-n', ns, 'link', 'set', 'b0', 'up']);
    execFileSync('ip', ['-n', ns, 'link', 'set', 'b1', 'up']);
    execFileSync('ip', ['-n', ns, 'addr', 'add', '10.255.255.1/24', 'dev', 'b0']);
    const lines = [];
    for (let i = 0; i < routes; i++) {
      const [a, b, c] = namespaces.hostAddress(i * 256);
      const table = 100 + (i % 3);
      lines.push(`route add ${a}.${b}.${c}.0/24 via 10.255.255.2 dev b0 table ${table} metric ${i % 7}`);
    }
    namespaces.ipBatch(ns, lines);
    await inProcess(`/run/netns/${ns}`, option('rounds', 7));
    wholeProcesses(ns, option('whole-rounds', 9));
    // The same with a tenth of the routes: a listing streams, so its peak
    // memory should not follow the dump's size.
    small = namespaces.scratch('tvlist', 's');
    execFileSync('ip', ['-n', small, 'link', 'add', 'b0', 'type', 'veth', 'peer', 'name', 'b1']);
    execFileSync('ip', ['-n', small, 'link', 'set', 'b0', 'up']);
    execFileSync('ip', ['-n', small, 'addr', 'add', '10.255.255.1/24', 'dev', 'b0']);
    namespaces.ipBatch(small, lines.slice(0, Math.ceil(routes / 10)));
    console.log('\nPeak RSS of a process that lists every route (routes.list(), streamed):');
    console.log('| routes | peak RSS MiB |\n|---|---|');
    for (const name of [small, ns]) {
      const out = execFileSync(process.execPath, [__filename, '--list', `/run/netns/${name}`], { encoding: 'utf8' });
      const [count, rss] = out.trim().split(' ').map(Number);
      console.log(`| ${count} | ${(rss / 1024).toFixed(1)} |`);
    }
  } finally {
    namespaces.remove(ns);
    if (small) namespaces.remove(small);
  }
}

module.exports = { decode };

if (require.main === module) {
  main().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
