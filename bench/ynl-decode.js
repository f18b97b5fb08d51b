'use strict';
// Decoding 100,000 address replies (RTM_NEWADDR: struct ifaddrmsg, then
// address, local, label, flags and cacheinfo) into plain objects: with a
// family loaded from its YNL spec at run time (test/fixtures/ynl/rt-addr.yaml)
// against the hand-written rtnetlink table of the same message. Ratios of
// medians of interleaved rounds.
//   node bench/ynl-decode.js [--count 100000] [--rounds 9]

const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { MessageEncoder, parse } = require('../protocol');
const rtnl = require('../families/rtnetlink');
const ynl = require('../ynl');

const { option } = require('./options');
const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];
const COUNT = option('count', 100000);
const ROUNDS = option('rounds', 9);
const PER_DATAGRAM = 64; // about what a 32 KiB dump datagram carries

// The replies, in datagrams as a dump brings them.
function datagrams() {
  const table = rtnl.address;
  const all = [];
  for (let n = 0; n < COUNT;) {
    const encoder = new MessageEncoder(16384);
    for (let i = 0; i < PER_DATAGRAM && n < COUNT; i++, n++) {
      const address = `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
      const { header, attributes } = table.encode(20, {
        family: 'inet', prefixlen: 24, scope: 'universe', index: 2 + (n % 50), address, local: address,
        label: 'eth0', flags: ['permanent'], cacheinfo: { prefered: 4294967295, valid: 4294967295, cstamp: n, tstamp: n },
      });
      encoder.message({ type: 20, flags: 2 }, Buffer.concat([header, Buffer.alloc(4 - (header.length % 4 || 4)), attributes]));
    }
    all.push([...parse(Buffer.from(encoder.finish()))]);
  }
  return all;
}

function time(batches, decode) {
  let sink = 0;
  const start = performance.now();
  for (const messages of batches) for (const m of messages) sink += decode(m) === undefined ? 0 : 1;
  const ms = performance.now() - start;
  if (sink !== COUNT) throw new Error(`decoded ${sink} of ${COUNT}`);
  return ms;
}

function main() {
  const batches = datagrams();
  const loaded = ynl.load(path.join(__dirname, '..', 'test', 'fixtures', 'ynl', 'rt-addr.yaml'));
  // A family object without a socket: decoding only.
  const family = new ynl.YnlFamily(loaded, undefined, undefined);
  const table = rtnl.address;
  const cases = {
    'hand-written table': (m) => table.decode(m),
    'loaded YNL spec': (m) => family.decode(m),
  };
  const sample = batches[0][1];
  console.log('hand-written:', JSON.stringify(cases['hand-written table'](sample)));
  console.log('from the YNL file:', JSON.stringify(cases['loaded YNL spec'](sample)));
  const times = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  for (const decode of Object.values(cases)) time(batches, decode); // warm-up
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 ? Object.keys(cases).reverse() : Object.keys(cases);
    for (const name of order) times[name].push(time(batches, cases[name]));
  }
  const base = median(times['hand-written table']);
  console.log(`${COUNT} RTM_NEWADDR replies, median of ${ROUNDS} interleaved rounds:`);
  for (const [name, list] of Object.entries(times)) {
    const ms = median(list);
    console.log(`  ${name.padEnd(20)} ${ms.toFixed(1).padStart(7)} ms  ${(COUNT / ms / 1000).toFixed(2)} M/s  x${(ms / base).toFixed(2)}`);
  }
}

main();
