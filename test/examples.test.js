'use strict';
// Runs the programs of examples/ and every program of the README against
// the kernel, so that they keep working as the module changes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needsRoot } = require('./helpers');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const { once } = require('node:events');
const { randomUUID } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const readline = require('node:readline');
const { systemEnv, netns } = require('./protocol-helpers');

const EXAMPLES = path.join(__dirname, '..', 'examples');
// A safety net only: the examples answer within milliseconds.
const PATIENCE_MS = 20000;

// The examples load the package; when the suite runs against another build
// (the sanitizer run), point the package's loader at that build's directory.
function exampleEnv() {
  const addon = process.env.TALVORIN_TEST_ADDON;
  if (!addon) return process.env;
  return { ...process.env, TALVORIN_PREBUILD: path.resolve(addon, '..', '..', '..') };
}

// Starts an example. waitFor() resolves with the first line of its output
// (seen already or to come) that matches; exit() waits for it to end and
// expects a clean exit; stop() interrupts it first, upon which it closes its
// socket and so must end by itself.
function start(name, ...args) {
  const child = spawn(process.execPath, [path.join(EXAMPLES, name), ...args], {
    env: exampleEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // 'close' comes after the last line of output has been read.
  const closed = once(child, 'close');
  const lines = [];
  const waiters = new Set();
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const waiter of waiters) waiter(line);
  });

  function waitFor(pattern) {
    return new Promise((resolve, reject) => {
      const seen = lines.find((line) => pattern.test(line));
      if (seen !== undefined) return resolve(seen);
      const timer = setTimeout(() => fail(`no line matching ${pattern} within ${PATIENCE_MS} ms`), PATIENCE_MS);
      const onExit = () => fail(`exited before printing a line matching ${pattern}`);
      const waiter = (line) => {
        if (!pattern.test(line)) return;
        done();
        resolve(line);
      };
      function done() {
        clearTimeout(timer);
        waiters.delete(waiter);
        child.off('close', onExit);
      }
      function fail(why) {
        done();
        reject(new Error(`${name} ${why}\nstdout:\n${lines.join('\n')}\nstderr:\n${stderr}`));
      }
      waiters.add(waiter);
      child.once('close', onExit);
    });
  }

  async function exit() {
    const [code, signal] = await closed;
    assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });
    return lines;
  }

  function stop() {
    child.kill('SIGTERM');
    return exit();
  }

  return { waitFor, exit, stop };
}

function ip(...args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

const sysfs = (file) => fs.readFileSync(path.join('/sys/class/net', file), 'utf8').trim();

test('ip-link lists lo with its index, state, MTU and address', async () => {
  const lines = await start('ip-link.js').exit();
  assert.match(lines[0], /^INDEX\s+NAME\s+STATE\s+MTU\s+ADDRESS\s+FLAGS$/);
  const lo = lines.find((line) => line.split(/\s+/)[1] === 'lo').split(/\s+/);
  assert.deepEqual(lo.slice(0, 5), [sysfs('lo/ifindex'), 'lo', 'UNKNOWN', sysfs('lo/mtu'), sysfs('lo/address')]);
  assert.match(lo[5], /^<.*\bLOOPBACK\b.*>$/);
});

test('ip-route lists the routes of every table as ip route show table all does', { skip: needsRoot('it adds network namespaces and links') }, (t) => {
  // A namespace of its own, so that nobody else's routes change meanwhile.
  const ns = `tvr${process.pid}${Math.random().toString(36).slice(2, 6)}`;
  ip('netns', 'add', ns);
  t.after(() => ip('netns', 'del', ns));
  for (const command of [
    ['link', 'set', 'lo', 'up'], ['addr', 'add', '10.7.0.1/24', 'dev', 'lo'],
    ['route', 'add', '10.8.0.0/16', 'via', '10.7.0.2', 'table', '100'], ['route', 'add', 'blackhole', '10.9.0.0/24'],
    ['-6', 'addr', 'add', '2001:db8::1/64', 'dev', 'lo'], ['-6', 'route', 'add', '2001:db8:1::/48', 'dev', 'lo', 'metric', '7'],
  ]) ip('-n', ns, ...command);
  const run = (...command) => execFileSync('ip', ['netns', 'exec', ns, ...command], { encoding: 'utf8', env: exampleEnv() });
  const lines = run(process.execPath, path.join(EXAMPLES, 'ip-route.js')).trim().split('\n');
  // `ip` adds link flags and IPv6 preferences that the example leaves out.
  const listed = execFileSync('ip', ['-n', ns, 'route', 'show', 'table', 'all'], { encoding: 'utf8', env: systemEnv() })
    .trim().split('\n')
    .map((line) => line.replace(/ (linkdown|pref \w+|onlink|dead)\b/g, '').trim());
  assert.deepEqual(lines, listed);
  assert.ok(lines.includes('10.8.0.0/16 via 10.7.0.2 dev lo table 100'));
});

test('genl-families lists every family of genl ctrl list with its groups', async () => {
  const lines = await start('genl-families.js').exit();
  const listed = execFileSync('genl', ['ctrl', 'list'], { encoding: 'utf8', env: systemEnv() });
  const names = (text) => [...text.matchAll(/^Name: (\S+)$/gm)].map((m) => m[1]);
  assert.deepEqual(names(lines.join('\n')), names(listed));
  assert.ok(lines.includes('  multicast groups: notify (0x10)'));
});

test('monitor prints a veth pair as it is added and removed', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  // Interface names are global and at most 15 characters.
  const tag = `${process.pid.toString(36)}${Math.random().toString(36).slice(2, 6)}`;
  const [a, b] = [`tva${tag}`, `tvb${tag}`];
  t.after(() => {
    try { ip('link', 'del', a); } catch { /* already gone */ }
  });
  const example = start('monitor.js');
  await example.waitFor(/^listening for link changes as port \d+$/);

  ip('link', 'add', a, 'type', 'veth', 'peer', 'name', b);
  const added = await example.waitFor(new RegExp(`^new \\d+ ${a} `));
  assert.match(added, new RegExp(`^new ${sysfs(`${a}/ifindex`)} ${a} DOWN mtu 1500 ${sysfs(`${a}/address`)} <`));
  await example.waitFor(new RegExp(`^new \\d+ ${b} `));

  ip('link', 'del', a);
  // Removing one end removes the pair.
  await example.waitFor(new RegExp(`^del \\d+ ${a}$`));
  await example.waitFor(new RegExp(`^del \\d+ ${b}$`));
  const lines = await example.stop();
  const order = (prefix, name) => lines.findIndex((line) => new RegExp(`^${prefix} \\d+ ${name}( |$)`).test(line));
  assert.ok(order('new', a) < order('del', a));
  assert.ok(order('new', b) < order('del', b));
});

test('watch-routes prints the routes of a namespace, then each change to them', async (t) => {
  const ns = netns(t);
  const example = start('watch-routes.js', ns);
  await example.waitFor(/^synced: 4 routes$/);
  ip('-n', ns, 'route', 'add', '10.1.0.0/16', 'dev', 'lo');
  ip('-n', ns, 'route', 'replace', '10.1.0.0/16', 'dev', 'lo', 'proto', 'static');
  ip('-n', ns, 'route', 'del', '10.1.0.0/16');
  await example.waitFor(/^delete inet main 10\.1\.0\.0\/16 dev 1$/);
  const lines = await example.stop();
  assert.deepEqual(lines.slice(lines.indexOf('synced: 4 routes')), ['synced: 4 routes', 'add inet main 10.1.0.0/16 dev 1',
    'change inet main 10.1.0.0/16 dev 1 (protocol)', 'delete inet main 10.1.0.0/16 dev 1']);
  assert.ok(lines.includes('add inet local 127.0.0.1/32 dev 1'));
});

test('uevent prints a change written to /sys/class/net/lo/uevent', { skip: needsRoot('writing to /sys/class/net/lo/uevent needs root') }, async () => {
  const example = start('uevent.js');
  await example.waitFor(/^listening for uevents as port \d+$/);
  // A synthetic uevent carries our UUID, which tells it from anyone else's.
  const uuid = randomUUID();
  fs.writeFileSync('/sys/class/net/lo/uevent', `change ${uuid}`);
  await example.waitFor(new RegExp(`^  SYNTH_UUID=${uuid}$`));
  const lines = await example.stop();
  const mine = lines.indexOf(`  SYNTH_UUID=${uuid}`);
  const header = lines.slice(0, mine).findLastIndex((line) => !line.startsWith('  '));
  assert.equal(lines[header], 'change /devices/virtual/net/lo');
  const rest = lines.slice(header + 1);
  const next = rest.findIndex((line) => !line.startsWith('  '));
  const fields = next === -1 ? rest : rest.slice(0, next);
  for (const field of ['ACTION=change', 'DEVPATH=/devices/virtual/net/lo', 'SUBSYSTEM=net', 'INTERFACE=lo']) {
    assert.ok(fields.includes(`  ${field}`), `${field} in ${JSON.stringify(fields)}`);
  }
});

// The README's programs: each ```js block, an ES module if it imports, run
// as it stands through the package's name. A comment just before a block
// says where it runs: `<!-- readme-example: host -->` in this namespace,
// `<!-- readme-example: netns NAME -->` beside a namespace NAME (made in a
// mount namespace of its own, so no other NAME is touched); by default in a
// network namespace of its own with lo up, as some change what they find.
function readmePrograms() {
  const text = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  return [...text.matchAll(/(?:<!-- readme-example: ([^>]*?) -->\n)?```js\n([\s\S]*?)```/g)].map((m) => ({
    where: m[1] ?? 'own netns',
    source: m[2],
    line: text.slice(0, m.index).split('\n').length + (m[1] ? 1 : 0),
  }));
}

test('every program of the README runs as written and ends by itself', {
  skip: needsRoot('the programs change links and open namespaces'),
}, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvorin-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(path.join(__dirname, '..'), path.join(dir, 'node_modules', 'talvorin'));
  const programs = readmePrograms();
  assert.notEqual(programs.length, 0);
  // The system's programs run without the sanitizer run's preloads; node with them.
  const env = { ...systemEnv(), ...exampleEnv(), LD_PRELOAD: '', NODE_PRELOAD: process.env.LD_PRELOAD ?? '' };
  for (const { where, source, line } of programs) {
    const file = path.join(dir, `line-${line}${/^import /m.test(source) ? '.mjs' : '.js'}`);
    fs.writeFileSync(file, source);
    const node = 'exec env LD_PRELOAD="$NODE_PRELOAD" "$0" "$1"';
    const netns = /^netns (\S+)$/.exec(where);
    const command = where === 'host' ? ['sh', '-c', node]
      : netns ? ['unshare', '--net', '--mount', 'sh', '-c',
        `mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns && ip netns add ${netns[1]} && ${node}`]
        : ['unshare', '--net', 'sh', '-c', `ip link set lo up && ${node}`];
    const run = spawnSync(command[0], [...command.slice(1), process.execPath, file],
      { cwd: dir, env, encoding: 'utf8', timeout: PATIENCE_MS });
    assert.deepEqual({ status: run.status, signal: run.signal, stderr: run.stderr }, { status: 0, signal: null, stderr: '' },
      `README.md line ${line} (${where}):\n${source}\nstdout:\n${run.stdout}`);
    assert.notEqual(run.stdout, '', `README.md line ${line} prints something`);
  }
});

test('veth-route makes a veth pair, an address and a route by name and reads the route back', { skip: needsRoot('it adds network namespaces and links') }, async () => {
  const lines = await start('veth-route.js').exit();
  const text = lines.join('\n');
  assert.match(text, /dst: '10\.1\.0\.0'/);
  assert.match(text, /gateway: '10\.0\.0\.2'/);
  assert.match(text, /dstLen: 16/);
});
