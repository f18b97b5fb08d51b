'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { NativeNetlink, NETLINK_USERSOCK } = require('./helpers');

test('a datagram goes from one socket to another', async () => {
  const got = await new Promise((resolve, reject) => {
    const a = new NativeNetlink(NETLINK_USERSOCK, 0, (buf) => { a.close(); b.close(); resolve(buf); }, reject);
    a.bind(0, 0);
    const b = new NativeNetlink(NETLINK_USERSOCK, 0, () => {}, reject);
    b.send(a.address().port, 0, Buffer.from('hello'), (err) => { if (err) reject(err); });
  });
  assert.equal(got.toString(), 'hello');
});

// Root in a container started without the capabilities is root in name only.
test('tests that need root skip where uid 0 lacks its capabilities', () => {
  const { spawnSync } = require('node:child_process');
  const { withoutCapabilities } = require('./helpers');
  const script = "console.log(JSON.stringify(require('./test/helpers').needsRoot('it adds links')))";
  const [command, ...args] = withoutCapabilities(process.execPath, '-e', script);
  const child = spawnSync(command, args, { cwd: require('node:path').join(__dirname, '..'), encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  assert.match(JSON.parse(child.stdout), /^needs root.*: it adds links$/);
});
