'use strict';
// Async hooks and accessors on the built-in prototypes run JavaScript in the
// middle of the module's own work: while a send's resource is made; built-ins
// replaced before the module loads run while a datagram is delivered. What
// they do there (close the socket, detach a payload, detach what they are
// handed) must count as much as what a callback does. The objects the module
// makes define their keys, so that accessors and read-only keys of the same
// names on the prototypes are never met. Each case runs in a process of
// its own (fixtures/javascript-inside-steps.js), since the fault is a crash.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needsRoot } = require('./helpers');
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

test('an accessor on Error.prototype is never met while an Error is built: the report is whole, the socket goes on', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN'), timeout: 120e3 }, async (t) => {
  // A flood from a concurrent run of this suite can overrun the socket again.
  const overrun = ({ errors, open, marker }) => {
    assert.ok(errors.length >= 1);
    for (const error of errors) assert.equal(error, 'ENOBUFS');
    assert.equal(open, true);
    assert.equal(marker, true, 'a datagram sent after the overrun never arrived');
  };
  await t.test('an overrun\'s Error; the accessor would close the socket', async () => {
    overrun(await run('error-accessor-closes'));
  });
  await t.test('an overrun\'s Error; the accessor would throw', async () => {
    overrun(await run('error-accessor-throws'));
  });
  await t.test('a refused send\'s Error; the accessor would throw', async () => {
    assert.deepEqual(await run('refused-accessor-throws'),
      { called: ['ECONNREFUSED', 'ECONNREFUSED', 'ECONNREFUSED'], errors: [] });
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

test('accessors, read-only keys and a frozen Error.prototype never meet the objects the module makes', { skip: needsRoot('joining a multicast group of NETLINK_USERSOCK needs CAP_NET_ADMIN'), timeout: 120e3 }, async (t) => {
  const errnoError = (errno, code, syscall) => ({ name: 'ErrnoException', errno, code, syscall });
  // Own keys in the order they are made, with the values that matter.
  const own = (pairs) => Object.fromEntries(pairs.filter(([key]) => key !== 'message'));
  for (const kind of ['setters', 'read-only', 'frozen']) {
    await t.test(kind, async () => {
      const { stdout } = await promisify(execFile)(process.execPath,
        [path.join(__dirname, 'fixtures', 'prototype-pollution.js'), kind], { timeout: 60e3, env: process.env });
      const got = JSON.parse(stdout);
      assert.deepEqual(got.exports, [['NativeNetlink', 'function']]);
      const port = got.read[0][1];
      assert.deepEqual(got.read, [['port', port], ['groups', 0], ['truncated', 13]]);
      assert.deepEqual(got.address, [['port', port], ['groups', 0]]);
      for (const [what, want] of [
        ['thrown', errnoError(93, 'EPROTONOSUPPORT', 'socket')],
        ['sent', errnoError(111, 'ECONNREFUSED', 'sendmsg')],
        ['overrun', errnoError(105, 'ENOBUFS', 'recvmsg')],
      ]) {
        assert.deepEqual(got[what].own.map(([key]) => key), ['message', 'name', 'errno', 'code', 'syscall'], what);
        assert.deepEqual(own(got[what].own), want, what);
        assert.equal(got[what].string, 'ErrnoException', what);
      }
      assert.deepEqual(got.caught, []);
    });
  }
});
