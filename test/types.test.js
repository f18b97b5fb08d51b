'use strict';
// The type declarations (index.d.ts) against the TypeScript compiler and
// against the binding itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { NativeNetlink } = require('./helpers');

const FIXTURES = path.join(__dirname, 'fixtures');
const TSC = path.join(path.dirname(require.resolve('typescript/package.json')),
  require('typescript/package.json').bin.tsc);

function tsc(project) {
  const run = spawnSync(process.execPath, [TSC, '-p', path.join(FIXTURES, project)], {
    encoding: 'utf8',
  });
  return { status: run.status, output: run.stdout + run.stderr };
}

test('a typed use of the whole API compiles, and the wrong uses in it do not', () => {
  assert.deepEqual(tsc('types-tsconfig.json'), { status: 0, output: '' });
});

test('a string payload fails to compile', () => {
  const { status, output } = tsc('types-misuse-tsconfig.json');
  assert.notEqual(status, 0);
  assert.match(output, /types-misuse\.ts\(5,\d+\): error TS2345: Argument of type 'string' is not assignable to parameter of type 'SendData'/);
});

test('the declared class has exactly the methods of the binding', () => {
  const declarations = fs.readFileSync(path.join(__dirname, '..', 'index.d.ts'), 'utf8');
  const body = declarations.slice(declarations.indexOf('export declare class NativeNetlink'));
  // Overloads declare a method more than once.
  const methods = (names) => [...new Set(names)].filter((name) => name !== 'constructor').sort();
  const declared = methods([...body.matchAll(/^ {2}(\w+)\(/gm)].map((m) => m[1]));
  assert.deepEqual(declared, methods(Object.getOwnPropertyNames(NativeNetlink.prototype)));
});
