'use strict';
// Builds a C program of bench/c/ into bench/build/ when it is missing or
// older than its sources, and returns its path.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const BUILD = path.join(__dirname, 'build');

function buildProgram(name) {
  const src = path.join(__dirname, 'c', `${name}.c`);
  const out = path.join(BUILD, name);
  fs.mkdirSync(BUILD, { recursive: true });
  const stale = !fs.existsSync(out) ||
    [src, path.join(__dirname, 'c', 'common.h')]
      .some((f) => fs.statSync(f).mtimeMs > fs.statSync(out).mtimeMs);
  if (stale) execFileSync('gcc', ['-O2', '-Wall', '-Wextra', '-o', out, src], { stdio: 'inherit' });
  return out;
}

module.exports = { BUILD, buildProgram };
