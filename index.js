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

// How to build the add-on from here: in a checkout of the source, its own
// build; as an installed dependency, npm's rebuild, which runs the
// package's install script.
function buildAdvice(dir) {
  const installed = dir.split(path.sep).includes('node_modules');
  const how = installed
    ? 'run `npm rebuild talvorin --build-from-source` in the project that depends on it (where npm holds ' +
      "back dependencies' install scripts, after `npm install-scripts approve talvorin`)"
    : `run \`npm run build\` in ${dir}`;
  return `Build it from source: ${how} (needs Python 3, make, a C++17 compiler and Node.js's headers).`;
}

function loadError(message, cause) {
  const tried = candidates(__dirname).map((file) => `  ${file}`).join('\n');
  return new Error(`talvorin: ${message}\nTried:\n${tried}\n${buildAdvice(__dirname)}`, { cause });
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
