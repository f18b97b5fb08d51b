'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { needsRoot } = require('./helpers');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// Each case runs in a child of its own that has an uncaughtException
// listener (robust-throw.js). The thrown value must arrive there unchanged,
// once per throw, and the socket must go on: every datagram delivered, in
// order, on later events; every send callback run, in order; and a datagram
// or a send after the throws works. The child has a network namespace of its
// own: a concurrent run's multicast flood would overrun its receiver too.
function run(kind, positions, value) {
  const ns = `talvorin-throw-${process.pid}`;
  execFileSync('ip', ['netns', 'add', ns]);
  try {
    const out = execFileSync('ip', ['netns', 'exec', ns, process.execPath,
      path.join(__dirname, 'fixtures', 'robust-throw.js'), kind, positions.join(','), value],
    { encoding: 'utf8', timeout: 60e3 });
    return JSON.parse(out);
  } finally {
    execFileSync('ip', ['netns', 'delete', ns]);
  }
}

const all = [1, 2, 3, 4, 5, 6];
const cases = [
  // kind, throwing positions (of 6), thrown value, what the callbacks saw
  ['read', [1], 'error', [0, 1, 2, 3, 4, 5, 6]],
  ['read', [3], 'string', [0, 1, 2, 3, 4, 5, 6]],
  ['read', [6], 'number', [0, 1, 2, 3, 4, 5, 6]],
  ['read', all, 'undefined', [0, 1, 2, 3, 4, 5, 6]],
  ['read', [2, 5], 'object', [0, 1, 2, 3, 4, 5, 6]],
  ['send', [1], 'error', [1, 2, 3, 4, 5, 6, 'after']],
  ['send', [3], 'null', [1, 2, 3, 4, 5, 6, 'after']],
  ['send', [6], 'object', [1, 2, 3, 4, 5, 6, 'after']],
  ['send', all, 'error', [1, 2, 3, 4, 5, 6, 'after']],
  // error callbacks seen, then the length of the datagram received after
  ['error', [1], 'error', [1, 5]],
  ['error', [1, 2], 'string', [2, 5]],
  ['error', [2], 'undefined', [2, 5]],
];

test('a throwing callback is an uncaught exception and the socket keeps its promises', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN') }, async (t) => {
  for (const [kind, positions, value, seen] of cases) {
    await t.test(`${kind} callback throws ${value} at ${positions}`, () => {
      const r = run(kind, positions, value);
      assert.deepEqual(r.got, seen);
      assert.equal(r.uncaught, positions.length);
      assert.ok(r.same, 'the very thrown values reached uncaughtException');
    });
  }
});
