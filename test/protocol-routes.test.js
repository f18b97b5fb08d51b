'use strict';
// A dump of 100,000 IPv4 routes (and some IPv6 ones) in a namespace of the
// test's own comes back complete and equal to what `ip` lists, in every
// receive mode: exact sizing (0), smaller and larger fixed sizes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needsRoot } = require('./helpers');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { ip, netns, systemEnv } = require('./protocol-helpers');

const ROUTES = 100000;
const TABLES = ['main', '100', '200'];
const MODES = [0, 8192, 32768, 65536];

function batch(count) {
  const lines = [];
  for (let i = 0; i < count; i++) {
    const dst = `${10 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}.0/24`;
    const table = TABLES[i % 3];
    lines.push(i % 1000 === 0 ? `route add blackhole ${dst} table ${table}` : `route add ${dst} dev lo table ${table}`);
  }
  for (let i = 0; i < 300; i++) lines.push(`route add 2001:db8:${i.toString(16)}::/48 dev lo table ${TABLES[i % 3]}`);
  return `${lines.join('\n')}\n`;
}

// `ip -j route show table all` in the same words as the fixture's.
function listed(ns) {
  const all = JSON.parse(ip('-n', ns, '-j', 'route', 'show', 'table', 'all'));
  return all.map((r) => `${r.type ?? 'unicast'} ${r.dst} ${r.dev ?? '-'} ${r.table ?? 'main'}`).sort();
}

test('a dump of 100,000 routes equals ip route show table all in every receive mode', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  execFileSync('ip', ['-n', ns, '-batch', '-'], { input: batch(ROUTES), stdio: ['pipe', 'ignore', 'inherit'], env: systemEnv() });
  const expected = listed(ns);
  assert.ok(expected.length > ROUTES, `${expected.length} routes listed`);
  const output = execFileSync('ip', ['netns', 'exec', ns, process.execPath,
    path.join(__dirname, 'fixtures', 'protocol-route-dump.js'), ...MODES.map(String)], {
    encoding: 'utf8', maxBuffer: 1 << 28, env: process.env, stdio: ['ignore', 'pipe', 'inherit'],
  });
  const results = output.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(results.map((r) => r.receiveSize), MODES);
  for (const { receiveSize, routes } of results) {
    const got = routes.sort();
    assert.equal(got.length, expected.length, `receive size ${receiveSize}`);
    const first = got.findIndex((line, i) => line !== expected[i]);
    assert.equal(first, -1, `receive size ${receiveSize}: ${got[first]} where ip lists ${expected[first]}`);
  }
});
