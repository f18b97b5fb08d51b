'use strict';
// Receive and send throughput of the add-on next to C programs that make the
// same system calls, and next to Node's dgram. Usage:
//   node bench/run.js [--rounds 5] [--count 100000] [--sizes 64,1024]
//                     [--window 64] [--callgrind] [--no-rates]
//                     [--cases 'module fixed,module peek']  (callgrind only)
// The machine is shared, so absolute rates move from round to round: the
// cases are interleaved and every rate is also given as a ratio to the C
// fixed-mode receiver of the same round (send: to the C sender). With
// --callgrind it also counts user-space instructions per datagram: two runs
// with different counts, difference over difference, so start-up cancels.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.join(__dirname, '..');
const { BUILD, buildProgram } = require('./c-programs');
const PROGRAMS = ['nlrecv', 'nlsend', 'udpfeed'];
const FIXED_BUFFER = 8192;
const NOTIFY_GROUPS = 1 << 30; // group 31 of NETLINK_USERSOCK
const UDP_WINDOW = 512; // unacknowledged datagrams the UDP feeder may have
const UDP_ACK_EVERY = 64;
const SEND_BATCH = 32; // datagrams per sendBatch() call
const ASYNCIO = path.join(__dirname, 'asyncio-recv.py');
// The interpreter itself, not a wrapper script that execs it: valgrind
// measures the process it starts.
let pythonPath;
const python = () => (pythonPath ??= execFileSync('python3',
  ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim());
const SOL_NETLINK = 270;
const NETLINK_PKTINFO = 3;

function loadAddon() {
  return require(process.env.TALVORIN_BENCH_ADDON || ROOT).NativeNetlink;
}

function peakRssKb() {
  const m = /VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) : -1;
}

// A datagram carries its sequence number in its first 4 bytes and in its
// last byte (bench/c/common.h).
function checkPayload(buf, size, seq) {
  if (buf.length !== size || buf.readUInt32LE(0) !== seq || buf[size - 1] !== (seq & 0xff))
    throw new Error(`datagram ${seq} is wrong (length ${buf.length})`);
}

function report(count, t0) {
  const ns = Number(process.hrtime.bigint() - t0);
  process.stdout.write(JSON.stringify({ count, ns, hwm_kb: peakRssKb() }) + '\n');
}

// --- roles: the measured side, run in a child process ----------------------

const roles = {
  // module-recv fixed|peek COUNT SIZE [pktinfo|batch]
  'module-recv'(mode, count, size, option) {
    const NativeNetlink = loadAddon();
    const pktinfo = option === 'pktinfo';
    const batch = option === 'batch';
    let seq = 0;
    let t0;
    const one = (buf, addr) => {
      if (seq === 0) t0 = process.hrtime.bigint();
      if (addr.truncated !== undefined) throw new Error('truncated');
      if (pktinfo && addr.group !== 0) throw new Error('no packet info');
      checkPayload(buf, size, seq);
      if (++seq === count) {
        socket.close();
        report(count, t0);
      }
    };
    // Batch mode: each datagram is checked where it lies in the batch, as
    // the C receiver checks it in its buffer.
    const many = (data, table) => {
      if (seq === 0) t0 = process.hrtime.bigint();
      for (let i = 0; i < table.length; i += 8) {
        const offset = table[i];
        if (table[i + 1] !== size || table[i + 7] !== 0 || data.readUInt32LE(offset) !== seq ||
            data[offset + size - 1] !== (seq & 0xff))
          throw new Error(`datagram ${seq} is wrong (length ${table[i + 1]})`);
        if (++seq === count) {
          socket.close();
          report(count, t0);
          return;
        }
      }
    };
    const socket = new NativeNetlink(2, mode === 'fixed' ? FIXED_BUFFER : 0, batch ? many : one,
      (err) => { throw err; }, { batch });
    if (pktinfo) socket.setOption(SOL_NETLINK, NETLINK_PKTINFO, true);
    socket.bind(0, 0);
    process.stdout.write(`${socket.address().port}\n`);
  },

  // client-notifications COUNT SIZE: the protocol layer's notifications()
  // iterator over datagrams of one netlink message each.
  'client-notifications'(count, size) {
    const { Client } = require(path.join(process.env.TALVORIN_BENCH_ADDON || ROOT, 'protocol'));
    const client = new Client(2);
    process.stdout.write(`${client.port}\n`);
    (async () => {
      let seq = 0;
      let t0;
      for await (const m of client.notifications()) {
        if (seq === 0) t0 = process.hrtime.bigint();
        if (m.length !== size || m.seq !== seq || m.buffer[m.offset + size - 1] !== (seq & 0xff))
          throw new Error(`message ${seq} is wrong (length ${m.length})`);
        if (++seq === count) break;
      }
      client.close();
      report(count, t0);
    })().catch((err) => { console.error(err); process.exit(1); });
  },

  // module-send PORT COUNT SIZE WINDOW
  'module-send'(port, count, size, window) {
    const NativeNetlink = loadAddon();
    const socket = new NativeNetlink(2, 0, () => {}, (err) => { throw err; });
    // A Buffer is reused only after the callback of its last send.
    const pool = Array.from({ length: window }, () => Buffer.alloc(size));
    let sent = 0;
    let done = 0;
    const t0 = process.hrtime.bigint();
    const onSent = (err) => {
      if (err) throw err;
      if (++done === count) {
        socket.close();
        report(count, t0);
      } else if (sent < count) {
        next();
      }
    };
    const next = () => {
      const buf = pool[sent % window];
      buf.writeUInt32LE(sent, 0);
      buf[size - 1] = sent & 0xff;
      sent++;
      socket.send(port, 0, buf, onSent);
    };
    while (sent < Math.min(window, count)) next();
  },

  // module-send-batch PORT COUNT SIZE WINDOW: sendBatch() of BATCH
  // datagrams at a time, up to WINDOW datagrams outstanding.
  'module-send-batch'(port, count, size, window) {
    const NativeNetlink = loadAddon();
    const socket = new NativeNetlink(2, 0, () => {}, (err) => { throw err; });
    const per = Math.min(SEND_BATCH, window);
    const slots = Math.max(1, Math.floor(window / per));
    // A batch's Buffers are reused only after its callback.
    const pool = Array.from({ length: slots }, () => Array.from({ length: per }, () => Buffer.alloc(size)));
    let sent = 0;
    let done = 0;
    let slot = 0;
    const t0 = process.hrtime.bigint();
    const onSent = (err, written) => {
      if (err) throw err;
      done += written;
      if (done === count) {
        socket.close();
        report(count, t0);
      } else if (sent < count) {
        next();
      }
    };
    const next = () => {
      const n = Math.min(per, count - sent);
      const batch = n === per ? pool[slot] : pool[slot].slice(0, n);
      slot = (slot + 1) % slots;
      for (const buf of batch) {
        buf.writeUInt32LE(sent, 0);
        buf[size - 1] = sent & 0xff;
        sent++;
      }
      socket.sendBatch(port, 0, batch, onSent);
    };
    for (let i = 0; i < slots && sent < count; i++) next();
  },

  // dgram-recv COUNT SIZE
  'dgram-recv'(count, size) {
    const dgram = require('node:dgram');
    const socket = dgram.createSocket({ type: 'udp4', recvBufferSize: 4 << 20 });
    let seq = 0;
    let t0;
    const ack = Buffer.alloc(4);
    socket.on('error', (err) => { throw err; });
    socket.on('message', (buf, rinfo) => {
      if (seq === 0) t0 = process.hrtime.bigint();
      checkPayload(buf, size, seq);
      ++seq;
      if (seq % UDP_ACK_EVERY === 0 || seq === count) {
        ack.writeUInt32LE(seq, 0);
        socket.send(ack, rinfo.port, rinfo.address);
      }
      if (seq === count) {
        report(count, t0);
        socket.close();
      }
    });
    socket.bind(0, '127.0.0.1', () => {
      process.stdout.write(`${socket.address().port}\n`);
    });
  },
};

// --- driver ----------------------------------------------------------------

function parseArgs(argv) {
  const opts = { rounds: 5, count: 100000, sizes: [64, 1024], window: 64, callgrind: false, rates: true, only: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--rounds') opts.rounds = Number(argv[++i]);
    else if (a === '--count') opts.count = Number(argv[++i]);
    else if (a === '--sizes') opts.sizes = argv[++i].split(',').map(Number);
    else if (a === '--window') opts.window = Number(argv[++i]);
    else if (a === '--callgrind') opts.callgrind = true;
    else if (a === '--no-rates') opts.rates = false;
    else if (a === '--cases') opts.only = argv[++i].split(',');
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

const bin = (name) => path.join(BUILD, name);
const self = (...args) => [process.execPath, __filename, 'role', ...args.map(String)];
// V8 frees a dead ArrayBuffer's memory on a background thread, while the main
// thread allocates the next ones from the same malloc arena. The nosweep
// cases have V8 do it on the main thread, to show what that costs.
const NO_CONCURRENT_SWEEPING = '--no-concurrent-array-buffer-sweeping';
const nosweep = (argv) => [argv[0], NO_CONCURRENT_SWEEPING, ...argv.slice(1)];

function run(argv) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const queue = [];
  let waiter = null;
  lines.on('line', (line) => {
    if (waiter) { const w = waiter; waiter = null; w(line); } else queue.push(line);
  });
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => {
      if (waiter) { const w = waiter; waiter = null; w(null); }
      if (code === 0) resolve();
      else reject(new Error(`${argv.join(' ')} exited with ${code ?? signal}`));
    });
  });
  const line = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => { waiter = r; }));
  return { line, exited };
}

// Starts the receiving side, reads its port (an optional line), starts the
// sending side with it, and returns the JSON line of `measured`.
async function pair(receiverArgv, senderArgv, measured) {
  const receiver = run(receiverArgv);
  const port = await receiver.line();
  if (port === null) {
    await receiver.exited;
    throw new Error(`${receiverArgv.join(' ')} ended without its port`);
  }
  const sender = run(senderArgv(port));
  const [result] = await Promise.all([
    (measured === 'receiver' ? receiver : sender).line(),
    receiver.exited,
    sender.exited,
  ]);
  return JSON.parse(result);
}

function cases(opts, size, count, wrap = (argv) => argv) {
  // The C sender feeds the receivers too: it blocks while they are full.
  const feed = (port) => [bin('nlsend'), port, count, size];
  const notify = (port) => [bin('nlsend'), port, count, size, NOTIFY_GROUPS];
  return {
    'C fixed': () => pair(wrap([bin('nlrecv'), 'fixed', count, size, FIXED_BUFFER]), feed, 'receiver'),
    'C peek': () => pair(wrap([bin('nlrecv'), 'peek', count, size]), feed, 'receiver'),
    'C mmsg': () => pair(wrap([bin('nlrecv'), 'mmsg', count, size, FIXED_BUFFER]), feed, 'receiver'),
    'module fixed batch': () => pair(wrap(self('module-recv', 'fixed', count, size, 'batch')), feed, 'receiver'),
    'module peek batch': () => pair(wrap(self('module-recv', 'peek', count, size, 'batch')), feed, 'receiver'),
    'module fixed': () => pair(wrap(self('module-recv', 'fixed', count, size)), feed, 'receiver'),
    'module peek': () => pair(wrap(self('module-recv', 'peek', count, size)), feed, 'receiver'),
    'asyncio fixed': () => pair(wrap([python(), ASYNCIO, 'fixed', count, size, FIXED_BUFFER]), feed, 'receiver'),
    'asyncio peek': () => pair(wrap([python(), ASYNCIO, 'peek', count, size]), feed, 'receiver'),
    'module fixed nosweep': () => pair(wrap(nosweep(self('module-recv', 'fixed', count, size))), feed, 'receiver'),
    'module peek nosweep': () => pair(wrap(nosweep(self('module-recv', 'peek', count, size))), feed, 'receiver'),
    'module fixed pktinfo': () => pair(wrap(self('module-recv', 'fixed', count, size, 'pktinfo')), feed, 'receiver'),
    'module peek pktinfo': () => pair(wrap(self('module-recv', 'peek', count, size, 'pktinfo')), feed, 'receiver'),
    dgram: () => pair(wrap(self('dgram-recv', count, size)),
      (port) => [bin('udpfeed'), port, count, size, UDP_WINDOW], 'receiver'),
    // Notifications: one netlink message per datagram, to the receiver's
    // port and a group, so that it counts as a multicast.
    'C fixed message': () => pair(wrap([bin('nlrecv'), 'fixed', count, size, FIXED_BUFFER, 'message']),
      notify, 'receiver'),
    'client notifications': () => pair(wrap(self('client-notifications', count, size)), notify, 'receiver'),
    'C send': () => pair([bin('nlrecv'), 'fixed', count, size, FIXED_BUFFER],
      (port) => wrap([bin('nlsend'), port, count, size]), 'sender'),
    'module send': () => pair([bin('nlrecv'), 'fixed', count, size, FIXED_BUFFER],
      (port) => wrap(self('module-send', port, count, size, opts.window)), 'sender'),
    'module send batch': () => pair([bin('nlrecv'), 'fixed', count, size, FIXED_BUFFER],
      (port) => wrap(self('module-send-batch', port, count, size, opts.window)), 'sender'),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function rates(opts) {
  const rows = [];
  for (const size of opts.sizes) {
    const names = Object.keys(cases(opts, size, opts.count));
    const samples = Object.fromEntries(names.map((n) => [n, []]));
    for (let round = 0; round < opts.rounds; round++) {
      const c = cases(opts, size, opts.count);
      for (const name of names) samples[name].push(await c[name]());
      process.stderr.write(`size ${size}: round ${round + 1}/${opts.rounds} done\n`);
    }
    const rate = (r) => r.count / (r.ns / 1e9);
    for (const name of names) {
      const ratioTo = (base) => median(samples[name].map((r, i) => rate(r) / rate(samples[base][i])));
      rows.push({
        size,
        name,
        rate: median(samples[name].map(rate)),
        vsFixed: ratioTo('C fixed'),
        vsPeek: name.includes('peek') ? ratioTo('C peek') : null,
        vsSend: name.includes('send') ? ratioTo('C send') : null,
        vsMessage: name === 'client notifications' ? ratioTo('C fixed message') : null,
        vsModuleFixed: name === 'client notifications' || (name.includes('batch') && !name.includes('send')) ? ratioTo('module fixed') : null,
        // The module's receivers next to the asyncio receiver of their mode.
        vsAsyncio: name.startsWith('module ') && samples[`asyncio ${name.split(' ')[1]}`]
          ? ratioTo(`asyncio ${name.split(' ')[1]}`) : null,
        hwm: median(samples[name].map((r) => r.hwm_kb)),
      });
    }
  }
  const fmt = (x) => (x === null ? '' : x.toFixed(2));
  console.log(`\nRates: ${opts.rounds} interleaved rounds of ${opts.count} datagrams, medians; ratios are per round`);
  console.log('| size | case | datagrams/s | vs C fixed | vs C peek | vs C send | vs C message | vs asyncio | ' +
    'vs module fixed | peak RSS KiB |');
  console.log('|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const r of rows)
    console.log(`| ${r.size} | ${r.name} | ${Math.round(r.rate)} | ${fmt(r.vsFixed)} | ${fmt(r.vsPeek)} | ` +
      `${fmt(r.vsSend)} | ${fmt(r.vsMessage)} | ${fmt(r.vsAsyncio)} | ${fmt(r.vsModuleFixed)} | ${r.hwm} |`);
}

function totalInstructions(file) {
  const m = /^(?:summary|totals):\s+(\d+)/m.exec(fs.readFileSync(file, 'utf8'));
  if (!m) throw new Error(`no total in ${file}`);
  return Number(m[1]);
}

async function instructions(opts) {
  const counts = [10000, 30000];
  // One directory per run, so that runs against two builds can overlap.
  const out = path.join(BUILD, `callgrind-${process.pid}`);
  fs.mkdirSync(out, { recursive: true });
  console.log(`\nUser-space instructions per datagram (callgrind, (I(${counts[1]}) - I(${counts[0]})) / ${counts[1] - counts[0]})`);
  console.log('| size | case | instructions |');
  console.log('|---:|---|---:|');
  for (const size of opts.sizes) {
    for (const name of Object.keys(cases(opts, size, 1)).filter((n) => !opts.only || opts.only.includes(n))) {
      const totals = [];
      for (const count of counts) {
        const file = path.join(out, `${size}-${name.replaceAll(' ', '-')}-${count}.out`);
        const wrap = (argv) => ['valgrind', '--tool=callgrind', '--quiet', `--callgrind-out-file=${file}`, ...argv];
        await cases(opts, size, count, wrap)[name]();
        totals.push(totalInstructions(file));
      }
      console.log(`| ${size} | ${name} | ${Math.round((totals[1] - totals[0]) / (counts[1] - counts[0]))} |`);
    }
  }
}

async function main() {
  if (process.argv[2] === 'role') {
    const [role, ...args] = process.argv.slice(3);
    roles[role](...args.map((a) => (/^\d+$/.test(a) ? Number(a) : a)));
    return;
  }
  const opts = parseArgs(process.argv.slice(2));
  for (const name of PROGRAMS) buildProgram(name);
  if (opts.rates) await rates(opts);
  if (opts.callgrind) await instructions(opts);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
