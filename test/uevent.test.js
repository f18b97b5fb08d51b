'use strict';
// The kernel as the sender: a uevent broadcast on NETLINK_KOBJECT_UEVENT
// group 1, triggered by writing "change" to a device's uevent file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { NativeNetlink, needsRoot } = require('./helpers');

const KOBJECT_UEVENT = 15;
const TRIGGER = '/sys/class/net/lo/uevent';
const HEADER = 'change@/devices/virtual/net/lo';

// "action@devpath" then NUL-separated KEY=VALUE pairs.
function parse(data) {
  const [header, ...pairs] = data.toString('latin1').split('\0').filter(Boolean);
  return { header, env: Object.fromEntries(pairs.map((p) => [p.slice(0, p.indexOf('=')), p.slice(p.indexOf('=') + 1)])) };
}

test('a uevent from the kernel arrives with its KEY=VALUE pairs', { skip: needsRoot('writing to /sys/class/net/lo/uevent needs root') }, async (t) => {
  for (const mode of [0, 4096]) {
    await t.test(`receive mode ${mode}`, { timeout: 30000 }, async () => {
      let done;
      const arrived = new Promise((resolve, reject) => { done = { resolve, reject }; });
      // Other uevents (from other work on this machine) may come first.
      const sock = new NativeNetlink(KOBJECT_UEVENT, mode, (data, from) => {
        if (data.toString('latin1').startsWith(`${HEADER}\0`)) done.resolve({ data, from });
      }, (err) => done.reject(err));
      try {
        sock.bind(0, 1);
        assert.equal(sock.address().groups, 1);
        fs.writeFileSync(TRIGGER, 'change');
        const { data, from } = await arrived;
        assert.deepEqual(from, { port: 0, groups: 1 });
        const { header, env } = parse(data);
        assert.equal(header, HEADER);
        assert.equal(env.ACTION, 'change');
        assert.equal(env.DEVPATH, '/devices/virtual/net/lo');
        assert.equal(env.SUBSYSTEM, 'net');
        assert.equal(env.INTERFACE, 'lo');
        assert.equal(env.IFINDEX, '1');
        assert.match(env.SEQNUM, /^\d+$/);
      } finally {
        sock.close();
      }
    });
  }
});
