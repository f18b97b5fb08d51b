'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const util = require('node:util');
const { NativeNetlink, NETLINK_USERSOCK, noop, bound, unusedPort } = require('./helpers');

const libuv = util.getSystemErrorMap();

function thrown(fn) {
  try {
    fn();
  } catch (err) {
    return err;
  }
  assert.fail('nothing was thrown');
}

// The error a send from a bound socket to `port()` gets; `port` runs after
// the bind, so that the sender cannot be autobound onto a port just freed.
function sendError(port, data, setup = noop) {
  const s = bound();
  setup(s);
  return new Promise((resolve) => {
    s.send(port(), 0, data, (err) => {
      s.close();
      resolve(err);
    });
  });
}

// Real failures, thrown by a call or handed to a send callback.
const failures = [
  {
    name: 'socket() with an unsupported protocol',
    provoke: () => thrown(() => new NativeNetlink(99, 0, noop, noop)),
    errno: 93, code: 'EPROTONOSUPPORT', syscall: 'socket',
    message: "Couldn't create netlink socket",
  },
  {
    name: 'bind() to a port id that is taken',
    provoke: () => {
      const a = bound();
      const b = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
      try {
        return thrown(() => b.bind(a.address().port, 0));
      } finally {
        a.close();
        b.close();
      }
    },
    errno: 98, code: 'EADDRINUSE', syscall: 'bind',
    message: "Couldn't bind netlink socket",
  },
  {
    name: 'bind() again to another port id',
    provoke: () => {
      const a = bound();
      try {
        return thrown(() => a.bind(unusedPort(), 0));
      } finally {
        a.close();
      }
    },
    errno: 22, code: 'EINVAL', syscall: 'bind',
    message: "Couldn't bind netlink socket",
  },
  {
    name: 'a send to a port id nobody holds',
    provoke: () => sendError(unusedPort, Buffer.from('anyone?')),
    errno: 111, code: 'ECONNREFUSED', syscall: 'sendmsg',
    message: 'Error when sending Netlink message',
  },
  {
    name: 'a zero-length send',
    provoke: () => {
      const peer = bound();
      return sendError(() => peer.address().port, Buffer.alloc(0)).finally(() => peer.close());
    },
    errno: 61, code: 'ENODATA', syscall: 'sendmsg',
    message: 'Error when sending Netlink message',
  },
  {
    name: 'a send larger than the send buffer',
    provoke: () => {
      const peer = bound();
      return sendError(() => peer.address().port, Buffer.alloc(64 * 1024),
        (s) => s.setSendBufferSize(4096)).finally(() => peer.close());
    },
    errno: 90, code: 'EMSGSIZE', syscall: 'sendmsg',
    message: 'Error when sending Netlink message',
  },
];

test('a failed call gives an errno Error', async (t) => {
  for (const c of failures) {
    await t.test(c.name, async () => {
      const err = await c.provoke();
      assert.ok(err instanceof Error);
      assert.equal(Object.getPrototypeOf(err), Error.prototype);
      // The description is libuv's text for the error, after the call's own.
      const [code, description] = libuv.get(-c.errno);
      assert.equal(code, c.code);
      assert.equal(err.message, `${c.message}: ${description}`);
      assert.equal(err.name, 'ErrnoException');
      assert.equal(err.errno, c.errno);
      assert.equal(err.errno, os.constants.errno[c.code]);
      assert.equal(err.code, c.code);
      assert.equal(err.syscall, c.syscall);
      assert.ok(String(err).startsWith(`ErrnoException: ${c.message}: `));

      // In this order, after what the Error is born with; defined as an
      // assignment would make them: enumerable, writable, configurable.
      const names = Object.getOwnPropertyNames(err);
      assert.deepEqual(names.slice(-4), ['name', 'errno', 'code', 'syscall']);
      for (const name of names.slice(0, -4)) assert.ok(['stack', 'message'].includes(name), name);
      assert.deepEqual(Object.keys(err), ['name', 'errno', 'code', 'syscall']);
      for (const name of ['name', 'errno', 'code', 'syscall']) {
        const d = Object.getOwnPropertyDescriptor(err, name);
        assert.equal(d.writable && d.enumerable && d.configurable, true, name);
      }
    });
  }
});

test('errno Errors are fresh objects, thrown where the failure happens', () => {
  const a = thrown(() => new NativeNetlink(99, 0, noop, noop));
  const b = thrown(() => new NativeNetlink(99, 0, noop, noop));
  assert.notEqual(a, b);
  a.errno = 0;
  assert.equal(b.errno, 93);
  assert.match(a.stack, /^ErrnoException: Couldn't create netlink socket: /);
  assert.match(a.stack, /errors\.test\.js/);
});

test('"Netlink socket is closed" is a plain Error without errno properties', () => {
  const s = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  s.close();
  const err = thrown(() => s.address());
  assert.equal(Object.getPrototypeOf(err), Error.prototype);
  assert.equal(err.message, 'Netlink socket is closed');
  assert.equal(err.name, 'Error');
  assert.deepEqual(Object.getOwnPropertyNames(err).sort(), ['message', 'stack']);
  for (const name of ['errno', 'code', 'syscall']) assert.equal(name in err, false, name);
});

test('running out of descriptors is an errno Error, and closing recovers', () => {
  const { execFileSync } = require('node:child_process');
  const helpers = require.resolve('./helpers');
  const script = `
    const { NativeNetlink } = require(${JSON.stringify(helpers)});
    const held = [];
    let error;
    try {
      for (;;) held.push(new NativeNetlink(2, 0, () => {}, () => {}));
    } catch (err) {
      error = { ...err, message: err.message };
    }
    for (const s of held) s.close();
    const s = new NativeNetlink(2, 0, () => {}, () => {});
    s.bind(0, 0);
    s.close();
    console.log(JSON.stringify({ opened: held.length, error }));`;
  const out = execFileSync('bash', ['-c', 'ulimit -n 64 && exec "$0" -e "$1"', process.execPath, script],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  const { opened, error } = JSON.parse(out);
  assert.ok(opened > 0);
  assert.deepEqual(error, {
    message: `Couldn't create netlink socket: ${libuv.get(-24)[1]}`,
    name: 'ErrnoException', errno: 24, code: 'EMFILE', syscall: 'socket',
  });
});
