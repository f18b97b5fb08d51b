'use strict';
// Watch caches against the kernel, each in a namespace of its own: the Map
// after a sync and after changes is what ip -j shows, the change stream
// comes in the kernel's order and, applied by a consumer, gives the same
// Map, through dumps raced by changes and through forced overruns.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { ip, netns, systemEnv } = require('./protocol-helpers');
const { NativeNetlink, NETLINK_ROUTE, sendAsync, needsRoot } = require('./helpers');
const { open, codec } = require('../rtnetlink');
const { changedKeys } = require('../rtnetlink/watch');
const { MessageEncoder } = require('../protocol');

const json = (ns, ...args) => JSON.parse(ip('-n', ns, '-j', ...args) || '[]');

// Runs iproute2's batch mode on `lines`, waiting for it (sync) or not.
const batch = (ns, lines) => execFileSync('ip', ['-n', ns, '-batch', '-'], {
  input: `${lines.join('\n')}\n`, stdio: ['pipe', 'ignore', 'pipe'], env: systemEnv(),
});
function batchAsync(ns, lines) {
  const child = spawn('ip', ['-n', ns, '-batch', '-'], { stdio: ['pipe', 'ignore', 'inherit'], env: systemEnv() });
  child.stdin.end(`${lines.join('\n')}\n`);
  return new Promise((resolve, reject) => child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`ip -batch: ${code}`)))));
}

const routeLines = (verb, count, table = 100, dev = 'v0') => Array.from({ length: count },
  (_, i) => `route ${verb} 10.${100 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}/32 dev ${dev} table ${table}`);

// A namespace with a veth pair, up, addressed. Without duplicate address
// detection: the kernel would add each link-local address's route a second
// or two later, at any point of a test.
function setup(t) {
  const ns = netns(t);
  execFileSync('ip', ['netns', 'exec', ns, 'sysctl', '-qw', 'net.ipv6.conf.default.accept_dad=0'], { env: systemEnv() });
  batch(ns, [
    'link add v0 type veth peer name v1', 'link set v0 up', 'link set v1 up',
    'addr add 10.0.0.1/24 dev v0', 'addr add 2001:db8::1/64 dev v0 nodad',
  ]);
  const rt = open({ netns: ns });
  t.after(() => rt.close());
  return { ns, rt };
}

function watch(t, rt, kind, filter, options) {
  const watcher = rt.watch(kind, filter, options);
  t.after(() => watcher.close());
  return watcher;
}

// Resolves once `ready()` holds after some change or pass, with no pass
// running or due.
function until(watcher, ready) {
  return new Promise((resolve, reject) => {
    const events = ['add', 'change', 'delete', 'synced', 'resync'];
    const off = () => {
      for (const event of events) watcher.off(event, check);
      watcher.off('error', fail);
    };
    function check() {
      if (watcher.syncing || !ready()) return;
      off();
      resolve();
    }
    function fail(err) {
      off();
      reject(err);
    }
    for (const event of events) watcher.on(event, check);
    watcher.on('error', fail);
    check();
  });
}

// A consumer that applies the change stream to a Map of its own.
function follow(watcher, options) {
  const held = new Map();
  const changes = watcher.changes(options);
  const done = (async () => {
    for await (const change of changes) {
      if (change.type === 'delete') {
        assert.ok(held.has(change.key), `delete of ${change.key}, which it did not hold`);
        held.delete(change.key);
      } else {
        assert.equal(held.has(change.key), change.type === 'change', `${change.type} of ${change.key}`);
        held.set(change.key, change.object);
      }
    }
  })();
  return { held, changes, done };
}

// What the consumer holds is the watcher's Map, keys whose change alone is
// none (counters, nested or not) aside.
async function assertFollowed(watcher, { held, changes }) {
  while (changes.length > 0) await new Promise(setImmediate);
  assert.deepEqual([...held.keys()].sort(), [...watcher.objects.keys()].sort());
  for (const [key, object] of watcher.objects) assert.deepEqual(changedKeys(held.get(key), object, watcher.volatile), [], key);
}

// Each kind as iproute2 shows it and as a cache holds it, in one form.
const peer = (a) => (a.local !== undefined && a.address !== undefined && a.address !== a.local ? a.address : '-');
const ZERO = { inet: ['0.0.0.0', 32], inet6: ['::', 128] };
const views = {
  routes: {
    kernel: (ns) => ['inet', 'inet6'].flatMap((family) => json(ns, family === 'inet' ? '-4' : '-6', 'route', 'show', 'table', 'all')
      .map((r) => {
        const [zero, full] = ZERO[family];
        const [dst, len] = r.dst === 'default' ? [zero, 0] : r.dst.includes('/') ? r.dst.split('/') : [r.dst, full];
        return `${family} ${r.table ?? 'main'} ${r.type ?? 'unicast'} ${dst}/${len} ${r.metric ?? 0}`;
      })),
    cached: (r) => `${r.family} ${r.table} ${r.type} ${r.dst ?? ZERO[r.family][0]}/${r.dstLen} ${r.priority ?? 0}`,
  },
  links: {
    kernel: (ns) => json(ns, 'link', 'show').map((l) => `${l.ifindex} ${l.ifname} ${l.mtu}`),
    cached: (l) => `${l.index} ${l.ifname} ${l.mtu}`,
  },
  addresses: {
    kernel: (ns) => json(ns, 'addr', 'show').flatMap((l) => l.addr_info.map((a) => `${a.family} ${l.ifindex} ${a.local}/${a.prefixlen} ${peer(a)}`)),
    cached: (a) => `${a.family} ${a.index} ${a.local ?? a.address}/${a.prefixlen} ${peer(a)}`,
  },
  neighbours: {
    kernel: (ns) => {
      const index = new Map(json(ns, 'link', 'show').map((l) => [l.ifname, l.ifindex]));
      return json(ns, 'neigh', 'show', 'nud', 'all').map((n) => `${n.dst} ${index.get(n.dev)} ${n.lladdr}`);
    },
    cached: (n) => `${n.dst} ${n.ifindex} ${n.lladdr}`,
  },
  nexthops: {
    kernel: (ns) => json(ns, 'nexthop', 'show').map((nh) => `${nh.id}`),
    cached: (nh) => `${nh.id}`,
  },
  rules: {
    kernel: (ns) => ['-4', '-6'].flatMap((family) => json(ns, family, 'rule', 'show')
      .map((r) => `${r.priority} ${r.table ?? 'unspec'} ${r.fwmark === undefined ? '-' : Number(r.fwmark)} ${r.iif ?? '-'}` +
        `${'iif_detached' in r ? '!' : ''} ${r.oif ?? '-'}${'oif_detached' in r ? '!' : ''}${'unresolved' in r ? ' unresolved' : ''}`)),
    cached: (r) => `${r.priority ?? 0} ${r.table} ${r.fwmark ?? '-'} ${r.iifname ?? '-'}` +
      `${r.flags.includes('iifDetached') ? '!' : ''} ${r.oifname ?? '-'}${r.flags.includes('oifDetached') ? '!' : ''}` +
      `${r.flags.includes('unresolved') ? ' unresolved' : ''}`,
  },
};

// The entries of IPv6 multicast neighbours the kernel makes and drops by
// itself (MLD) at any time.
const settled = (text) => !text.startsWith('ff0');

function assertKernel(ns, watcher, select = settled) {
  const view = views[watcher.name];
  assert.deepEqual([...watcher.objects.values()].map(view.cached).filter(select).sort(), view.kernel(ns).filter(select).sort());
}

test('each kind synced and after changes is what ip -j shows, and the change stream applied gives the same', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const before = [
    'route add 10.1.0.0/16 via 10.0.0.2', 'route add 10.2.0.0/16 dev v0 table 7 metric 9',
    'route add 2001:db8:1::/48 dev v0 metric 5', 'route add default via 10.0.0.254',
    'neigh add 10.0.0.7 lladdr 02:00:00:00:00:07 dev v0', 'neigh add 2001:db8::7 lladdr 02:00:00:00:00:08 dev v0',
    'rule add fwmark 7 table 100 priority 50', 'rule add from 10.9.0.0/16 table 7 priority 60',
  ];
  batch(ns, before);
  const kinds = ['links', 'addresses', 'routes', 'neighbours', 'rules'];
  const watchers = kinds.map((kind) => watch(t, rt, kind));
  const consumers = watchers.map((watcher) => follow(watcher));
  await Promise.all(watchers.map((watcher) => watcher.synced));
  for (const watcher of watchers) assertKernel(ns, watcher);

  batch(ns, [
    'link add v2 type veth peer name v3', 'link set v2 mtu 1400', 'addr add 10.5.0.1/16 dev v2',
    'addr del 2001:db8::1/64 dev v0', 'route del 10.1.0.0/16', 'route replace 10.2.0.0/16 dev v0 table 7 metric 9 proto static',
    'neigh change 10.0.0.7 lladdr 02:00:00:00:00:17 dev v0', 'neigh del 2001:db8::7 dev v0',
    'rule del priority 50', 'rule add iif v0 table 8 priority 70',
    // Last: once each watcher has its change, it has those before.
    'link set v1 mtu 1300', 'addr add 10.6.0.1/16 dev v0', 'route add 10.3.0.0/16 dev v0',
    'neigh add 10.0.0.9 lladdr 02:00:00:00:00:09 dev v0', 'rule add fwmark 9 table 9 priority 90',
  ]);
  const last = {
    links: (w) => [...w.objects.values()].some((l) => l.ifname === 'v1' && l.mtu === 1300),
    addresses: (w) => [...w.objects.values()].some((a) => a.local === '10.6.0.1'),
    routes: (w) => [...w.objects.values()].some((r) => r.dst === '10.3.0.0'),
    neighbours: (w) => [...w.objects.values()].some((n) => n.dst === '10.0.0.9'),
    rules: (w) => [...w.objects.values()].some((r) => r.fwmark === 9),
  };
  await Promise.all(watchers.map((watcher) => until(watcher, () => last[watcher.name](watcher))));
  for (const [i, watcher] of watchers.entries()) {
    assertKernel(ns, watcher);
    await assertFollowed(watcher, consumers[i]);
    assert.equal(watcher.stats.overruns, 0);
  }
});

test('changes come in the order the kernel made them, with what changed, as events and from the iterator', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const watcher = watch(t, rt, 'routes', { table: 100 });
  await watcher.synced;
  const events = [];
  for (const type of ['add', 'change', 'delete']) watcher.on(type, (c) => events.push(c));
  const changes = watcher.changes();
  batch(ns, [
    'route add 10.1.0.0/16 dev v0 table 100', 'route add 10.2.0.0/16 dev v0 table 100',
    'route replace 10.1.0.0/16 dev v0 table 100 proto static', 'route del 10.2.0.0/16 table 100',
    'route add 10.2.0.0/16 via 10.0.0.2 table 100', 'route del 10.1.0.0/16 table 100',
    'route add 10.3.0.0/16 dev v0 table 200',
  ]);
  await until(watcher, () => events.length >= 6);
  const brief = (c) => [c.type, `${c.object.dst}/${c.object.dstLen}`, ...(c.changed ?? [])].join(' ');
  const expected = ['add 10.1.0.0/16', 'add 10.2.0.0/16', 'change 10.1.0.0/16 protocol', 'delete 10.2.0.0/16',
    'add 10.2.0.0/16', 'delete 10.1.0.0/16'];
  assert.deepEqual(events.map(brief), expected);
  const read = [];
  for await (const change of changes) {
    read.push(change);
    if (read.length === expected.length) break;
  }
  assert.deepEqual(read, events);
  assert.equal(events[2].previous.protocol, 'boot');
  assert.equal(events[2].object.protocol, 'static');
  assert.equal(events[3].object.oif, events[1].object.oif, 'a delete carries the object deleted');
  assert.deepEqual([...watcher.objects.values()].map((r) => r.dst), ['10.2.0.0']);
  assert.equal(watcher.objects.get(watcher.key(events[4].object)), events[4].object);
});

test('a link\'s change names what changed, and its counters, nested as deep as the kernel puts them, are none', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const watcher = watch(t, rt, 'links');
  const consumer = follow(watcher);
  await watcher.synced;
  const changes = [];
  watcher.on('change', (c) => changes.push(`${c.object.ifname} ${c.changed.join(',')}`));
  // IPv6 packets out of v0 move the counters the kernel reports inside
  // the link's IPv6 attributes; nothing else of the link changes.
  const send = "const s = require('node:dgram').createSocket('udp6'); s.send('x', 9, 'ff02::1%v0', () => s.close());";
  execFileSync('ip', ['netns', 'exec', ns, process.execPath, '-e', send], { env: systemEnv() });
  batch(ns, ['link set v0 txqueuelen 500', 'link set v0 alias probe']);
  await until(watcher, () => changes.length >= 2);
  assert.deepEqual(changes, ['v0 txqlen', 'v0 ifalias']);
  await assertFollowed(watcher, consumer);
});

test('routes of one prefix with other next hops: each interface\'s own, appended, replaced, a next hop deleted', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  batch(ns, ['route add 2001:db8:ff::/64 dev v0 table 100']);
  const watcher = watch(t, rt, 'routes');
  const consumer = follow(watcher);
  await watcher.synced;
  const names = new Map(json(ns, 'link', 'show').map((l) => [l.ifindex, l.ifname]));
  const shown = () => ['-4', '-6'].flatMap((family) => json(ns, family, 'route', 'show', 'table', '100'))
    .map((r) => `${r.dst.includes('/') ? r.dst : `${r.dst}/${r.dst.includes(':') ? 128 : 32}`} ` +
      `${r.nexthops ? 'multipath' : `${r.gateway ?? '-'} ${r.dev}`}`).sort();
  const cached = () => [...watcher.objects.values()].filter((r) => r.table === 100)
    .map((r) => `${r.dst}/${r.dstLen} ${r.oif === undefined ? 'multipath' : `${r.gateway ?? '-'} ${names.get(r.oif)}`}`).sort();
  const steps = [
    ['route add 10.9.0.0/16 dev v0 table 100', 'route append 10.9.0.0/16 dev v1 table 100'],
    ['route add 10.8.0.0/16 via 10.0.0.2 table 100', 'route replace 10.8.0.0/16 via 10.0.0.3 table 100'],
    ['route add 2001:db8:9::/64 via 2001:db8::2 table 100', 'route append 2001:db8:9::/64 via 2001:db8::3 dev v0 table 100'],
    ['route del 2001:db8:9::/64 via 2001:db8::2 table 100'],
    ['route replace 2001:db8:9::/64 via 2001:db8::4 table 100'],
  ];
  const added = [];
  watcher.on('add', ({ object }) => added.push(object));
  for (const [i, lines] of steps.entries()) {
    batch(ns, [...lines, `route add 10.${50 + i}.0.0/16 dev v0 table 101`]);
    await until(watcher, () => [...watcher.objects.values()].some((r) => r.dst === `10.${50 + i}.0.0`));
    assert.deepEqual(cached(), shown(), lines.join('; '));
  }
  // A next hop deleted is never added.
  assert.deepEqual(added.filter((r) => r.gateway === '2001:db8::2').length, 1);
  assertKernel(ns, watcher);
  await assertFollowed(watcher, consumer);
});

test('routes the kernel removes or marks without a notification leave the cache too', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  batch(ns, ['nexthop add id 5 via 10.0.0.3 dev v0', 'route add 10.22.0.0/16 nhid 5 table 100',
    'route add 10.23.0.0/16 dev v0 src 10.0.0.1 table 100', 'route add 10.24.0.0/16 via 10.0.0.2 table 100',
    'route add 2001:db8:24::/64 via 2001:db8::2 table 100']);
  const watcher = watch(t, rt, 'routes');
  const consumer = follow(watcher);
  await watcher.synced;
  const linkdown = (flags) => (Array.isArray(flags) ? flags.includes('linkdown') : (flags & 16) !== 0);
  const steps = [
    // Its routes go with the nexthop.
    'nexthop del id 5',
    // Routes from a deleted IPv4 address go with it.
    'addr del 10.0.0.1/24 dev v0',
    // The peer down, v0 loses its carrier: its routes are marked linkdown.
    'link set v1 down',
    // v0 down: its IPv4 routes go.
    'link set v0 down',
  ];
  for (const [i, line] of steps.entries()) {
    batch(ns, [line, `route add 10.${60 + i}.0.0/16 dev lo table 101`]);
    await until(watcher, () => [...watcher.objects.values()].some((r) => r.dst === `10.${60 + i}.0.0`));
    assertKernel(ns, watcher);
    const marked = ['-4', '-6'].flatMap((f) => json(ns, f, 'route', 'show', 'table', 'all'))
      .filter((r) => r.flags?.includes('linkdown')).length;
    assert.equal([...watcher.objects.values()].filter((r) => linkdown(r.flags)).length, marked, line);
  }
  await assertFollowed(watcher, consumer);
});

test('a link going down and away leaves every kind equal to the kernel', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  batch(ns, ['nexthop add id 5 via 10.0.0.3 dev v0', 'nexthop add id 6 dev v1', 'nexthop add id 7 group 5/6',
    'neigh add 10.0.0.7 lladdr 02:00:00:00:00:07 dev v0', 'rule add iif v0 table 100 priority 50',
    'route add 10.24.0.0/16 via 10.0.0.2 table 100']);
  const kinds = ['links', 'addresses', 'routes', 'neighbours', 'rules', 'nexthops'];
  const watchers = kinds.map((kind) => watch(t, rt, kind));
  await Promise.all(watchers.map((watcher) => watcher.synced));
  for (const [i, line] of ['link set v0 down', 'link del v0'].entries()) {
    batch(ns, [line, `link add s${i} type veth peer name p${i}`, `addr add 10.${70 + i}.0.1/16 dev lo`,
      `route add 10.${70 + i}.0.0/16 dev lo table 101`, `neigh add 10.${70 + i}.0.9 lladdr 02:00:00:00:00:09 dev s${i}`,
      `rule add fwmark ${70 + i} table 101 priority ${70 + i}`, `nexthop add id ${70 + i} dev lo`]);
    const last = {
      links: (o) => o.ifname === `s${i}`, addresses: (o) => o.local === `10.${70 + i}.0.1`, routes: (o) => o.dst === `10.${70 + i}.0.0`,
      neighbours: (o) => o.dst === `10.${70 + i}.0.9`, rules: (o) => o.fwmark === 70 + i, nexthops: (o) => o.id === 70 + i,
    };
    await Promise.all(watchers.map((w) => until(w, () => [...w.objects.values()].some(last[w.name]))));
    for (const watcher of watchers) assertKernel(ns, watcher);
  }
});

test('rules the kernel detaches, attaches and resolves without a notification follow it', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  batch(ns, ['link add r0 type veth peer name r1', 'rule add iif r0 table 100 pref 50', 'rule add oif r1 table 100 pref 51',
    'rule add not iif r0 table 100 pref 52']);
  const watcher = watch(t, rt, 'rules');
  const consumer = follow(watcher);
  await watcher.synced;
  // The kernel marks the rules of a name that goes away, or comes back,
  // and tells nobody: each step ends with a rule added as a marker.
  const steps = [['link del r0'], ['link add r0 type veth peer name r1'], ['link set r0 name r9'], ['link set r9 name r0'],
    // A goto's target rule gone, and back: the kernel marks it unresolved, then not.
    ['rule add goto 80 pref 40', 'rule add table 100 pref 80'], ['rule del pref 80'], ['rule add table 200 pref 80']];
  for (const [i, lines] of steps.entries()) {
    batch(ns, [...lines, `rule add fwmark ${i + 1} table 100 pref 60`]);
    await until(watcher, () => [...watcher.objects.values()].some((r) => r.fwmark === i + 1));
    assertKernel(ns, watcher);
  }
  await assertFollowed(watcher, consumer);
});

test('addresses of one local address and prefix with other peers are each their own', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const watcher = watch(t, rt, 'addresses', { family: 'inet' });
  const consumer = follow(watcher);
  await watcher.synced;
  // The kernel tells IPv4 addresses apart by their peer's prefix too.
  const steps = [
    ['addr add 10.9.0.1 peer 10.9.0.2/32 dev v0', 'addr add 10.9.0.1 peer 10.9.0.3/32 dev v0', 'addr add 10.9.0.1/32 dev v0'],
    ['addr del 10.9.0.1 peer 10.9.0.2/32 dev v0'],
    ['addr add 10.9.1.1 peer 10.8.0.0/16 dev v0', 'addr add 10.9.1.1 peer 10.7.0.0/16 dev v0'],
    ['addr replace 10.9.1.1 peer 10.8.0.9/16 dev v0'],
  ];
  for (const [i, lines] of steps.entries()) {
    batch(ns, [...lines, `addr add 10.99.0.${i + 1}/32 dev v1`]);
    await until(watcher, () => [...watcher.objects.values()].some((a) => a.local === `10.99.0.${i + 1}`));
    assertKernel(ns, watcher, (address) => address.startsWith('inet '));
  }
  await assertFollowed(watcher, consumer);
});

test('a filter keeps to one table, interface or family, and an object that leaves it leaves the cache', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  batch(ns, ['route add 10.1.0.0/16 dev v0 table 100', 'route add 10.2.0.0/16 dev v1 table 100', 'route add 10.3.0.0/16 dev v0']);
  const cases = [
    ['routes', { table: 100 }, ['10.1.0.0', '10.2.0.0']],
    ['routes', { table: 100, dev: 'v1' }, ['10.2.0.0']],
    ['addresses', { family: 'inet6', dev: 'v0' }, ['2001:db8::1', 'fe80::']],
    ['links', { dev: 'v0' }, ['v0']],
    ['routes', { table: 100, dev: 'v0' }, ['10.1.0.0']],
  ];
  assert.throws(() => rt.watch('routes', { family: 'bridge' }), { name: 'RangeError', message: 'family: routes are not watched in "bridge"' });
  assert.throws(() => rt.watch('sockets'), { name: 'TypeError', message: 'watch: no kind of object named "sockets"' });
  const text = (o) => (o.ifname ?? o.dst ?? o.address.replace(/^fe80::.*/, 'fe80::'));
  const watchers = cases.map(([kind, filter]) => watch(t, rt, kind, filter));
  await Promise.all(watchers.map((w) => w.synced));
  for (const [i, [kind, filter, expected]] of cases.entries()) {
    assert.deepEqual([...watchers[i].objects.values()].map(text).sort(), expected, `${kind} ${JSON.stringify(filter)}`);
  }
  // Replaced by a route through v1, 10.1.0.0/16 is no longer v0's.
  const routes = watchers[4];
  const seen = routes.stats.ignored;
  batch(ns, ['route replace 10.1.0.0/16 dev v1 table 100']);
  while (routes.stats.ignored === seen) await new Promise(setImmediate);
  await until(routes, () => true);
  assert.deepEqual([...routes.objects.values()].map(text), []);
  // Renamed, v0 is no longer the link named v0.
  const links = watchers[3];
  const heard = () => links.stats.notifications + links.stats.ignored;
  const before = heard();
  batch(ns, ['link set v0 down', 'link set v0 name v9']);
  while (heard() < before + 2) await new Promise(setImmediate);
  assert.deepEqual([...links.objects.values()].map(text), []);
});

test('a watcher of one interface outlives it: the interface deleted, its objects leave and the watcher stays', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  batch(ns, ['route add 10.1.0.0/16 dev v0 table 100', 'neigh add 10.0.0.7 lladdr 02:00:00:00:00:07 dev v0']);
  const filters = [['routes', { dev: 'v0' }], ['addresses', { dev: 'v0' }], ['neighbours', { dev: 'v0', family: 'inet' }],
    ['links', { dev: 'v0' }]];
  const watchers = filters.map(([kind, filter]) => watch(t, rt, kind, filter));
  await Promise.all(watchers.map((w) => w.synced));
  assert.ok(watchers.every((w) => w.objects.size > 0), JSON.stringify(watchers.map((w) => w.objects.size)));
  // Routes the kernel flushes unasked; a pass then asks for v0 again.
  batch(ns, ['link del v0']);
  await Promise.all(watchers.map((w) => until(w, () => w.objects.size === 0)));
  assert.deepEqual(watchers.map((w) => w.closed), [false, false, false, false]);
});

test('routes deleted while the dump runs stay deleted', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const count = 3000;
  batch(ns, routeLines('add', count));
  const watcher = watch(t, rt, 'routes', { table: 100 });
  const consumer = follow(watcher);
  let deleted = false;
  // Within the first datagram of the dump: the rest of the dump is made
  // while, and after, the kernel deletes them, its notifications between.
  watcher.on('add', () => {
    if (deleted) return;
    deleted = true;
    batch(ns, routeLines('del', count));
  });
  await watcher.synced;
  assert.ok(deleted);
  batch(ns, ['route add 10.99.0.0/16 dev v0 table 100']);
  await until(watcher, () => [...watcher.objects.values()].some((r) => r.dst === '10.99.0.0'));
  assert.deepEqual([...watcher.objects.values()].map((r) => r.dst), ['10.99.0.0']);
  await assertFollowed(watcher, consumer);
});

test('an interrupted dump is asked for again, and counted', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const count = 1500;
  batch(ns, Array.from({ length: count }, (_, i) => `addr add 10.${128 + (i >> 8)}.${i & 255}.1/32 dev v1`));
  const watcher = watch(t, rt, 'addresses', { family: 'inet' });
  const consumer = follow(watcher);
  let changed = false;
  // Between two datagrams of the dump: the kernel marks the next one.
  watcher.on('add', () => {
    if (changed) return;
    changed = true;
    batch(ns, ['addr add 10.200.0.1/32 dev v1', 'addr del 10.128.0.1/32 dev v1']);
  });
  await watcher.synced;
  assert.ok(watcher.stats.restarts >= 1, JSON.stringify(watcher.stats));
  await until(watcher, () => true);
  assertKernel(ns, watcher, (address) => address.startsWith('inet '));
  await assertFollowed(watcher, consumer);
});

test('through forced overruns the Map ends equal to the kernel, and so does a consumer of the changes', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  batch(ns, routeLines('add', 2000, 100));
  // A pair without IPv6, whose carrier comes and goes without the kernel
  // adding routes of its own later.
  batch(ns, ['link add w0 type veth peer name w1']);
  for (const dev of ['w0', 'w1']) execFileSync('ip', ['netns', 'exec', ns, 'sysctl', '-qw', `net.ipv6.conf.${dev}.disable_ipv6=1`]);
  batch(ns, ['link set w0 up']);
  // The least receive buffer the kernel takes (2304 bytes as it counts them).
  const watcher = watch(t, rt, 'routes', {}, { receiveBuffer: 1 });
  const consumer = follow(watcher);
  await watcher.synced;
  // Carriers that come and go ask for passes while notifications flood.
  const churn = [...routeLines('add', 6000, 200), ...routeLines('del', 2000, 100), ...routeLines('del', 3000, 200)]
    .flatMap((line, i) => (i % 250 === 0 ? [line, `link set w1 ${i % 500 === 0 ? 'up' : 'down'}`] : [line]));
  await batchAsync(ns, churn);
  batch(ns, ['route add 10.99.0.0/16 dev v0 table 300']);
  await until(watcher, () => [...watcher.objects.values()].some((r) => r.table === 300));
  assert.ok(watcher.stats.overruns >= 1, JSON.stringify(watcher.stats));
  assert.ok(watcher.stats.resyncs >= 1, JSON.stringify(watcher.stats));
  assertKernel(ns, watcher);
  await assertFollowed(watcher, consumer);
});

test('through bursts of routes, links and addresses, with a listener that blocks the loop, each watcher ends equal', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const kinds = ['routes', 'links', 'addresses'];
  const watchers = kinds.map((kind) => watch(t, rt, kind, {}, { receiveBuffer: 65536 }));
  const consumers = watchers.map((watcher) => follow(watcher));
  // Blocks the loop now and then, as a slow consumer of events would: the
  // socket fills meanwhile, and passes are asked for while it is full.
  let seen = 0;
  const stall = () => {
    if (++seen % 1500 !== 0) return;
    execFileSync('sleep', ['0.3']);
  };
  for (const watcher of watchers) for (const type of ['add', 'delete']) watcher.on(type, stall);
  await Promise.all(watchers.map((w) => w.synced));
  for (let b = 0; b < 8; b++) {
    const lines = routeLines(b % 2 === 0 ? 'add' : 'del', 2500, 100 + (b >> 1));
    for (let i = 0; i < 4; i++) {
      lines.splice(i * 600, 0, `link add c${b}${i} type veth peer name d${b}${i}`, `link set c${b}${i} up`,
        `addr add 10.${b}.${i}.1/24 dev c${b}${i}`);
      if (b > 0) lines.splice(i * 600 + 3, 0, `link del c${b - 1}${i}`);
    }
    await batchAsync(ns, lines);
  }
  batch(ns, ['link set v1 mtu 1300', 'addr add 10.99.0.1/16 dev v0', 'route add 10.99.0.0/24 dev v0 table 300']);
  const last = {
    routes: (w) => [...w.objects.values()].some((r) => r.table === 300),
    links: (w) => [...w.objects.values()].some((l) => l.ifname === 'v1' && l.mtu === 1300),
    addresses: (w) => [...w.objects.values()].some((a) => a.local === '10.99.0.1'),
  };
  await Promise.all(watchers.map((w) => until(w, () => last[w.name](w))));
  for (const [i, watcher] of watchers.entries()) {
    assertKernel(ns, watcher);
    await assertFollowed(watcher, consumers[i]);
  }
  assert.ok(watchers.some((w) => w.stats.overruns > 0), JSON.stringify(watchers.map((w) => w.stats)));
});

test('routes added and deleted over and over through overruns end equal to the kernel', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const watcher = watch(t, rt, 'routes', { table: 100 }, { receiveBuffer: 65536 });
  const consumer = follow(watcher);
  await watcher.synced;
  // 400 routes, each added and deleted in turn, 16,000 changes from two
  // processes: notifications taken while the socket drains after an
  // overrun may have later ones of theirs dropped.
  const toggles = (offset) => Array.from({ length: 8000 }, (_, i) => {
    const n = offset + ((i * 7) % 200);
    return `route ${Math.floor(i / 200) % 2 === 0 ? 'add' : 'del'} 10.100.${n >> 8}.${n & 255}/32 dev v0 table 100`;
  });
  await Promise.all([batchAsync(ns, toggles(0)), batchAsync(ns, toggles(200))]);
  batch(ns, ['route add 10.99.0.0/16 dev v0 table 100']);
  await until(watcher, () => [...watcher.objects.values()].some((r) => r.dst === '10.99.0.0'));
  assert.ok(watcher.stats.overruns >= 1, JSON.stringify(watcher.stats));
  assert.deepEqual([...watcher.objects.values()].map((r) => r.dst).sort(),
    json(ns, 'route', 'show', 'table', '100').map((r) => r.dst.replace(/\/\d+$/, '')).sort());
  await assertFollowed(watcher, consumer);
});

test('a consumer that reads nothing holds at most one change per object', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const watcher = watch(t, rt, 'routes', { table: 100 });
  await watcher.synced;
  const maxBacklog = 100;
  const consumer = follow(watcher, { maxBacklog });
  const unread = watcher.changes({ maxBacklog });
  for (let round = 0; round < 3; round++) {
    batch(ns, [...routeLines('add', 1000), ...routeLines('replace', 1000).map((line) => `${line} proto static`),
      ...routeLines('del', 600)]);
    await until(watcher, () => watcher.objects.size === 400);
    assert.ok(unread.length <= 1000, `${unread.length} changes held`);
    batch(ns, routeLines('del', 1000).slice(600));
    await until(watcher, () => watcher.objects.size === 0);
    assert.ok(unread.length <= 1000, `${unread.length} changes held`);
  }
  assert.ok(watcher.stats.coalesced >= 1);
  // Read at last, they are the differences from when it began.
  assert.deepEqual(unread.length, 0);
  await assertFollowed(watcher, consumer);
});

test('changes coalesced for a lagging consumer are the differences from what it holds', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  batch(ns, ['route add 10.1.0.0/16 dev v0 table 100']);
  const watcher = watch(t, rt, 'routes', { table: 100 });
  const changes = watcher.changes({ maxBacklog: 1 });
  const brief = (c) => `${c.type} ${c.object.dst} ${c.object.protocol} ${c.previous?.protocol ?? ''} ${c.changed ?? ''}`.trim();
  assert.equal(brief((await changes.next()).value), 'add 10.1.0.0 boot');
  // Changed, deleted and added back as it was: it holds that already.
  // Changed, deleted and added back otherwise: one change from what it holds.
  const cases = [
    [['route replace 10.1.0.0/16 dev v0 table 100 proto static', 'route del 10.1.0.0/16 table 100',
      'route add 10.1.0.0/16 dev v0 table 100'], []],
    [['route replace 10.1.0.0/16 dev v0 table 100 proto static', 'route del 10.1.0.0/16 table 100',
      'route add 10.1.0.0/16 dev v0 table 100 proto kernel'], ['change 10.1.0.0 kernel boot protocol']],
  ];
  for (const [i, [lines, expected]] of cases.entries()) {
    batch(ns, [...lines, `route add 10.99.${i}.0/24 dev v0 table 100`, `route del 10.99.${i}.0/24 table 100`]);
    await until(watcher, () => watcher.stats.notifications >= 5 * (i + 1) + 0);
    const read = [];
    while (changes.length > 0) read.push(brief((await changes.next()).value));
    assert.deepEqual(read.filter((c) => !c.includes('10.99.')), expected);
  }
});

test('close() and an abort end the change stream; a notification not from the kernel is counted and ignored', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ns, rt } = setup(t);
  const watcher = watch(t, rt, 'links');
  await watcher.synced;
  const ended = (async () => {
    const seen = [];
    for await (const change of watcher) seen.push(change.type);
    return seen;
  })();

  // A privileged process may multicast to an rtnetlink group.
  const forger = new NativeNetlink(NETLINK_ROUTE, 0, () => {}, () => {}, { netns: `/run/netns/${ns}` });
  t.after(() => forger.close());
  forger.bind(0, 0);
  const { header, attributes } = codec.link.encode(16, { family: 'unspec', index: 99, ifname: 'forged' });
  const data = Buffer.from(new MessageEncoder().message({ type: 16 }, Buffer.concat([header, attributes])).finish());
  await sendAsync(forger, 0, 1, data);
  batch(ns, ['link set v1 mtu 1300']);
  await until(watcher, () => watcher.objects.get(watcher.key({ index: 2 }))?.mtu === 1300 ||
    [...watcher.objects.values()].some((l) => l.ifname === 'v1' && l.mtu === 1300));
  assert.equal(watcher.stats.foreign, 1);
  assert.equal(watcher.objects.has(99), false);

  watcher.close();
  assert.deepEqual(await ended, ['change']);
  assert.equal(watcher.stats.objects, 3);

  const controller = new AbortController();
  const aborted = watch(t, rt, 'routes', {}, { signal: controller.signal });
  const reading = (async () => { for await (const change of aborted.changes()) void change; })();
  controller.abort(new Error('enough'));
  await assert.rejects(reading, (err) => err.name === 'AbortError' && err.cause.message === 'enough');
  await assert.rejects(aborted.synced, { name: 'AbortError' });
});

test('the declarations of the watch caches compile in typed use, and a kind that is none does not', () => {
  const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), require('typescript/package.json').bin.tsc);
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'fixtures', 'types-watch-tsconfig.json')], { encoding: 'utf8' });
  // Errors of other declarations are theirs to report.
  const ours = (run.stdout + run.stderr).split('\n').filter((line) => /(^|\/)(watch\.d\.ts|types-watch\.ts)\(/.test(line));
  assert.deepEqual(ours, []);
});
