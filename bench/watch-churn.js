'use strict';
// Watchers of routes, links and addresses through churn that overruns
// them: a second process adds and deletes routes, links and addresses in
// bursts while each watcher has a small receive buffer and a listener that
// blocks the loop for a while every few thousand changes. When the churn
// stops: how long until every watcher has no pass running or due, whether
// its Map then equals `ip -j`, whether a consumer that applied only the
// change stream holds the same, and what the watchers counted.
//   node bench/watch-churn.js [--operations 100000] [--bursts 20] [--buffer 65536]
//                             [--stall-every 3000] [--stall 300]
const { execFileSync, spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { open } = require('../rtnetlink');
const { changedKeys } = require('../rtnetlink/watch');
const { scratch, remove } = require('./netns');

const { option } = require('./options');
const OPERATIONS = option('operations', 100000);
const BURSTS = option('bursts', 20);
const BUFFER = option('buffer', 65536);
const STALL_EVERY = option('stall-every', 3000);
const STALL = option('stall', 300);

const json = (ns, ...a) => JSON.parse(execFileSync('ip', ['-n', ns, '-j', ...a], { maxBuffer: 1 << 30, encoding: 'utf8' }) || '[]');
const ipBatch = (ns, lines) => new Promise((resolve) => {
  // -force: a delete of something a burst did not make goes on.
  const child = spawn('ip', ['-force', '-n', ns, '-batch', '-'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(`${lines.join('\n')}\n`);
  child.on('exit', resolve);
});

// One burst: route adds and deletes, a veth pair made or removed, an
// address added or removed, in a random order of their own.
function burst(b, size, live) {
  const lines = [];
  for (let i = 0; i < size; i++) {
    const n = Math.floor(Math.random() * 20000);
    const dst = `10.${100 + (n >> 8)}.${n & 255}.0/24`;
    if (live.routes.has(n)) {
      lines.push(`route del ${dst} table 100`);
      live.routes.delete(n);
    } else {
      lines.push(`route add blackhole ${dst} table 100`);
      live.routes.add(n);
    }
    if (i % 500 === 0) {
      const pair = `c${b % 8}`;
      if (live.links.has(pair)) {
        lines.push(`link del ${pair}a`);
        live.links.delete(pair);
      } else {
        lines.push(`link add ${pair}a type veth peer name ${pair}b`, `link set ${pair}a up`,
          `addr add 10.${b % 8}.${i >> 8}.1/24 dev ${pair}a`);
        live.links.add(pair);
      }
    }
  }
  return lines;
}

const views = {
  routes: { kernel: (ns) => json(ns, '-4', 'route', 'show', 'table', '100').length, cached: (o) => o.table === 100 && o.family === 'inet' },
  links: { kernel: (ns) => json(ns, 'link', 'show').length, cached: () => true },
  addresses: { kernel: (ns) => json(ns, '-4', 'addr', 'show').reduce((n, l) => n + l.addr_info.length, 0), cached: (o) => o.family === 'inet' },
};

async function main() {
  const ns = scratch('tvc');
  try {
    const rt = open({ netns: ns });
    const watchers = Object.keys(views).map((kind) => rt.watch(kind, {}, { receiveBuffer: BUFFER }));
    const consumers = watchers.map((watcher) => {
      const held = new Map();
      const changes = watcher.changes();
      (async () => {
        for await (const c of changes) {
          if (c.type === 'delete') held.delete(c.key);
          else held.set(c.key, c.object);
        }
      })().catch((err) => console.error(`${watcher.name} consumer: ${err.message}`));
      return { held, changes };
    });
    let seen = 0;
    // A listener that blocks the loop: the socket fills meanwhile.
    watchers[0].on('change', () => {});
    for (const watcher of watchers) {
      for (const type of ['add', 'delete']) {
        watcher.on(type, () => {
          if (++seen % STALL_EVERY !== 0) return;
          const until = performance.now() + STALL;
          while (performance.now() < until);
        });
      }
    }
    await Promise.all(watchers.map((w) => w.synced));
    const live = { routes: new Set(), links: new Set() };
    const size = Math.ceil(OPERATIONS / BURSTS);
    const start = performance.now();
    for (let b = 0; b < BURSTS; b++) {
      await ipBatch(ns, burst(b, size, live));
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const churned = performance.now();
    // Last, one change each watcher sees: once it has it and no pass is
    // due, it has everything before.
    await ipBatch(ns, ['route add blackhole 10.255.0.0/16 table 101', 'link add last type veth peer name lastb',
      'addr add 10.255.0.1/16 dev lo']);
    const last = {
      routes: (o) => o.table === 101, links: (o) => o.ifname === 'last', addresses: (o) => o.local === '10.255.0.1',
    };
    await new Promise((resolve) => {
      const check = () => (watchers.every((w) => !w.syncing && [...w.objects.values()].some(last[w.name]))
        ? resolve() : setTimeout(check, 5));
      check();
    });
    const settled = performance.now();
    console.log(`${OPERATIONS} operations in ${BURSTS} bursts over ${((churned - start) / 1000).toFixed(1)} s; ` +
      `every watcher idle ${(settled - churned).toFixed(0)} ms after the churn stopped`);
    for (const [i, watcher] of watchers.entries()) {
      const { held, changes } = consumers[i];
      while (changes.length > 0) await new Promise(setImmediate);
      const view = views[watcher.name];
      const cached = [...watcher.objects.values()].filter(view.cached).length;
      // Counters aside, nested ones too.
      const followed = held.size === watcher.objects.size &&
        [...watcher.objects].every(([key, o]) => held.has(key) && changedKeys(held.get(key), o, watcher.volatile).length === 0);
      const { overruns, resyncs, restarts, passes, notifications, dropped } = watcher.stats;
      console.log(`${watcher.name}: ${cached} cached, ip -j ${view.kernel(ns)}; consumer ${followed ? 'equal' : 'DIFFERENT'}; ` +
        `${notifications} notifications, ${overruns} overruns (${dropped} datagrams dropped), ${passes} passes, ` +
        `${resyncs} resyncs, ${restarts} restarts`);
    }
    for (const watcher of watchers) watcher.close();
    rt.close();
  } finally {
    remove(ns);
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
