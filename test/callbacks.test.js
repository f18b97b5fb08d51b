'use strict';
// A read or error callback that throws, or a stored callback that cannot be
// called, becomes an uncaught exception of the process, as with Node's own
// sockets. The socket stays open, and the batch ends at the failing datagram.
// Each case runs in its own process, which catches the exception itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { promisify } = require('node:util');
const { execFile } = require('node:child_process');
const { needsRoot } = require('./helpers');

const FIXTURE = path.join(__dirname, 'fixtures', 'receive-callback-failure.js');

async function run(kind) {
  const { stdout } = await promisify(execFile)(process.execPath, [FIXTURE, kind],
    { timeout: 60000, env: process.env });
  return JSON.parse(stdout.trim().split('\n').pop());
}

// The host's message for a call of something that is not a function.
const NOT_CALLABLE = /^(Invalid argument|A function was expected)$/;
// The read callback is applied from JavaScript, which names the problem.
const READ_NOT_CALLABLE = /not a function/;

// A flood from a concurrent run of this suite can overrun the socket again.
const atLeastOne = (n) => n >= 1;

const cases = [
  {
    kind: 'read-throws-error',
    // The throwing datagram ends its batch: the setImmediate it scheduled
    // runs before the next two, which come with later readable events.
    want: { sameValue: true, uncaught: 1, readsAtFirstImmediate: 1, reads: ['000000', '000001', '000002'], errors: [] },
  },
  {
    kind: 'read-throws-value',
    want: { sameValue: true, isError: false, uncaught: 1, readsAtFirstImmediate: 1, reads: ['000000', '000001', '000002'], errors: [] },
  },
  {
    // Every datagram fails, one per readable event.
    kind: 'read-not-callable',
    want: { isError: true, message: READ_NOT_CALLABLE, uncaught: 3, uncaughtAtFirstImmediate: 1, reads: [], errors: [] },
  },
  {
    kind: 'error-throws-error',
    want: { sameValue: true, uncaught: atLeastOne, errors: ['ENOBUFS'] },
  },
  {
    kind: 'error-not-callable',
    want: { isError: true, message: NOT_CALLABLE, uncaught: atLeastOne, errors: [] },
  },
];

test('a failing callback reaches uncaughtException and the socket keeps receiving', async (t) => {
  for (const { kind, want } of cases) {
    // The error callbacks are driven by an overrun of a multicast flood.
    const skip = kind.startsWith('error-') && needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN');
    await t.test(kind, { skip }, async () => {
      const got = await run(kind);
      assert.equal(got.open, true, 'the socket is still open');
      for (const [key, value] of Object.entries(want)) {
        if (value instanceof RegExp) assert.match(got[key], value, key);
        else if (typeof value === 'function') assert.ok(value(got[key]), `${key}: ${got[key]}`);
        else assert.deepEqual(got[key], value, key);
      }
    });
  }
});
