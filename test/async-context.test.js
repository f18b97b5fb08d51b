'use strict';
// Callbacks run in the async context their call began in, so that
// AsyncLocalStorage gives them the store of that moment.
const test = require('node:test');
const assert = require('node:assert/strict');
const { AsyncLocalStorage } = require('node:async_hooks');
const { NativeNetlink, NETLINK_USERSOCK, noop, sleep } = require('./helpers');

const hasGc = typeof global.gc === 'function';

test('each callback sees the store of its own call, through sends and collections', { timeout: 30e3, skip: !hasGc && 'needs --expose-gc' }, async (t) => {
  const als = new AsyncLocalStorage();
  const reads = [];
  const errors = [];
  const receiver = als.run('R', () => new NativeNetlink(NETLINK_USERSOCK, 0, () => {
    reads.push(als.getStore());
  }, () => errors.push(als.getStore())));
  receiver.bind(0, 0);
  const sender = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  t.after(() => { receiver.close(); sender.close(); });
  const port = receiver.address().port;

  const stores = ['A', 'B', 'C'];
  const seen = await new Promise((resolve) => {
    const got = [];
    for (const store of stores) {
      als.run(store, () => sender.send(port, 0, Buffer.from(store), () => {
        got.push(als.getStore());
        if (got.length === stores.length) resolve(got);
      }));
    }
    // The resources must live until the callbacks run.
    global.gc();
  });
  assert.deepEqual(seen, stores);

  // The receiver sends too: its own sends must not change its read store.
  await new Promise((resolve) => als.run('S', () => receiver.send(port, 0, Buffer.from('self'), resolve)));
  for (let i = 0; i < 100 && reads.length < 4; i++) await sleep(10);
  assert.deepEqual(reads, ['R', 'R', 'R', 'R']);
  assert.deepEqual(errors, []);
});
