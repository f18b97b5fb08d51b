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

test("a family's declarations generated from its spec type its objects, and the wrong uses do not compile", () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'talvorin-ynl-types-'));
  try {
    const root = path.join(__dirname, '..');
    const generated = spawnSync(process.execPath, [path.join(root, 'ynl', 'declarations.js'), path.join(FIXTURES, 'ynl', 'ethtool.yaml')], { encoding: 'utf8' });
    assert.equal(generated.status, 0, generated.stderr);
    fs.writeFileSync(path.join(dir, 'ethtool.d.ts'), generated.stdout);
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext', types: ['node'],
        typeRoots: [path.join(root, 'node_modules', '@types')], paths: { 'talvorin/*': [`${root}/*`] },
      },
      files: ['usage.ts'],
    }));
    fs.writeFileSync(path.join(dir, 'usage.ts'), [
      "import { open } from 'talvorin/ynl';",
      "import type { EthtoolFamily, Channels } from './ethtool';",
      'export async function main(): Promise<number | undefined> {',
      "  const ethtool = await open<EthtoolFamily>('ethtool');",
      "  const c: Channels | undefined = await ethtool.channelsGet({ header: { devName: 'eth0', flags: ['omitReply'] } });",
      '  for await (const d of ethtool.dump.linkmodesGet()) if (d.duplex === \'full\') return d.speed;',
      '  // @ts-expect-error a count is a number',
      "  await ethtool.channelsSet({ header: { devIndex: 1 }, rxCount: '2' });",
      '  // @ts-expect-error no such flag',
      "  await ethtool.channelsGet({ header: { flags: ['compact'] } });",
      '  // @ts-expect-error linkinfo-set has no dump',
      '  ethtool.dump.linkinfoSet();',
      '  return c?.rxCount;',
      '}',
      '',
    ].join('\n'));
    // tsc() takes a project under the fixtures; this one is elsewhere.
    assert.deepEqual(tsc(path.relative(FIXTURES, path.join(dir, 'tsconfig.json'))), { status: 0, output: '' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('declarations compile from specs whose names TypeScript does not take as they are, and leave out what is no method', () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'talvorin-ynl-names-'));
  try {
    const root = path.join(__dirname, '..');
    const generate = (name) => {
      const run = spawnSync(process.execPath, [path.join(root, 'ynl', 'declarations.js'), path.join(FIXTURES, 'ynl', `${name}.yaml`)], { encoding: 'utf8' });
      assert.equal(run.status, 0, run.stderr);
      fs.writeFileSync(path.join(dir, `${name}.d.ts`), run.stdout);
      return run.stdout;
    };
    generate('names-typescript-lacks');
    // An operation named then or close is reached by call(): no method of that name.
    assert.doesNotMatch(generate('object-member-names'), /^ {2}(then|close)\(/m);
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext', types: ['node'],
        typeRoots: [path.join(root, 'node_modules', '@types')], paths: { 'talvorin/*': [`${root}/*`] },
      },
      files: ['usage.ts'],
    }));
    fs.writeFileSync(path.join(dir, 'usage.ts'), [
      "import { open } from 'talvorin/ynl';",
      "import type * as Names from './names-typescript-lacks';",
      "import type { NlctrlFamily } from './object-member-names';",
      'export async function main(): Promise<void> {',
      "  const names = await open<Names._6loWpanFamily>('6lo.wpan');",
      "  const reply = await names['2get']({ '6rdPrefix': 1, '0len': 2, delete: 3 });",
      "  const band: Names.Listing_ | undefined = reply?.band;",
      "  await names['get.it']({ in: { 'x.y': ['a'] }, of: { toString: 1 } });",
      "  // @ts-expect-error a band is one of the enum's names",
      "  await names['2get']({ band: '5ghz' });",
      "  const nlctrl = await open<NlctrlFamily>('nlctrl');",
      '  nlctrl.close();',
      "  for await (const f of nlctrl.dump.then()) if (band === 'in.out') f.constructor?.push('x');",
      '}',
      '',
    ].join('\n'));
    assert.deepEqual(tsc(path.relative(FIXTURES, path.join(dir, 'tsconfig.json'))), { status: 0, output: '' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
