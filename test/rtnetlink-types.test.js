'use strict';
// rtnetlink by name as a package subpath: its declarations against the
// TypeScript compiler and the tables, and its named exports for ES modules.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const declarations = require('../families/rtnetlink/declarations');

const ROOT = path.join(__dirname, '..');
const TSC = path.join(path.dirname(require.resolve('typescript/package.json')),
  require('typescript/package.json').bin.tsc);

test('a typed use of rtnetlink by name compiles, and the wrong uses in it do not', () => {
  const run = spawnSync(process.execPath, [TSC, '-p', path.join(__dirname, 'fixtures', 'types-rtnetlink-tsconfig.json')],
    { encoding: 'utf8' });
  assert.deepEqual({ status: run.status, output: run.stdout + run.stderr }, { status: 0, output: '' });
});

test("the objects' declarations are those the tables give", () => {
  assert.equal(fs.readFileSync(declarations.FILE, 'utf8'), declarations.source(),
    'rtnetlink/objects.d.ts is stale: run node families/rtnetlink/declarations.js');
});

test('ES modules import rtnetlink and the schema engine by name', () => {
  const script = `import { open, codec, constants } from 'talvorin/rtnetlink';
    import { compile } from 'talvorin/schema';
    console.log(typeof open, typeof codec.decode, constants.RTM_NEWROUTE, constants.IFLA_IFNAME, typeof compile);`;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { cwd: ROOT, encoding: 'utf8' });
  assert.deepEqual({ status: run.status, out: run.stdout.trim(), err: run.stderr }, { status: 0, out: 'function function 24 3 function', err: '' });
});
