'use strict';
// Async hooks and accessors on the built-in prototypes run JavaScript in the
// middle of the module's own work: while a send's resource is made, while an
// Error is built. What they do there (close the socket, detach a payload)
// must count as much as what a callback does. Each case runs in a process of
// its own (fixtures/javascript-inside-steps.js), since the fault is a crash.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { promisify } = require('node:util');
const { execFile } = require('node:child_process');

const FIXTURE = path.join(__dirname, 'fixtures', 'javascript-inside-steps.js');

async function run(kind) {
  const { stdout } = await promisify(execFile)(process.execPath, ['--expose-gc', FIXTURE, kind],
    { timeout: 60e3, env: process.env });
  return JSON.parse(stdout);
}

test('JavaScript run while a send is made counts: a closed socket throws, a detached payload sends no bytes', { timeout: 120e3 }, async (t) => {
  const closed = { threw: 'Netlink socket is closed', called: null, received: [] };
  const detached = { threw: null, called: 'ENODATA', received: [] };
  // The Array's length is read once, before anything runs.
  const counted = { threw: null, called: 'ok', received: ['41'.repeat(64)] };
  for (const [kind, want] of [
    ['send-hook-closes', closed],
    ['send-hook-detaches', detached],
    ['send-hook-lengthens', counted],
    ['send-accessor-closes', closed],
    ['send-accessor-detaches', detached],
  ]) {
    await t.test(kind, async () => assert.deepEqual(await run(kind), want));
  }
});

test('a socket closed while its overrun Error is built reports nothing and stays closed', { timeout: 60e3 }, async () => {
  assert.deepEqual(await run('error-accessor-closes'), { errors: [], open: false });
});
