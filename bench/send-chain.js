'use strict';
// The rate of an awaited chain of sends, each send() made once the one
// before has called back, next to the C sender's blocking loop, and how
// often the loop got round to setImmediate meanwhile. Usage:
//   node bench/send-chain.js [--rounds 5] [--count 50000] [--size 64]
//                            [--before /path/to/checkout]
// Each case sends to the C receiver (c/nlrecv.c) in another process. "spin"
// cases keep a setImmediate going during the chain and count its turns; the
// plain ones measure the chain alone. --before adds the same cases for
// another build. The machine is shared: the cases are interleaved, and every
// rate is also given as the median of its per-round ratio to the C sender.

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { buildProgram } = require('./c-programs');

const ROOT = path.join(__dirname, '..');
const FIXED_BUFFER = 8192;

// chain ADDON PORT COUNT SIZE spin|plain: prints one JSON line.
async function chain(addon, port, count, size, mode) {
  const { NativeNetlink } = require(addon);
  const socket = new NativeNetlink(2, 0, () => {}, (err) => { throw err; });
  let immediates = 0;
  let spinning = mode === 'spin';
  const spin = () => {
    if (!spinning) return;
    ++immediates;
    setImmediate(spin);
  };
  spin();
  const buf = Buffer.alloc(size);
  const t0 = process.hrtime.bigint();
  for (let seq = 0; seq < count; seq++) {
    buf.writeUInt32LE(seq, 0);
    buf[size - 1] = seq & 0xff;
    const err = await new Promise((resolve) => socket.send(port, 0, buf, resolve));
    if (err) throw err;
  }
  const ns = Number(process.hrtime.bigint() - t0);
  spinning = false;
  socket.close();
  process.stdout.write(`${JSON.stringify({ count, ns, immediates: mode === 'spin' ? immediates : undefined })}\n`);
}

function run(argv) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`${argv.join(' ')} exited with ${code}`))));
  });
  return { line: async () => (await lines.next()).value, exited };
}

// Starts the C receiver, then the sender with its port; the sender's line.
async function measure(senderArgv, count, size) {
  const receiver = run([buildProgram('nlrecv'), 'fixed', count, size, FIXED_BUFFER].map(String));
  const port = await receiver.line();
  const sender = run(senderArgv(port));
  const [result] = await Promise.all([sender.line(), sender.exited, receiver.exited]);
  return JSON.parse(result);
}

function parseArgs(argv) {
  const opts = { rounds: 5, count: 50000, size: 64, before: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--rounds') opts.rounds = Number(argv[++i]);
    else if (a === '--count') opts.count = Number(argv[++i]);
    else if (a === '--size') opts.size = Number(argv[++i]);
    else if (a === '--before') opts.before = path.resolve(argv[++i]);
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function main() {
  if (process.argv[2] === 'role') {
    const [addon, port, count, size, mode] = process.argv.slice(3);
    await chain(addon, Number(port), Number(count), Number(size), mode);
    return;
  }
  const opts = parseArgs(process.argv.slice(2));
  const { count, size } = opts;
  const nlsend = buildProgram('nlsend');
  const cases = { 'C send': (port) => [nlsend, port, count, size].map(String) };
  for (const [build, addon] of [['', ROOT], [' before', opts.before]]) {
    if (addon === null) continue;
    for (const mode of ['plain', 'spin']) {
      cases[`module chain${build}${mode === 'spin' ? ' spin' : ''}`] = (port) =>
        [process.execPath, __filename, 'role', addon, port, count, size, mode].map(String);
    }
  }
  const names = Object.keys(cases);
  const samples = Object.fromEntries(names.map((n) => [n, []]));
  for (let round = 0; round < opts.rounds; round++) {
    for (const name of names) samples[name].push(await measure(cases[name], count, size));
    process.stderr.write(`round ${round + 1}/${opts.rounds} done\n`);
  }
  const rate = (r) => r.count / (r.ns / 1e9);
  console.log(`\nAwaited chains of ${count} sends of ${size} bytes, ${opts.rounds} interleaved rounds, medians`);
  console.log('| case | sends/s | vs C send | setImmediate turns per 1000 sends |');
  console.log('|---|---:|---:|---:|');
  for (const name of names) {
    const vsC = median(samples[name].map((r, i) => rate(r) / rate(samples['C send'][i])));
    const turns = samples[name][0].immediates === undefined ? ''
      : median(samples[name].map((r) => (1000 * r.immediates) / r.count)).toFixed(1);
    console.log(`| ${name} | ${Math.round(median(samples[name].map(rate)))} | ${vsC.toFixed(2)} | ${turns} |`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
