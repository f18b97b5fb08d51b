'use strict';
// Async hooks and accessors on the built-in prototypes run JavaScript in the
// middle of the module's own work: while a send's resource is made, while an
// Error is built; built-ins replaced before the module loads run while a
// datagram is delivered. What they do there (close the socket, detach a
// payload, detach what they are handed) must count as much as what a
// callback does. Each case runs in a process of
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
  // The resource gets its `socket` as an object literal does, so a setter on
  // Object.prototype never runs and the send goes out untouched.
  const untouched = counted;
  for (const [kind, want] of [
    ['send-hook-closes', closed],
    ['send-hook-detaches', detached],
    ['send-hook-lengthens', counted],
    ['send-accessor-closes', untouched],
    ['send-accessor-detaches', untouched],
  ]) {
    await t.test(kind, async () => assert.deepEqual(await run(kind), want));
  }
});

test('what an accessor does while an Error is built counts: the socket closes, or the thrown value is the report', { timeout: 120e3 }, async (t) => {
  await t.test('an overrun\'s Error; the accessor closes the socket: nothing is reported', async () => {
    assert.deepEqual(await run('error-accessor-closes'), { errors: [], open: false, marker: false });
  });
  await t.test('an overrun\'s Error; the accessor throws: its error is reported and the socket receives again', async () => {
    const { errors, open, marker } = await run('error-accessor-throws');
    assert.equal(errors[0], 'thrown by the accessor');
    // A flood from a concurrent run of this suite can overrun the socket again.
    for (const later of errors.slice(1)) assert.equal(later, 'ENOBUFS');
    assert.equal(open, true);
    assert.equal(marker, true, 'a datagram sent after the overrun never arrived');
  });
  await t.test('a refused send\'s Error; the accessor throws: that send\'s callback gets its error', async () => {
    assert.deepEqual(await run('refused-accessor-throws'),
      { called: ['thrown by the accessor', 'ECONNREFUSED', 'ECONNREFUSED'], errors: [] });
  });
});

test('built-ins replaced before the module loads are handed no memory the module goes on receiving into', { timeout: 60e3 }, async () => {
  // Detaching all they were handed takes the first datagram's Buffer; every
  // later datagram, short or not, still arrives whole.
  const { sent, peek, fixed, errors } = await run('receive-builtin-detaches');
  assert.deepEqual(errors, []);
  assert.deepEqual(peek, sent);
  assert.deepEqual(fixed, sent);
});
