'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { NativeNetlink } = require('./helpers');
const { soak } = require('../bench/soak');

// The short form of `npm run soak`: nothing lost, duplicated, reordered or
// corrupted, and every send callback once and in order, in both receive
// modes and with a window small enough to wait and large enough to fill the
// peer.
test('a flood arrives whole and in order', async (t) => {
  for (const [msgBufferSize, window] of [[0, 256], [256, 64], [65536, 1024]]) {
    await t.test(`msgBufferSize ${msgBufferSize}, window ${window}`, async () => {
      const r = await soak({ NativeNetlink, count: 20000, window, msgBufferSize, timeoutMs: 120e3 });
      assert.equal(r.count, 20000);
    });
  }
});
