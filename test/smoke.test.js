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
