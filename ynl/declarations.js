#!/usr/bin/env node
'use strict';
// TypeScript declarations of a family from its YNL spec: its objects (one
// interface per attribute set, enums as unions of their names) and the
// family's methods, each taking and returning them.
//
//   node ynl/declarations.js ethtool.yaml > ethtool.d.ts
//   node ynl/declarations.js ethtool --spec-dir linux/Documentation/netlink/specs

const { declarations, typeName, property } = require('../schema/typescript');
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
    if (op.attributeSet !== undefined) parts.push(typeName(names.get(op.attributeSet)));
    if (op.fixedHeader !== undefined) parts.push(typeName(op.fixedHeader));
    return parts.join(' & ') || 'Record<string, never>';
  };
  const family = `${typeName(loaded.name)}Family`;
  // The operations that are methods of the family: those the family object
  // itself makes (one named as a member of it, or then, is reached by call()).
  const { YnlFamily } = require('.');
  const bare = new YnlFamily(loaded, undefined, loaded.protocol === 'netlink-raw' ? undefined : { id: 0, version: loaded.version, groups: [] });
  const isMethod = (op) => Object.hasOwn(bare, op.key) && typeof bare[op.key] === 'function';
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
    const name = property(op.key);
    if (isMethod(op) && op.do) {
      const reply = op.do.reply ? `${type} | undefined` : 'undefined';
      lines.push(`  ${name}(request?: ${type}, options?: RequestOptions): Promise<${reply}>;`);
    } else if (isMethod(op) && op.dump) {
      lines.push(`  ${name}(request?: ${type}, options?: RequestOptions): Listing<${type}>;`);
    }
    if (op.dump) dumps.push(`    ${name}(request?: ${type}, options?: RequestOptions): Listing<${type}>;`);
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
