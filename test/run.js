'use strict';
// The suite, as `npm test`, the sanitizer run and CI run it: every
// test/*.test.js (or the files given), one file at a time, under the Node
// that runs this script, so `/path/to/node test/run.js` tests that Node.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const files = process.argv.length > 2
  ? process.argv.slice(2)
  : fs.readdirSync(__dirname).filter((name) => name.endsWith('.test.js')).sort()
    .map((name) => path.join(__dirname, name));

const run = spawnSync(process.execPath,
  ['--test', '--test-concurrency=1', '--expose-gc', ...files], { stdio: 'inherit' });
if (run.error) throw run.error;
process.exitCode = run.status ?? 1;
