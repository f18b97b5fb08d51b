'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// Seeded hostile calls in a child process, so that a crash is seen as one and
// the seed is printed with it. TALVORIN_FUZZ_SEED replays a seed; otherwise a
// fixed seed and a time-based one run.
const seeds = process.env.TALVORIN_FUZZ_SEED
  ? [Number(process.env.TALVORIN_FUZZ_SEED)]
  : [0x5eed, Date.now() >>> 0];
const steps = Number(process.env.TALVORIN_FUZZ_STEPS || 5000);

test('hostile calls either work or throw, and never crash or leak', async (t) => {
  for (const seed of seeds) {
    await t.test(`seed ${seed}`, () => {
      const r = spawnSync(process.execPath,
        ['--expose-gc', path.join(__dirname, 'fixtures', 'robust-fuzz.js'), String(seed), String(steps)],
        { encoding: 'utf8', timeout: 120e3 });
      const replay = `replay with TALVORIN_FUZZ_SEED=${seed}`;
      assert.equal(r.signal, null, `killed by ${r.signal}; ${replay}\n${r.stderr}`);
      assert.equal(r.status, 0, `${replay}\n${r.stderr}`);
      const summary = JSON.parse(r.stdout.trim().split('\n').pop());
      assert.equal(summary.seed, seed);
    });
  }
});
