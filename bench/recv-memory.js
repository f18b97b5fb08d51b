'use strict';
// Receive memory: a flood of small datagrams into a socket with a large
// fixed receive buffer must not cost much more than the same flood into a
// socket that sizes every datagram (msgBufferSize 0). Each configuration runs
// in a child process of its own, whose peak RSS (VmHWM) is read at the end;
// getrusage would carry the parent's figure across exec. A small C feeder
// sends with a blocking socket, so the kernel holds it back while the
// receiver is full and nothing is lost. Batch mode (one call per readable
// event, every datagram a view of the batch) is measured beside them.
//
//   node bench/recv-memory.js [count...]     (default: 1000000 4000000)

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const { buildProgram } = require('./c-programs');

const NETLINK_USERSOCK = 2;
const DATAGRAM = 100;

// The blocking C sender of bench/run.js: the kernel holds it back while
// the receiver is full, so nothing is lost. It writes the sequence number into
// the first four bytes.
const buildFeeder = () => buildProgram('nlsend');

function peakRss() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// The receiving child: counts and checks the sequence, then reports.
function child(feeder, msgBufferSize, count, batch) {
  const { NativeNetlink } = process.env.TALVORIN_TEST_ADDON
    ? require(process.env.TALVORIN_TEST_ADDON)
    : require('..');
  let received = 0;
  let first = 0n;
  let bytes = 0;
  const fail = (message) => {
    console.error(message);
    process.exit(1);
  };
  const one = (buf) => {
    if (received === 0) first = process.hrtime.bigint();
    if (buf.length !== DATAGRAM || buf.readUInt32LE(0) !== (received >>> 0))
      fail(`datagram ${received} is wrong: length ${buf.length}`);
    bytes += buf.length;
    if (++received < count) return;
    const seconds = Number(process.hrtime.bigint() - first) / 1e9;
    socket.close();
    process.stdout.write(JSON.stringify({ received, bytes, seconds, peak: peakRss() }) + '\n');
  };
  const read = batch
    ? (data, table) => {
      for (let i = 0; i < table.length && received < count; i += 8) one(data.subarray(table[i], table[i] + table[i + 1]));
    }
    : one;
  const socket = new NativeNetlink(NETLINK_USERSOCK, msgBufferSize, read,
    (err) => fail(`receive failed: ${err.message}`), { batch });
  socket.bind(0, 0);
  socket.setRecvBufferSize(4 << 20);
  const feed = spawn(feeder, [String(socket.address().port), String(count), String(DATAGRAM)],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  feed.on('exit', (code) => { if (code !== 0) fail(`feeder exited with ${code}`); });
}

function run(feeder, msgBufferSize, count, batch) {
  const out = execFileSync(process.execPath,
    [__filename, '--child', feeder, String(msgBufferSize), String(count), batch ? 'batch' : ''],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], timeout: 600e3 });
  return JSON.parse(out);
}

function main() {
  const counts = process.argv.slice(2).map(Number);
  if (counts.length === 0) counts.push(1e6, 4e6);
  const feeder = buildFeeder();
  const mib = (n) => (n / 1048576).toFixed(1);
  const results = {};
  const configs = ['0', '65536', '0 batch', '65536 batch'];
  for (const count of counts) {
    for (const config of configs) {
      const [size, batch] = config.split(' ');
      const r = run(feeder, Number(size), count, batch === 'batch');
      if (r.received !== count) throw new Error(`received ${r.received} of ${count}`);
      results[`${config}/${count}`] = r;
      console.log(`msgBufferSize ${config.padStart(11)}, ${count} x ${DATAGRAM} B: ` +
        `peak RSS ${mib(r.peak)} MiB, ${Math.round(r.received / r.seconds)} datagrams/s, all received`);
    }
  }
  let ok = true;
  const verdict = (good, text) => {
    console.log(`${good ? 'ok  ' : 'FAIL'} ${text}`);
    ok = ok && good;
  };
  for (const count of counts) {
    const peek = results[`0/${count}`];
    const fixed = results[`65536/${count}`];
    const ratio = fixed.peak / peek.peak;
    verdict(ratio <= 1.25, `${count}: fixed-mode peak is ${ratio.toFixed(2)}x peek mode (target <= 1.25)`);
    const rates = (fixed.received / fixed.seconds) / (peek.received / peek.seconds);
    verdict(rates >= 0.95, `${count}: fixed-mode rate is ${rates.toFixed(2)}x peek mode (target >= 0.95)`);
    for (const config of ['0 batch', '65536 batch']) {
      const batched = results[`${config}/${count}`];
      const peakRatio = batched.peak / peek.peak;
      verdict(peakRatio <= 1.25, `${count}: ${config} peak is ${peakRatio.toFixed(2)}x peek mode (target <= 1.25)`);
    }
  }
  for (let i = 1; i < counts.length; ++i) {
    for (const config of configs) {
      const a = results[`${config}/${counts[0]}`].peak;
      const b = results[`${config}/${counts[i]}`].peak;
      verdict(b <= a * 1.1, `msgBufferSize ${config}: peak ${counts[0]} -> ${counts[i]} ` +
        `grows ${((b / a - 1) * 100).toFixed(1)}% (target <= 10%)`);
    }
  }
  if (!ok) process.exitCode = 1;
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), Number(process.argv[5]), process.argv[6] === 'batch');
} else {
  main();
}
