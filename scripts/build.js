'use strict';
// Builds the add-on with node-gyp against the headers of the Node.js that
// runs this script, found on disk, so that a build needs no network:
//   node scripts/build.js install   the install script: a binary that loads
//                                   (a build or a prebuilt one) is kept
//   node scripts/build.js build     always builds build/Release
//   node scripts/build.js prebuild  the one Node-API binary, into prebuilds/
//   node scripts/build.js nodedir   prints the headers' directory, if any
// The headers are those of `nodedir` (npm's setting, or npm_config_nodedir)
// if set, else those shipped beside the running node: official builds, nvm
// and the registry's node-linux-* packages have <prefix>/include/node, with
// the binary in <prefix>/bin; Debian's /usr/bin/node has /usr/include/node.
// A failed build leaves the previous one in place.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const build = path.join(root, 'build');

// The directory to give node-gyp as --nodedir, or undefined to let it
// fetch the headers itself (it keeps them in its cache).
function nodedir() {
  const given = process.env.npm_config_nodedir;
  if (given) return path.resolve(given.replace(/^~(?=$|\/)/, () => require('node:os').homedir()));
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  if (fs.existsSync(path.join(prefix, 'include', 'node', 'node_api.h'))) return prefix;
  return undefined;
}

// Whether `dir` holds Node.js headers as node-gyp takes them: an install's
// include/node, or a source tree's src.
const hasHeaders = (dir) => ['include/node', 'src'].some((sub) => fs.existsSync(path.join(dir, sub, 'node_api.h')));

// Why the headers given cannot serve, in one line, or undefined.
function badNodedir(dir) {
  if (dir === undefined || !process.env.npm_config_nodedir || hasHeaders(dir)) return undefined;
  return `talvorin: nodedir is set to ${dir}, which holds no Node.js headers (include/node/node_api.h): ` +
    'point it at the directory that holds include/node, or unset it to use those beside the running node';
}

// node-gyp: npm's own under `npm run` and `npm install` (npm_config_node_gyp),
// else one installed where require finds it, else the one bundled with the
// npm beside this node or on the PATH.
function nodeGyp() {
  const bundled = (npmDir) => path.join(npmDir, 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
  const candidates = [process.env.npm_config_node_gyp];
  try {
    candidates.push(require.resolve('node-gyp/bin/node-gyp.js'));
  } catch { /* not installed */ }
  candidates.push(bundled(path.resolve(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm')));
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    try {
      candidates.push(bundled(path.resolve(fs.realpathSync(path.join(dir, 'npm')), '..', '..')));
    } catch { /* no npm there */ }
  }
  const script = candidates.find((file) => file && fs.existsSync(file));
  if (script === undefined) {
    throw new Error('talvorin: node-gyp was not found: build through npm (`npm run build`) or install node-gyp');
  }
  return [process.execPath, script];
}

// The signal that ended a step's child, such as the Ctrl-C of a terminal,
// which reaches the whole process group: this script waits to put back
// the previous build, then ends by the same signal.
let stoppedBy;

function run(command, args, env = process.env) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', env });
  if (result.error) throw result.error;
  if (result.signal) stoppedBy = result.signal;
  return result.status === 0;
}

// node-gyp's own copy of the headers, which it downloads when it may.
function cachedHeaders() {
  const cache = process.env.npm_config_devdir
    || path.join(process.env.XDG_CACHE_HOME || path.join(require('node:os').homedir(), '.cache'), 'node-gyp');
  const dir = path.join(cache, process.versions.node);
  return fs.existsSync(path.join(dir, 'include', 'node', 'node_api.h')) ? dir : undefined;
}

// What to do after a failed build, in one line.
function advice(dir) {
  const headers = dir ?? cachedHeaders();
  if (headers) {
    return `talvorin: the build against the Node.js headers in ${headers} failed (see above); ` +
      'it needs Python 3, make and a C++17 compiler';
  }
  return `talvorin: the build needs the headers of Node.js ${process.version}, which are not under ` +
    `${path.resolve(path.dirname(process.execPath), '..', 'include', 'node')} and could not be downloaded: ` +
    "install them (the distribution's package of Node.js headers, e.g. libnode-dev or nodejs-devel) " +
    'or point npm at them with `npm config set nodedir <directory holding include/node>`';
}

const saved = `${build}.previous`;
const discarded = `${build}.discarded`;

// Moves build/ aside (as node-gyp may remove it). One set aside already is
// the last good build, left there by a run that was killed: what build/
// holds then is that run's unfinished work.
function setAside() {
  fs.rmSync(discarded, { recursive: true, force: true });
  if (fs.existsSync(saved)) putBack();
  if (fs.existsSync(build)) fs.renameSync(build, saved);
}

function putBack() {
  if (!fs.existsSync(saved)) return;
  fs.rmSync(build, { recursive: true, force: true });
  fs.renameSync(saved, build);
}

// The previous build, once a new one is in place; renamed first, so that
// a run killed while removing it leaves no half of it to put back.
function discard() {
  if (!fs.existsSync(saved)) return;
  fs.renameSync(saved, discarded);
  fs.rmSync(discarded, { recursive: true, force: true });
}

// One build at a time: a second would move the first one's build/ away.
// The lock holds its process id; that of a process gone is free.
const lockFile = `${build}.lock`;

function lock() {
  for (;;) {
    try {
      fs.writeFileSync(lockFile, String(process.pid), { flag: 'wx' });
      return undefined;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
    const holder = Number(fs.readFileSync(lockFile, 'utf8'));
    if (holder > 0 && holder !== process.pid && alive(holder)) {
      return `talvorin: another build (process ${holder}) is running in ${root}: let it end first`;
    }
    fs.rmSync(lockFile, { force: true });
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// Why this build cannot start, in one line (the lock is taken otherwise).
const refusal = (dir) => badNodedir(dir) ?? lock();

const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];
const stay = () => {};

// Runs `work` with build/ set aside, and keeps the new build if it returns
// true, else puts the previous one back, even when a signal stops it.
function aside(work, keep = true) {
  setAside();
  for (const signal of SIGNALS) process.on(signal, stay);
  let ok = false;
  try {
    ok = work();
  } finally {
    if (ok && keep) discard();
    else putBack();
    for (const signal of SIGNALS) process.off(signal, stay);
    fs.rmSync(lockFile, { force: true });
  }
  if (stoppedBy) process.kill(process.pid, stoppedBy);
  return ok;
}

// Runs node-gyp `steps` in turn with the headers found; on failure, puts
// back what build/ held before and says what to do.
function gyp(steps, extra = []) {
  const dir = nodedir();
  const [command, ...lead] = nodeGyp();
  const refused = refusal(dir);
  if (refused) {
    console.error(refused);
    return false;
  }
  const flags = dir ? [`--nodedir=${dir}`] : [];
  const ok = aside(() => steps.every((step) => run(command, [...lead, ...step, ...flags, ...extra])));
  if (!ok) console.error(advice(dir));
  return ok;
}

const compile = () => gyp([['configure'], ['build']]);

// Whether a binary this Node can load is there already (node-gyp-build's
// choice: build/Release, build/Debug, then prebuilds/).
function loads() {
  const probe = `require(require('node-gyp-build').resolve(${JSON.stringify(root)}))`;
  return spawnSync(process.execPath, ['-e', probe], { stdio: 'ignore' }).status === 0;
}

// prebuildify for the running Node only, with its headers; build/ is kept
// as it was, as prebuildify builds there and takes the binary away.
function prebuild() {
  const dir = nodedir();
  const [command, ...lead] = nodeGyp();
  const gypCommand = lead.length ? lead[0] : command;
  const refused = refusal(dir);
  if (refused) {
    console.error(refused);
    return false;
  }
  const env = dir ? { ...process.env, npm_config_nodedir: dir } : process.env;
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  const ok = aside(() => run(process.execPath, [require.resolve('prebuildify/bin.js'), '--napi', '--strip',
    '--tag-libc', `--target=node@${process.version}`, `--node-gyp=${gypCommand}`], env), false);
  if (!ok) console.error(advice(dir));
  return ok;
}

function main(mode) {
  switch (mode) {
    case 'install':
      if (process.env.npm_config_build_from_source !== 'true' && loads()) return true;
      return compile();
    case 'build': return compile();
    case 'prebuild': return prebuild();
    case 'nodedir': {
      const dir = nodedir();
      if (badNodedir(dir)) {
        console.error(badNodedir(dir));
        return false;
      }
      if (dir) console.log(dir);
      return true;
    }
    default:
      console.error('usage: node scripts/build.js install|build|prebuild|nodedir');
      return false;
  }
}

if (require.main === module) process.exitCode = main(process.argv[2]) ? 0 : 1;

module.exports = { nodedir, advice };
