'use strict';
// Many requests at once: ROUTES RTM_NEWROUTE requests made as concurrent
// client.request() calls (all started before any answer is awaited, then
// Promise.all), in a scratch namespace, next to `ip -batch FILE` adding the
// same routes to a namespace of its own, and next to bench/c/nlroutes.c,
// which sends the same requests packed and windowed as the client sends
// them (64 per datagram, 512 unanswered), to show the kernel's own share;
// then LINKS concurrent RTM_GETLINK
// requests for lo. The kernel drops an answer (acknowledgement or link
// message) that finds the client's receive buffer full, and carries out
// the request all the same: a client that lost the answer would end such
// a request with a timeout or an overrun error. The bench counts what each request
// ended with, checks that every route is in its table, and fails only when
// a route is missing or a request never ended.
//   node bench/route-adds.js [--routes 100000] [--links 5000] [--timeout 5000]
//                            [--type unreachable|blackhole] [--table 254]
//                            [--rounds 1]
// The routes are /32 hosts from 10.0.0.0 on, proto static. Times: ip and
// the Node program as whole processes (start to exit), and the Node
// program's own time from its first request() to the last one ending.
// Each round uses new namespaces; rounds alternate which side goes first.

const { execFileSync, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const namespaces = require('./netns');
const { buildProgram } = require('./c-programs');

// linux/rtnetlink.h
const RTPROT_STATIC = 4;
const RT_SCOPE_UNIVERSE = 0;
const RTN_BLACKHOLE = 6;
const RTN_UNREACHABLE = 7;
const ROUTE_TYPES = { blackhole: RTN_BLACKHOLE, unreachable: RTN_UNREACHABLE };
// Past this, a table's number goes in RTA_TABLE and rtm_table is 0.
const RT_TABLE_MAX_HEADER = 255;
// How long past the client's timeout (or, without one, past the last
// request made) the program waits for requests that never end.
const GRACE_MS = 30000;

function options(argv) {
  const opts = { routes: 100000, links: 5000, timeout: 5000, type: 'unreachable', table: 254, rounds: 1 };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in opts) || argv[i + 1] === undefined) throw new Error(`unknown argument ${argv[i]}`);
    opts[name] = name === 'type' ? argv[i + 1] : Number(argv[i + 1]);
  }
  if (!(opts.type in ROUTE_TYPES)) throw new Error(`--type is unreachable or blackhole, not ${opts.type}`);
  return opts;
}

// --- the Node program, in a child process --------------------------------

// Starts every request at once, then waits for all of them: counts what
// each ended with and when the last answer came.
async function concurrently(client, count, spec, timeout) {
  const codes = {};
  let fulfilled = 0;
  let rejected = 0;
  let lastAnswer = 0;
  const start = performance.now();
  const requests = new Array(count);
  for (let i = 0; i < count; i++) {
    requests[i] = client.request(spec(i)).then(() => {
      fulfilled++;
      lastAnswer = performance.now();
    }, (err) => {
      rejected++;
      const code = err.code ?? err.name;
      codes[code] = (codes[code] ?? 0) + 1;
    });
  }
  const made = performance.now() - start;
  let watchdog;
  const deadline = new Promise((resolve) => {
    watchdog = setTimeout(resolve, (timeout > 0 && timeout !== Infinity ? timeout : 0) + GRACE_MS);
  });
  await Promise.race([Promise.all(requests), deadline]);
  clearTimeout(watchdog);
  const ms = performance.now() - start;
  const unsettled = count - fulfilled - rejected;
  return {
    count, fulfilled, rejected, unsettled, codes, ms, made,
    lastAnswer: fulfilled ? lastAnswer - start : undefined,
    stats: { ...client.stats },
  };
}

async function child(what, netns, count, timeout, type, table) {
  const { Client, constants: C } = require('../protocol');
  const rt = require('../examples/rtnetlink');
  const client = new Client(C.NETLINK_ROUTE, { netns, timeout });
  let result;
  try {
    if (what === 'routes') {
      const header = rt.rtmsg(rt.AF_INET);
      header[1] = 32; // rtm_dst_len
      header[4] = table > RT_TABLE_MAX_HEADER ? 0 : table;
      header[5] = RTPROT_STATIC;
      header[6] = RT_SCOPE_UNIVERSE;
      header[7] = ROUTE_TYPES[type];
      const flags = C.NLM_F_CREATE | C.NLM_F_EXCL;
      result = await concurrently(client, count, (i) => ({
        type: rt.RTM_NEWROUTE,
        flags,
        header,
        attributes: (e) => {
          e.attr(rt.RTA_DST, Uint8Array.from(namespaces.hostAddress(i)));
          if (table > RT_TABLE_MAX_HEADER) e.u32(rt.RTA_TABLE, table);
        },
      }), timeout);
    } else {
      const header = rt.ifinfomsg(1); // lo
      result = await concurrently(client, count, () => ({ type: rt.RTM_GETLINK, header }), timeout);
    }
  } finally {
    client.close();
  }
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

// --- the driver ------------------------------------------------------------

function runChild(args) {
  const start = performance.now();
  const run = spawnSync(process.execPath, [__filename, '--child', ...args.map(String)], {
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 20,
  });
  const whole = performance.now() - start;
  if (run.status !== 0) throw new Error(`the Node program exited with ${run.status ?? run.signal}`);
  return { ...JSON.parse(run.stdout), whole };
}

// How many of the routes the bench adds are in the namespace's tables.
function present(ns, opts) {
  const want = new Set();
  for (let i = 0; i < opts.routes; i++) want.add(namespaces.hostAddress(i).join('.'));
  const routes = JSON.parse(execFileSync('ip', ['-n', ns, '-j', 'route', 'show', 'table', 'all'], {
    encoding: 'utf8', maxBuffer: 1 << 30,
  }));
  const table = opts.table === 254 ? undefined : String(opts.table);
  let found = 0;
  for (const r of routes) {
    if (r.type === opts.type && r.protocol === 'static' && r.table === table && want.delete(r.dst)) found++;
  }
  return found;
}

// The C sender as a whole process, under `ip netns exec`.
function runC(ns, opts) {
  const start = performance.now();
  const out = execFileSync('ip', ['netns', 'exec', ns, buildProgram('nlroutes'), opts.routes,
    ROUTE_TYPES[opts.type], opts.table], { encoding: 'utf8' });
  const whole = performance.now() - start;
  const result = JSON.parse(out);
  if (result.refused !== 0) throw new Error(`the kernel refused ${result.refused} of the C sender's routes`);
  return { whole, ms: result.ns / 1e6 };
}

function round(opts, r) {
  const suffix = `r${r}`;
  const nsClient = namespaces.scratch('tvadds', `${suffix}c`);
  const nsIp = namespaces.scratch('tvadds', `${suffix}i`);
  const nsC = namespaces.scratch('tvadds', `${suffix}n`);
  try {
    const table = opts.table === 254 ? '' : ` table ${opts.table}`;
    const lines = [];
    for (let i = 0; i < opts.routes; i++) {
      lines.push(`route add ${opts.type} ${namespaces.hostAddress(i).join('.')}/32 proto static${table}`);
    }
    const sides = [
      () => ({ ip: namespaces.ipBatch(nsIp, lines) }),
      () => ({
        client: runChild(['routes', `/run/netns/${nsClient}`, opts.routes, opts.timeout, opts.type, opts.table]),
      }),
      () => ({ c: runC(nsC, opts) }),
    ];
    if (r % 2) sides.reverse();
    const result = Object.assign({}, ...sides.map((side) => side()));
    result.presentClient = present(nsClient, opts);
    result.presentIp = present(nsIp, opts);
    result.presentC = present(nsC, opts);
    return result;
  } finally {
    namespaces.remove(nsClient);
    namespaces.remove(nsIp);
    namespaces.remove(nsC);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const outcome = (r) => `${r.fulfilled} fulfilled, ${r.rejected} rejected` +
  `${Object.keys(r.codes).length ? ` (${Object.entries(r.codes).map(([c, n]) => `${c} ${n}`).join(', ')})` : ''}` +
  `, ${r.unsettled} never ended`;

function startUps() {
  const time = (argv) => {
    const start = performance.now();
    execFileSync(argv[0], argv.slice(1), { stdio: 'ignore' });
    return performance.now() - start;
  };
  return { node: time([process.execPath, '-e', '0']), ip: time(['ip', '-batch', '/dev/null']) };
}

function main(opts) {
  const rounds = [];
  let faults = 0;
  for (let r = 0; r < opts.rounds; r++) rounds.push(round(opts, r));
  const ip = median(rounds.map((x) => x.ip));
  const whole = median(rounds.map((x) => x.client.whole));
  const inside = median(rounds.map((x) => x.client.ms));
  const perRound = (f) => median(rounds.map(f)).toFixed(2);
  const start = startUps();
  console.log(`${opts.routes} RTM_NEWROUTE: ${opts.type} 10.0.0.0/32 onwards, proto static, table ${opts.table}; ` +
    `client timeout ${opts.timeout} ms; ${opts.rounds} round(s), medians; Node ${process.version}`);
  console.log('| case | whole process ms | in process ms | whole vs ip -batch | in process vs ip -batch |');
  console.log('|---|---:|---:|---:|---:|');
  console.log(`| ip -batch FILE | ${ip.toFixed(0)} | | 1.00 | |`);
  console.log(`| Client, ${opts.routes} concurrent request() | ${whole.toFixed(0)} | ${inside.toFixed(0)} | ` +
    `${perRound((x) => x.client.whole / x.ip)} | ${perRound((x) => x.client.ms / x.ip)} |`);
  console.log(`| C, packed as the client packs | ${median(rounds.map((x) => x.c.whole)).toFixed(0)} | ` +
    `${median(rounds.map((x) => x.c.ms)).toFixed(0)} | ${perRound((x) => x.c.whole / x.ip)} | ` +
    `${perRound((x) => x.c.ms / x.ip)} |`);
  console.log(`start-up alone: node -e 0 ${start.node.toFixed(0)} ms, ip -batch /dev/null ${start.ip.toFixed(0)} ms`);
  rounds.forEach((x, r) => {
    const c = x.client;
    console.log(`round ${r + 1}: requests ${outcome(c)}; all made in ${c.made.toFixed(0)} ms, ` +
      `last answer at ${c.lastAnswer === undefined ? '-' : `${c.lastAnswer.toFixed(0)} ms`}; ` +
      `client.stats overruns ${c.stats.overruns}, dropped ${c.stats.dropped}`);
    console.log(`round ${r + 1}: routes in the table: client ${x.presentClient} of ${opts.routes}, ` +
      `ip -batch ${x.presentIp} of ${opts.routes}, C ${x.presentC} of ${opts.routes}`);
    if (x.presentClient !== opts.routes || x.presentIp !== opts.routes || x.presentC !== opts.routes) faults++;
    if (c.unsettled !== 0) faults++;
  });
  if (opts.links > 0) {
    const ns = namespaces.scratch('tvadds', 'links');
    try {
      const links = runChild(['links', `/run/netns/${ns}`, opts.links, opts.timeout]);
      console.log(`${opts.links} concurrent RTM_GETLINK (lo): ${outcome(links)}; ` +
        `${links.ms.toFixed(0)} ms in process; ` +
        `client.stats overruns ${links.stats.overruns}, dropped ${links.stats.dropped}`);
      if (links.unsettled !== 0) faults++;
    } finally {
      namespaces.remove(ns);
    }
  }
  if (faults) {
    console.error('route-adds: a route is missing from its table or a request never ended (see above)');
    process.exitCode = 1;
  }
}

if (process.argv[2] === '--child') {
  const [what, netns, count, timeout, type, table] = process.argv.slice(3);
  child(what, netns, Number(count), Number(timeout), type, Number(table)).catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
} else {
  main(options(process.argv.slice(2)));
}
