'use strict';
// Loads the native binding: a local build (build/Release, build/Debug) if
// there is one, else the prebuilt binary shipped for this platform under
// prebuilds/<platform>-<arch>/. Exports exactly what the binding exports.

const os = require('os');
const path = require('path');
const nodeGypBuild = require('node-gyp-build');

// Every place node-gyp-build looks, so that a failed load can say so.
function candidates(dir) {
  const tuple = `${os.platform()}-${os.arch()}`;
  return [
    path.join(dir, 'build', 'Release', 'talvorin.node'),
    path.join(dir, 'build', 'Debug', 'talvorin.node'),
    path.join(dir, 'prebuilds', tuple, '*.node'),
    path.join(path.dirname(process.execPath), 'prebuilds', tuple, '*.node'),
  ];
}

function loadError(message, cause) {
  const tried = candidates(__dirname).map((file) => `  ${file}`).join('\n');
  return new Error(
    `talvorin: ${message}\nTried:\n${tried}\n` +
      'Build it from source with `npm rebuild talvorin` ' +
      '(needs Python 3, make and a C++17 compiler).',
    { cause });
}

function load() {
  let file;
  try {
    file = nodeGypBuild.resolve(__dirname);
  } catch (err) {
    throw loadError(
      `no native build for ${os.platform()}-${os.arch()} ` +
        `(Node.js ${process.version}, Node-API ${process.versions.napi})`,
      err);
  }
  try {
    return require(file);
  } catch (err) {
    throw loadError(`could not load ${file}: ${err.message}`, err);
  }
}

module.exports = load();
// Never runs: it only names the exports for the static analysis with which
// Node gives ES modules their named imports of a CommonJS module.
0 && (module.exports = { NativeNetlink: null });
