#!/usr/bin/env node
'use strict';
// TypeScript declarations of a family from its YNL spec: its objects (one
// interface per attribute set, enums as unions of their names) and the
// family's methods, each taking and returning them.
//
//   node ynl/declarations.js ethtool.yaml > ethtool.d.ts
//   node ynl/declarations.js ethtool --spec-dir linux/Documentation/netlink/specs

const { declarations, pascal } = require('../schema/typescript');
const load = require('./load');

// A set named as a definition is (ethtool's stringset) gets a name of its
// own, as TypeScript has one namespace for both.
function renamed(engineSpec) {
  const taken = new Set((engineSpec.definitions ?? []).map((d) => d.name));
  const names = new Map(engineSpec['attribute-sets'].map((s) => [s.name, taken.has(s.name) ? `${s.name}-attrs` : s.name]));
  const rename = (name) => names.get(name) ?? name;
  return {
    names,
    spec: {
      ...engineSpec,
      'attribute-sets': engineSpec['attribute-sets'].map((s) => ({
        name: rename(s.name),
        attributes: s.attributes.map((a) => (a['nested-attributes'] === undefined ? a : { ...a, 'nested-attributes': rename(a['nested-attributes']) })),
      })),
      'sub-messages': (engineSpec['sub-messages'] ?? []).map((m) => ({
        ...m, formats: m.formats.map((f) => (f['attribute-set'] === undefined ? f : { ...f, 'attribute-set': rename(f['attribute-set']) })),
      })),
    },
  };
}

function familyDeclarations(loaded) {
  const { names, spec } = renamed(loaded.engineSpec);
  const objectType = (op) => {
    const parts = [];
    if (op.attributeSet !== undefined) parts.push(pascal(names.get(op.attributeSet)));
    if (op.fixedHeader !== undefined) parts.push(pascal(op.fixedHeader));
    return parts.join(' & ') || 'Record<string, never>';
  };
  const family = `${pascal(loaded.name)}Family`;
  const lines = [
    `// The ${loaded.name} family, generated from ${loaded.file ? require('node:path').basename(loaded.file) : 'its spec'}.`,
    "import type { YnlFamily, Listing, RequestOptions } from 'talvorin/ynl';",
    '',
    declarations(spec),
    '',
    `export interface ${family} extends YnlFamily {`,
  ];
  const dumps = [];
  for (const op of loaded.operations) {
    const type = objectType(op);
    if (op.do) {
      const reply = op.do.reply ? `${type} | undefined` : 'undefined';
      lines.push(`  ${op.key}(request?: ${type}, options?: RequestOptions): Promise<${reply}>;`);
    } else if (op.dump) {
      lines.push(`  ${op.key}(request?: ${type}, options?: RequestOptions): Listing<${type}>;`);
    }
    if (op.dump) dumps.push(`    ${op.key}(request?: ${type}, options?: RequestOptions): Listing<${type}>;`);
  }
  lines.push('  readonly dump: {', ...dumps, '  };', '}', '');
  return lines.join('\n');
}

function main(argv) {
  const specDirs = [];
  const files = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--spec-dir') specDirs.push(argv[++i]);
    else files.push(argv[i]);
  }
  if (files.length !== 1) {
    process.stderr.write('usage: declarations.js SPEC.yaml | FAMILY [--spec-dir DIR]\n');
    return 2;
  }
  process.stdout.write(familyDeclarations(load.read(files[0], { specDirs })));
  return 0;
}

if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`declarations: ${err.message}\n`);
    process.exitCode = 1;
  }
}

module.exports = { familyDeclarations };
