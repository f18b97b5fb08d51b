'use strict';
// The benchmarks' command-line options: `--name value`, read as a Number
// when the fallback is one.
const args = process.argv.slice(2);

function option(name, fallback) {
  const at = args.indexOf(`--${name}`);
  if (at === -1) return fallback;
  return typeof fallback === 'number' ? Number(args[at + 1]) : args[at + 1];
}

module.exports = { args, option };
