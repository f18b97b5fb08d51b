'use strict';
// Scratch network namespaces for the benches: made with lo up, filled with
// `ip -batch`, deleted at the end (also on Ctrl-C).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const made = new Set();
let watching = false;

function remove(name) {
  if (!made.delete(name)) return;
  try {
    execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' });
  } catch { /* gone already */ }
}

function onInterrupt() {
  for (const name of [...made]) remove(name);
  process.exit(130);
}

// A new namespace `${prefix}${pid}${suffix}`; returns its name.
function scratch(prefix, suffix = '') {
  const name = `${prefix}${process.pid}${suffix}`;
  execFileSync('ip', ['netns', 'add', name]);
  made.add(name);
  if (!watching) process.once('SIGINT', onInterrupt);
  watching = true;
  execFileSync('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
  return name;
}

// The commands of a batch file: `ip -n NS -batch FILE` as a whole process.
// Returns its milliseconds, start to exit.
function ipBatch(ns, lines) {
  const file = path.join(os.tmpdir(), `talvorin-bench-${process.pid}-${ns}.batch`);
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  try {
    const start = performance.now();
    execFileSync('ip', ['-n', ns, '-batch', file], { stdio: ['ignore', 'ignore', 'inherit'] });
    return performance.now() - start;
  } finally {
    fs.rmSync(file, { force: true });
  }
}

// The i-th of 2^24 IPv4 addresses in 10.0.0.0/8, as its four bytes.
const hostAddress = (i) => [10, (i >>> 16) & 255, (i >>> 8) & 255, i & 255];

module.exports = { scratch, remove, ipBatch, hostAddress };
