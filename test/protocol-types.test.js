'use strict';
// The protocol layer as a package subpath: its declarations against the
// TypeScript compiler and the code, and its named exports for ES modules.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { protocol } = require('./protocol-helpers');

const ROOT = path.join(__dirname, '..');
const TSC = path.join(path.dirname(require.resolve('typescript/package.json')),
  require('typescript/package.json').bin.tsc);

test('a typed use of the layer compiles, and the wrong uses in it do not', () => {
  const run = spawnSync(process.execPath, [TSC, '-p', path.join(__dirname, 'fixtures', 'types-protocol-tsconfig.json')],
    { encoding: 'utf8' });
  assert.deepEqual({ status: run.status, output: run.stdout + run.stderr }, { status: 0, output: '' });
});

test('the declarations name every export, Client method and constant of the code', () => {
  const declarations = fs.readFileSync(path.join(ROOT, 'protocol', 'index.d.ts'), 'utf8');
  const declared = new Set([...declarations.matchAll(/^export declare (?:class|function|const|namespace) (\w+)/gm)]
    .map((m) => m[1]));
  assert.deepEqual([...declared].sort(), Object.keys(protocol).sort());
  const client = declarations.slice(declarations.indexOf('export declare class Client'));
  const methods = new Set([...client.slice(0, client.indexOf('\n}')).matchAll(/^ {2}(\w+)\(/gm)].map((m) => m[1]));
  for (const name of methods) assert.equal(typeof protocol.Client.prototype[name], 'function', name);
  for (const [name, value] of Object.entries(protocol.constants)) {
    assert.ok(declarations.includes(`  readonly ${name}: ${value};`), name);
  }
});

test('ES modules import the layer by name from talvorin/protocol, and the main entry stays the binding', () => {
  const script = `import { Client, genl, parse, constants } from 'talvorin/protocol';
    import * as main from 'talvorin';
    console.log(typeof Client, typeof genl.resolve, typeof parse, constants.NLMSG_DONE,
      Object.keys(main.default).join());`;
  // From inside the package, its name resolves to itself through "exports".
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { cwd: ROOT, encoding: 'utf8', env: process.env });
  assert.equal(run.stderr, '');
  assert.equal(run.stdout.trim(), 'function function function 3 NativeNetlink');
});
