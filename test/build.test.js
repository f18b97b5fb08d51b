'use strict';
// The package's build scripts, as a user runs them: with no npm setting and
// no network, against the headers beside the running Node; a failed build
// keeps the last good one; the loader's advice fits where it runs. Each
// case builds a one-line add-on in a directory of its own, with the
// package's own scripts.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));

// npm's own command line script, run by the Node that runs this test.
function npmCli() {
  for (const dir of process.env.PATH.split(path.delimiter)) {
    try {
      return path.resolve(fs.realpathSync(path.join(dir, 'npm')), '..', 'npm-cli.js');
    } catch { /* no npm here */ }
  }
  throw new Error('no npm on the PATH');
}

// The environment of a user with no npm configuration at all: none of the
// npm_config_* settings of this machine or of an npm that runs the suite,
// and this Node first on the PATH (as the node of the package's scripts).
function plainEnv(dir) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));
  return {
    ...env,
    PATH: `${path.dirname(process.execPath)}${path.delimiter}${env.PATH}`,
    HOME: dir,
    XDG_CACHE_HOME: path.join(dir, '.cache'),
    npm_config_userconfig: '/dev/null',
    npm_config_globalconfig: path.join(dir, 'no-global-npmrc'),
    npm_config_offline: 'true',
    npm_config_loglevel: 'error',
  };
}

// A package with the real package.json's scripts, scripts/ and loader, whose
// add-on is `source` in C.
function scratchPackage(t, source) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvorin-build-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
    name: 'talvorin',
    version: '0.0.0',
    scripts: { build: pkg.scripts.build, install: pkg.scripts.install },
    // The loader's one dependency, a copy of this checkout's: npm links
    // it and sets its modes, which only its owner may.
    dependencies: { 'node-gyp-build': 'file:vendor/node-gyp-build' },
  }));
  const vendored = path.join(dir, 'vendor', 'node-gyp-build');
  fs.cpSync(path.join(root, 'node_modules', 'node-gyp-build'), vendored, { recursive: true });
  // Without its development dependencies, which npm would fetch for a link.
  const manifest = JSON.parse(fs.readFileSync(path.join(vendored, 'package.json'), 'utf8'));
  delete manifest.devDependencies;
  fs.writeFileSync(path.join(vendored, 'package.json'), JSON.stringify(manifest));
  fs.writeFileSync(path.join(dir, 'binding.gyp'),
    JSON.stringify({ targets: [{ target_name: 'talvorin', sources: ['addon.c'] }] }));
  fs.writeFileSync(path.join(dir, 'addon.c'), source);
  fs.cpSync(path.join(root, 'scripts'), path.join(dir, 'scripts'), { recursive: true });
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  return dir;
}

const ADDON = '#include <node_api.h>\nNAPI_MODULE_INIT() { return exports; }\n';
const BROKEN = '#error this add-on does not compile\n';

function npm(dir, ...args) {
  return spawnSync(process.execPath, [npmCli(), ...args], { cwd: dir, env: plainEnv(dir), encoding: 'utf8' });
}

const built = (dir) => path.join(dir, 'build', 'Release', 'talvorin.node');
const headers = path.resolve(path.dirname(process.execPath), '..');

test('npm run build and npm install build offline with no npm configuration', (t) => {
  for (const command of [['run', 'build'], ['install', '--no-audit', '--no-fund']]) {
    const dir = scratchPackage(t, ADDON);
    const run = npm(dir, ...command);
    assert.equal(run.status, 0, `npm ${command.join(' ')}:\n${run.stdout}\n${run.stderr}`);
    assert.ok(fs.existsSync(built(dir)), `npm ${command.join(' ')} built the add-on`);
    const config = fs.readFileSync(path.join(dir, 'build', 'config.gypi'), 'utf8');
    assert.ok(config.includes(`"nodedir": ${JSON.stringify(headers)}`), `built with the headers in ${headers}`);
  }
});

test('nodedir, when set, chooses the headers', (t) => {
  const dir = scratchPackage(t, ADDON);
  const given = path.join(dir, 'node-headers');
  fs.mkdirSync(path.join(given, 'include', 'node'), { recursive: true });
  fs.writeFileSync(path.join(given, 'include', 'node', 'node_api.h'), '');
  const run = spawnSync(process.execPath, ['scripts/build.js', 'nodedir'],
    { cwd: dir, env: { ...plainEnv(dir), npm_config_nodedir: given }, encoding: 'utf8' });
  assert.equal(run.stdout.trim(), given);
});

test('a nodedir without headers is named in one line, before anything is built', (t) => {
  const dir = scratchPackage(t, ADDON);
  fs.mkdirSync(path.join(dir, 'empty'));
  for (const nodedir of [path.join(dir, 'empty'), path.join(dir, 'missing')]) {
    const run = npm(dir, 'run', 'build', `--nodedir=${nodedir}`);
    assert.notEqual(run.status, 0);
    assert.ok(!fs.existsSync(path.join(dir, 'build')), nodedir);
    assert.ok(run.stderr.includes(`talvorin: nodedir is set to ${nodedir}, which holds no Node.js headers `), run.stderr);
  }
});

test('a failed build leaves the previous build in place and says what it needs', (t) => {
  const dir = scratchPackage(t, ADDON);
  assert.equal(npm(dir, 'run', 'build').status, 0);
  const before = fs.readFileSync(built(dir));
  fs.writeFileSync(path.join(dir, 'addon.c'), BROKEN);
  const run = npm(dir, 'run', 'build');
  assert.notEqual(run.status, 0);
  assert.deepEqual(fs.readFileSync(built(dir)), before);
  assert.ok(!fs.existsSync(path.join(dir, 'build.previous')));
  assert.match(run.stderr, /^talvorin: the build against the Node\.js headers in .* failed \(see above\); it needs Python 3, make and a C\+\+17 compiler$/m);
});

test('npm install keeps a build that loads', (t) => {
  const dir = scratchPackage(t, ADDON);
  assert.equal(npm(dir, 'run', 'build').status, 0);
  // A source that no longer compiles shows whether it built again.
  fs.writeFileSync(path.join(dir, 'addon.c'), BROKEN);
  const run = npm(dir, 'install', '--no-audit', '--no-fund');
  assert.equal(run.status, 0, run.stderr);
  assert.ok(fs.existsSync(built(dir)));
});

test('the loader tells how to build for where the package is', (t) => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'talvorin-loader-'));
  t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  const cases = [
    { where: path.join(base, 'checkout'), advice: `run \`npm run build\` in ${path.join(base, 'checkout')}` },
    {
      where: path.join(base, 'app', 'node_modules', 'talvorin'),
      advice: 'run `npm rebuild talvorin --build-from-source` in the project that depends on it (where npm holds '
        + "back dependencies' install scripts, after `npm install-scripts approve talvorin`)",
    },
  ];
  for (const { where, advice } of cases) {
    fs.mkdirSync(where, { recursive: true });
    fs.copyFileSync(path.join(root, 'index.js'), path.join(where, 'index.js'));
    fs.writeFileSync(path.join(where, 'package.json'), JSON.stringify({ name: 'talvorin' }));
    fs.symlinkSync(path.join(root, 'node_modules'), path.join(where, 'node_modules'));
    const run = spawnSync(process.execPath, ['-e', 'require(".")'], { cwd: where, encoding: 'utf8' });
    assert.notEqual(run.status, 0);
    assert.match(run.stderr, /talvorin: no native build for linux-/);
    assert.ok(run.stderr.includes(`Build it from source: ${advice} (needs`), run.stderr);
  }
});

// A build that never ends by itself: its compiler reads a FIFO that this
// test holds open and never writes. Run by this Node in a process group
// of its own, as a shell runs a command; returned once the compiler reads.
async function stuckBuild(t, dir) {
  const fifo = path.join(dir, 'never.h');
  if (!fs.existsSync(fifo)) assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  fs.writeFileSync(path.join(dir, 'addon.c'), `#include "${fifo}"\n`);
  const child = require('node:child_process').spawn(process.execPath, ['scripts/build.js', 'build'],
    { cwd: dir, env: plainEnv(dir), detached: true, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let fd;
  t.after(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch { /* ended */ }
    if (fd !== undefined) fs.closeSync(fd);
  });
  // Opening a FIFO to write without blocking succeeds once it has a reader.
  while (fd === undefined) {
    try {
      fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    } catch (err) {
      if (err.code !== 'ENXIO') throw err;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  return { child, exited };
}

test('a build interrupted or killed keeps the last good build, now or at the next build', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGKILL']) {
    const dir = scratchPackage(t, ADDON);
    assert.equal(npm(dir, 'run', 'build').status, 0);
    const before = fs.readFileSync(built(dir));
    const { child, exited } = await stuckBuild(t, dir);
    process.kill(-child.pid, signal);
    const end = await exited;
    assert.notEqual(end.code, 0, signal);
    if (signal !== 'SIGKILL') {
      assert.deepEqual(fs.readFileSync(built(dir)), before, signal);
      assert.ok(!fs.existsSync(path.join(dir, 'build.previous')), signal);
    }
    // The next build, failed, still has the last good one to put back.
    fs.writeFileSync(path.join(dir, 'addon.c'), BROKEN);
    assert.notEqual(npm(dir, 'run', 'build').status, 0);
    assert.deepEqual(fs.readFileSync(built(dir)), before, signal);
    assert.ok(!fs.existsSync(path.join(dir, 'build.previous')), signal);
  }
});

test('a second build while one runs is refused and touches nothing', async (t) => {
  const dir = scratchPackage(t, ADDON);
  assert.equal(npm(dir, 'run', 'build').status, 0);
  const before = fs.readFileSync(built(dir));
  const { child, exited } = await stuckBuild(t, dir);
  fs.writeFileSync(path.join(dir, 'addon.c'), ADDON);
  const second = npm(dir, 'run', 'build');
  assert.notEqual(second.status, 0, second.stderr);
  assert.ok(second.stderr.includes(`talvorin: another build (process ${child.pid}) is running in ${dir}`), second.stderr);
  process.kill(-child.pid, 'SIGINT');
  await exited;
  assert.deepEqual(fs.readFileSync(built(dir)), before);
  // The lock of a build that was killed is no one's.
  const { child: killed, exited: gone } = await stuckBuild(t, dir);
  process.kill(-killed.pid, 'SIGKILL');
  await gone;
  fs.writeFileSync(path.join(dir, 'addon.c'), ADDON);
  assert.equal(npm(dir, 'run', 'build').status, 0);
});
