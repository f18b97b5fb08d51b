'use strict';
// A route watcher over many routes: the time of its first sync next to
// `ip -j route show table all` as a whole process, its memory per cached
// route, and whether it keeps up with a second process changing routes as
// fast as `ip -batch` can (the time until the cache has every change, next
// to the time ip took to make them).
//   node --expose-gc bench/watch.js [--routes 100000] [--changes 100000] [--writers 1] [--buffer 4194304]
// --writers N splits the changes among N ip processes at once.
const { execFileSync, spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { open } = require('../rtnetlink');
const { scratch, ipBatch, remove } = require('./netns');

const { option } = require('./options');
const ROUTES = option('routes', 100000);
const CHANGES = option('changes', 100000);
const BUFFER = option('buffer', 4 << 20);
const WRITERS = option('writers', 1);

const prefix = (i) => `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}/32`;
const heap = () => {
  globalThis.gc?.();
  return process.memoryUsage().heapUsed;
};

// Resolves once a route of `table` is in the cache and no pass is due.
function until(watcher, table) {
  return new Promise((resolve) => {
    let seen = false;
    const check = (change) => {
      if (change?.object?.table === table) seen = true;
      if (watcher.syncing || !seen) return;
      for (const event of ['add', 'resync']) watcher.off(event, check);
      resolve();
    };
    for (const event of ['add', 'resync']) watcher.on(event, check);
  });
}

// `ip -batch` in a process of its own, the loop free meanwhile; its ms.
function ipBatchAsync(ns, lines) {
  const start = performance.now();
  const child = spawn('ip', ['-n', ns, '-batch', '-'], { stdio: ['pipe', 'ignore', 'inherit'] });
  child.stdin.end(`${lines.join('\n')}\n`);
  return new Promise((resolve, reject) => child.on('exit', (code) => (code === 0
    ? resolve(performance.now() - start) : reject(new Error(`ip -batch exited with ${code}`)))));
}

async function main() {
  if (!globalThis.gc) console.log('(run with --expose-gc for the memory figure)');
  const ns = scratch('tvw');
  try {
    const made = ipBatch(ns, Array.from({ length: ROUTES }, (_, i) => `route add blackhole ${prefix(i)} table 100`));
    console.log(`${ROUTES} routes made by ip -batch in ${made.toFixed(0)} ms`);

    let start = performance.now();
    execFileSync('ip', ['-n', ns, '-j', 'route', 'show', 'table', 'all'], { maxBuffer: 1 << 30, stdio: ['ignore', 'ignore', 'inherit'] });
    const shown = performance.now() - start;

    const rt = open({ netns: ns });
    const before = heap();
    start = performance.now();
    const watcher = rt.watch('routes', {}, { receiveBuffer: BUFFER });
    await watcher.synced;
    const synced = performance.now() - start;
    const perRoute = (heap() - before) / watcher.objects.size;
    console.log(`first sync of ${watcher.objects.size} routes: ${synced.toFixed(0)} ms; ` +
      `ip -j route show table all: ${shown.toFixed(0)} ms (ratio ${(synced / shown).toFixed(2)})`);
    console.log(`heap per cached route: ${perRoute.toFixed(0)} bytes`);

    // Each change replaces one route (a change in the cache).
    const lines = Array.from({ length: CHANGES }, (_, i) => `route replace blackhole ${prefix(i % ROUTES)} table 100 ` +
      `proto ${i < ROUTES ? 'static' : 'boot'}`);
    let changes = 0;
    watcher.on('change', () => { changes++; });
    start = performance.now();
    const share = Math.ceil(CHANGES / WRITERS);
    const writers = Array.from({ length: WRITERS }, (_, w) => ipBatchAsync(ns, lines.slice(w * share, (w + 1) * share)));
    const caught = until(watcher, 101).then(() => performance.now() - start);
    await Promise.all(writers);
    const making = performance.now() - start;
    await ipBatchAsync(ns, ['route add blackhole 10.255.255.255/32 table 101']);
    const done = await caught;
    const { overruns, resyncs, notifications } = watcher.stats;
    console.log(`${CHANGES} replaces by ${WRITERS} ip -batch in ${making.toFixed(0)} ms (${(CHANGES / making * 1000).toFixed(0)}/s); ` +
      `cache complete after ${done.toFixed(0)} ms (${(CHANGES / done * 1000).toFixed(0)}/s, ratio ${(done / making).toFixed(2)}); ` +
      `${notifications} notifications, ${changes} change events, ${overruns} overruns, ${resyncs} resyncs`);
    watcher.close();
    rt.close();
  } finally {
    remove(ns);
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
