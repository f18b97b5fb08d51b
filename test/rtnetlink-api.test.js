'use strict';
// rtnetlink by name: the collections against the kernel, checked with
// iproute2's own view (ip -j) of the same namespace.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync, spawn } = require('node:child_process');
const { needsRoot } = require('./helpers');
const { ip, netns } = require('./protocol-helpers');
const { open, codec, constants } = require('../rtnetlink');
const { Client, NetlinkError, constants: C } = require('../protocol');

const json = (ns, ...args) => JSON.parse(ip('-n', ns, '-j', ...args) || '[]');

function veth(ns, t) {
  const rt = open({ netns: ns });
  t.after(() => rt.close());
  return rt;
}

test('a veth pair, an address and a route by name are what ip -j shows', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  const rt = veth(ns, t);
  await rt.links.add({ ifname: 'v0', linkinfo: { kind: 'veth', data: { peer: { ifname: 'v1', mtu: 1400 } } } });
  await rt.addresses.add({ dev: 'v0', address: '10.0.0.1/24' });
  await rt.addresses.add({ dev: 'v0', address: '2001:db8::1/64', flags: ['nodad'] });
  await rt.links.set({ dev: 'v0', up: true });
  await rt.links.set({ dev: 'v1', up: true, mtu: 1300 });
  await rt.routes.add({ dst: '10.1.0.0/16', gateway: '10.0.0.2', dev: 'v0' });
  await rt.routes.add({ dst: '2001:db8:1::/48', dev: 'v0', priority: 7 });

  const [link] = json(ns, 'link', 'show', 'v1');
  assert.equal(link.mtu, 1300);
  assert.ok(link.flags.includes('UP'));
  const addrs = json(ns, 'addr', 'show', 'v0')[0].addr_info.map((a) => `${a.local}/${a.prefixlen}`);
  assert.ok(addrs.includes('10.0.0.1/24') && addrs.includes('2001:db8::1/64'), addrs.join(' '));

  const [route] = await rt.routes.list({ dst: '10.1.0.0/16' }).toArray();
  const [shown] = json(ns, 'route', 'show', '10.1.0.0/16');
  assert.deepEqual(
    { dst: `${route.dst}/${route.dstLen}`, gateway: route.gateway, dev: (await rt.links.get({ index: route.oif })).ifname, protocol: route.protocol, scope: route.scope },
    { dst: shown.dst, gateway: shown.gateway, dev: shown.dev, protocol: shown.protocol ?? 'boot', scope: 'universe' },
  );
  const [six] = await rt.routes.list({ dst: '2001:db8:1::/48' }).toArray();
  assert.equal(six.family, 'inet6');
  assert.equal(six.priority, 7);

  await rt.links.delete({ dev: 'v0' });
  assert.deepEqual(json(ns, 'link', 'show').map((l) => l.ifname), ['lo']);
});

test("a veth's peer is made in another namespace in the same request", { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const [a, b] = [netns(t), netns(t)];
  const rt = veth(a, t);
  await rt.links.add({ ifname: 'here', linkinfo: { kind: 'veth', data: { peer: { ifname: 'there', netns: b } } } });
  assert.deepEqual(json(b, 'link', 'show', 'there').map((l) => l.ifname), ['there']);
  assert.equal((await rt.links.get({ ifname: 'here' })).linkNetnsid !== undefined, true);
});

test('bad input is refused by its key path before anything is sent', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  const rt = veth(ns, t);
  const cases = [
    [rt.links.add({ ifname: 'v0', linkinfo: { kind: 'veth', data: { peer: { ifname: 5 } } } }), TypeError, /^linkinfo\.data\.peer\.ifname: needs a string/],
    [rt.links.add({ ifname: 'v0', mtu: -1 }), RangeError, /^mtu: -1 is outside/],
    [rt.addresses.add({ index: 1, address: '10.0.0.1/33' }), RangeError, /^address: "10.0.0.1\/33" has no prefix length in \[0, 32\]/],
    [rt.routes.add({ dst: '10.0.0.0/8', gateway: 'ten' }), TypeError, /^gateway: 'ten' is not an IP address/],
    [rt.routes.add({ dst: '10.0.0.0/8', type: 'sideways' }), RangeError, /^type: 'sideways' is not one of/],
    [rt.routes.add({ dst: '10.0.0.0/8', colour: 'red' }), TypeError, /^colour: is not an attribute of route-attrs or a field of rtmsg/],
    [rt.addresses.add({ dev: 'nowhere0', address: '10.0.0.1/24' }), Error, /^dev: no interface named 'nowhere0'/],
  ];
  for (const [promise, Kind, message] of cases) {
    await assert.rejects(promise, (err) => err instanceof Kind && message.test(err.message));
  }
  assert.deepEqual(json(ns, 'link', 'show').map((l) => l.ifname), ['lo']);
  assert.deepEqual(json(ns, 'route', 'show'), []);
});

test('a refusal names the attribute by key path, through a nest that starts with a fixed header', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const rt = veth(netns(t), t);
  const refused = rt.links.add({ ifname: 'v0', linkinfo: { kind: 'veth', data: { peer: { ifname: 'x'.repeat(16) } } } });
  await assert.rejects(refused, (err) => {
    assert.ok(err instanceof NetlinkError);
    assert.deepEqual(err.ack.attribute, { path: [18, 2, 1, 3], names: ['linkinfo', 'data', 'peer', 'ifname'] });
    assert.match(err.message, /\(attribute linkinfo\.data\.peer\.ifname\)$/);
    return true;
  });
});

test('get gives undefined when the kernel has nothing of the kind', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const rt = veth(netns(t), t);
  assert.equal(await rt.links.get({ ifname: 'nothing0' }), undefined);
  assert.equal(await rt.links.get({ index: 9999 }), undefined);
  assert.equal((await rt.links.get({ ifname: 'lo' })).index, 1);
});

test('list filters by table and interface as ip does, the kernel filtering what it can', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  ip('-n', ns, 'link', 'add', 'a0', 'type', 'veth', 'peer', 'name', 'a1');
  ip('-n', ns, 'link', 'set', 'a0', 'up');
  ip('-n', ns, 'link', 'set', 'a1', 'up');
  ip('-n', ns, 'addr', 'add', '10.9.0.1/24', 'dev', 'a0');
  ip('-n', ns, 'addr', 'add', '10.9.1.1/24', 'dev', 'a1');
  for (const [table, n] of [[100, 5], [200, 3]]) {
    for (let i = 0; i < n; i++) ip('-n', ns, 'route', 'add', `10.${table % 250}.${i}.0/24`, 'dev', i % 2 ? 'a0' : 'a1', 'table', String(table));
  }
  const rt = veth(ns, t);
  const dsts = (routes) => routes.map((r) => `${r.dst}/${r.dstLen}`).sort();
  for (const table of [100, 200]) {
    const listed = await rt.routes.list({ table }).toArray();
    assert.deepEqual(dsts(listed), json(ns, 'route', 'show', 'table', String(table)).map((r) => r.dst).sort());
  }
  const viaA0 = await rt.routes.list({ table: 100, dev: 'a0' }).toArray();
  assert.deepEqual(dsts(viaA0), json(ns, 'route', 'show', 'table', '100', 'dev', 'a0').map((r) => r.dst).sort());
  const addresses = await rt.addresses.list({ dev: 'a1', family: 'inet' }).toArray();
  assert.deepEqual(addresses.map((a) => a.local), ['10.9.1.1']);
});

test('the codec decodes what the protocol client hands out, by message type', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  const client = new Client(C.NETLINK_ROUTE, { netns: `/run/netns/${ns}` });
  t.after(() => client.close());
  const { header, attributes } = codec.encode(constants.RTM_GETLINK, { family: 'unspec' });
  const names = [];
  for await (const message of client.dump({ type: constants.RTM_GETLINK, header, attributes })) {
    assert.equal(codec.messageType(message.type).name, 'newlink');
    names.push(codec.decode(message).ifname);
  }
  assert.deepEqual(names, ['lo']);
});

test('what list() gives, added back into an empty namespace, is the same objects again', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const links = (ns) => {
    ip('-n', ns, 'link', 'add', 'r0', 'type', 'veth', 'peer', 'name', 'r1');
    for (const dev of ['r0', 'r1']) ip('-n', ns, 'link', 'set', dev, 'up');
  };
  const [from, to] = [netns(t), netns(t)];
  links(from);
  links(to);
  for (const command of [
    ['addr', 'add', '10.3.0.1/24', 'dev', 'r0'], ['addr', 'add', '10.3.1.1/24', 'brd', '+', 'dev', 'r1', 'label', 'r1:x'],
    ['-6', 'addr', 'add', '2001:db8:3::1/64', 'dev', 'r0', 'nodad'],
    ['route', 'add', '10.4.0.0/16', 'via', '10.3.0.2', 'metric', '5'],
    ['route', 'add', '10.5.0.0/16', 'via', '10.3.1.2', 'table', '300', 'proto', 'static'],
    ['route', 'add', 'blackhole', '10.6.0.0/24'], ['route', 'add', 'unreachable', '10.6.1.0/24', 'table', '7'],
    ['route', 'add', 'prohibit', '10.6.2.0/24'], ['route', 'add', 'throw', '10.6.3.0/24', 'table', '7'],
    ['-6', 'route', 'add', '2001:db8:4::/48', 'via', '2001:db8:3::2', 'metric', '9'],
  ]) ip('-n', from, ...command);
  const source = veth(from, t);
  const target = veth(to, t);
  // The kernel's own: lo's and link-local addresses, and the routes addresses bring.
  const mine = (objects) => objects.filter((o) => o.protocol !== 'kernel' && o.table !== 'local' && o.index !== 1 &&
    !(o.address ?? '').startsWith('fe80:') && !(o.dst ?? '').startsWith('ff00:') && !(o.dst ?? '').startsWith('fe80:'));
  const strip = ({ cacheinfo, ...rest }) => rest;
  for (const kind of ['addresses', 'routes']) {
    const objects = mine(await source[kind].list().toArray());
    assert.ok(objects.length > 2);
    for (const object of objects) await target[kind].add(object);
    const again = mine(await target[kind].list().toArray());
    const order = (list) => list.map(strip).sort((a, b) => JSON.stringify(a) < JSON.stringify(b) ? -1 : 1);
    assert.deepEqual(order(again), order(objects), kind);
  }
});

test('a filter matches nested objects by the keys it gives', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  ip('-n', ns, 'link', 'add', 'f0', 'type', 'veth', 'peer', 'name', 'f1');
  ip('-n', ns, 'link', 'add', 'f2', 'type', 'ifb');
  const rt = veth(ns, t);
  const names = async (filter) => (await rt.links.list(filter).toArray()).map((l) => l.ifname).sort();
  assert.deepEqual(await names({ linkinfo: { kind: 'veth' } }), ['f0', 'f1']);
  assert.deepEqual(await names({ linkinfo: { kind: 'ifb' } }), ['f2']);
  assert.deepEqual(await names({ ifname: 'f1' }), ['f1']);
  assert.deepEqual(await names({ flags: ['loopback', 'up', 'lowerUp'] }), []);
});

test('notifications listen from the call on: a change made right after it is seen', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const rt = veth(netns(t), t);
  const changes = rt.notifications(['link']);
  await rt.links.add({ ifname: 'n0', linkinfo: { kind: 'veth', data: { peer: { ifname: 'n1' } } } });
  const seen = [];
  for await (const { kind, type, object } of changes) {
    seen.push(`${kind} ${type} ${object.ifname}`);
    if (object.ifname === 'n0') break;
  }
  assert.ok(seen.includes('link newlink n0'), seen.join(', '));
  assert.throws(() => rt.notifications(['links']), /^RangeError: groups: no rtnetlink group named "links"/);
});

test('an object list() gives is taken back by get, add and delete as it is', async (t) => {
  const [from, to] = [netns(t), netns(t)];
  ip('-n', from, 'link', 'add', 'g0', 'type', 'veth', 'peer', 'name', 'g1');
  ip('-n', from, 'link', 'add', 'br0', 'type', 'bridge');
  ip('-n', from, 'link', 'add', 'i0', 'type', 'ifb');
  ip('-n', from, 'link', 'add', 'x0', 'type', 'vxlan', 'id', '5', 'dstport', '4789', 'remote', '10.9.0.2');
  ip('-n', from, 'nexthop', 'add', 'id', '5', 'blackhole');
  ip('-n', from, 'nexthop', 'add', 'id', '6', 'group', '5');
  const source = veth(from, t);
  const target = veth(to, t);
  const links = (await source.links.list().toArray()).filter((l) => l.ifname !== 'lo');
  const nexthops = await source.nexthops.list().toArray();
  for (const [kind, objects, id] of [['links', links, 'ifname'], ['nexthops', nexthops, 'id']]) {
    for (const object of objects) assert.equal((await source[kind].get(object))?.[id], object[id], `${kind} get ${object[id]}`);
    // A veth's peer is not reported: it is made with its own. This kernel
    // has no bridge VLAN filtering and refuses even to turn it off.
    for (const object of objects.filter((o) => o.linkinfo?.kind !== 'veth')) {
      const { vlanFiltering, multiBoolopt, ...data } = object.linkinfo?.data ?? {};
      await target[kind].add(object.linkinfo?.kind === 'bridge' ? { ...object, linkinfo: { ...object.linkinfo, data } } : object);
    }
    // Deleting one end of a veth deletes the other.
    for (const object of objects.reverse()) if (await source[kind].get(object)) await source[kind].delete(object);
    assert.deepEqual(await source[kind].list().toArray().then((all) => all.filter((o) => o.ifname !== 'lo')), [], kind);
  }
  assert.deepEqual(json(to, 'link', 'show').map((l) => l.ifname).sort(), ['br0', 'i0', 'lo', 'x0']);
  const vxlan = links.find((l) => l.ifname === 'x0');
  assert.deepEqual((await target.links.get({ ifname: 'x0' })).linkinfo, vxlan.linkinfo);
});

test('namespace descriptors a request opens are closed however it ends', async (t) => {
  const [ns, other] = [netns(t), netns(t)];
  const rt = veth(ns, t);
  const fds = () => fs.readdirSync('/proc/self/fd').length;
  const before = fds();
  const pair = (i, peer) => ({ ifname: `n${i}`, netns: other, linkinfo: { kind: 'veth', data: { peer: { ifname: `p${i}`, ...peer } } } });
  const cases = [
    [pair(0, { netns: 'no-such-namespace' }), /linkinfo\.data\.peer\.netns: .*ENOENT/], // the second descriptor cannot be opened
    [pair(1, {}), /from a getter/],
    [pair(2, { netns: other, ifname: 5 }), /linkinfo\.data\.peer\.ifname: needs a string/], // refused by encode
    [pair(3, { netns: other, mtu: 1 }), /EINVAL/], // refused by the kernel
    [pair(4, { netns: 1.5 }), /TypeError: linkinfo\.data\.peer\.netns: a namespace is a name, a path or a descriptor, not 1\.5/],
  ];
  Object.defineProperty(cases[1][0].linkinfo.data.peer, 'netns', { enumerable: true, get() { throw new Error('from a getter'); } });
  for (const [object, message] of cases) await assert.rejects(rt.links.add(object), message);
  await Promise.all(Array.from({ length: 300 }, (_, i) => rt.links.add(pair(10 + i, { netns: other }))));
  assert.equal(fds(), before);
  assert.equal(json(other, 'link', 'show').length, 601);
});

test('an interface that is not there, or not a name, is named by the key each caller gave', async (t) => {
  const rt = veth(netns(t), t);
  // One lookup of 'gone0' serves them all.
  const cases = [
    [rt.routes.add({ dst: '10.9.0.0/16', dev: 'gone0' }), Error, /^dev: no interface named 'gone0'/],
    [rt.links.set({ dev: 'lo', master: 'gone0' }), Error, /^master: no interface named 'gone0'/],
    [rt.routes.add({ dst: '10.9.0.0/16', iif: 'gone0' }), Error, /^iif: no interface named 'gone0'/],
    [rt.routes.add({ dst: '10.8.0.0/16', multipath: [{ dev: 'lo' }, { dev: 'gone0' }] }), Error, /^multipath\.1\.dev: no interface named 'gone0'/],
    [rt.routes.add({ dst: '10.9.0.0/16', dev: 1n }), TypeError, /^dev: an interface is a name or an index, not 1n/],
    [rt.routes.add({ dst: '10.9.0.0/16', dev: Symbol('lo') }), TypeError, /^dev: an interface is a name or an index, not Symbol\(lo\)/],
    [rt.links.set({ dev: 'lo', up: 1n }), TypeError, /^up: true or false, not 1n/],
  ];
  const results = await Promise.allSettled(cases.map(([promise]) => promise));
  results.forEach(({ reason }, i) => {
    const [, Kind, message] = cases[i];
    assert.ok(reason instanceof Kind && message.test(reason.message), `${i}: ${reason}`);
  });
});

test('a filter matches whether a value is given by name, by number or as text in another form', async (t) => {
  const ns = netns(t);
  ip('-n', ns, 'link', 'add', 'm0', 'address', '02:aa:bb:cc:dd:01', 'type', 'veth', 'peer', 'name', 'm1');
  ip('-n', ns, 'link', 'set', 'm0', 'up');
  ip('-n', ns, '-6', 'addr', 'add', '2001:db8::a/64', 'dev', 'm0', 'nodad');
  ip('-n', ns, 'route', 'add', '10.7.0.0/16', 'dev', 'm0', 'proto', 'static');
  ip('-n', ns, 'neigh', 'add', '10.7.0.9', 'lladdr', '02:aa:bb:cc:dd:09', 'dev', 'm0');
  const rt = veth(ns, t);
  const count = async (kind, filter) => (await rt[kind].list(filter).toArray()).length;
  const cases = [
    ['links', { family: 'unspec' }, { family: 0 }],
    ['links', { flags: ['broadcast', 'multicast', 'up'], ifname: 'm0' }, { flags: 0x1003, ifname: 'm0' }],
    ['links', { address: '02:aa:bb:cc:dd:01' }, { address: '02:AA:BB:CC:DD:01' }],
    ['links', { address: '02:aa:bb:cc:dd:01' }, { address: Buffer.from('02aabbccdd01', 'hex') }],
    ['routes', { table: 'main', protocol: 'static' }, { table: 254, protocol: 4 }],
    ['addresses', { address: '2001:db8::a' }, { address: '2001:DB8:0:0::A' }],
    ['neighbours', { lladdr: '02:aa:bb:cc:dd:09' }, { lladdr: '02AABBCCDD09' }],
  ];
  for (const [kind, byName, other] of cases) {
    const n = await count(kind, byName);
    assert.ok(n > 0, JSON.stringify(byName));
    assert.equal(await count(kind, other), n, `${kind} ${JSON.stringify(other)}`);
  }
  // A filter that is no object's is refused as it would be in a request.
  await assert.rejects(rt.routes.list({ colour: 'red' }).toArray(), /^TypeError: colour: is not an attribute of route-attrs/);
  await assert.rejects(rt.links.list({ address: 'zz' }).toArray(), /^TypeError: address: 'zz' is not a link-layer address/);
});

test('a listing hands out every object once, to next() called before the last settled and after a break', async (t) => {
  const ns = netns(t);
  ip('-n', ns, 'link', 'add', 'l0', 'type', 'ifb');
  ip('-n', ns, 'link', 'set', 'l0', 'up');
  execFileSync('ip', ['-n', ns, '-batch', '-'], {
    input: Array.from({ length: 1500 }, (_, i) => `route add 10.${i >> 8}.${i & 255}.0/24 dev l0\n`).join(''),
  });
  const rt = veth(ns, t);
  const all = (await rt.routes.list({ table: 'main', family: 'inet' }).toArray()).map((r) => r.dst);
  assert.equal(all.length, 1500);
  const iterator = rt.routes.list({ table: 'main', family: 'inet' })[Symbol.asyncIterator]();
  const results = await Promise.all(Array.from({ length: 1502 }, () => iterator.next()));
  assert.deepEqual(results.filter((r) => !r.done).map((r) => r.value.dst), all);
  assert.deepEqual(results.slice(1500).map((r) => r.done), [true, true]);
  // Left early, the dump is over and the client answers the next request.
  for await (const route of rt.routes.list()) if (route) break;
  assert.equal((await rt.links.get({ ifname: 'l0' })).ifname, 'l0');
  assert.equal((await rt.routes.list({ table: 'main', family: 'inet' }).toArray()).length, 1500);
});

test('an interface name is taken under every key that holds an index', async (t) => {
  const ns = netns(t);
  ip('-n', ns, 'link', 'add', 'k0', 'type', 'veth', 'peer', 'name', 'k1');
  ip('-n', ns, 'link', 'add', 'kb', 'type', 'bridge');
  for (const dev of ['k0', 'k1', 'kb']) ip('-n', ns, 'link', 'set', dev, 'up');
  const rt = veth(ns, t);
  const k0 = (await rt.links.get({ ifname: 'k0' })).index;
  await rt.links.set({ index: 'k1', master: 'kb' });
  await rt.addresses.add({ index: 'k0', address: '10.5.0.1/24' });
  await rt.routes.add({ dst: '10.6.0.0/16', oif: 'k0' });
  await rt.routes.add({ dst: '10.7.0.0/16', multipath: [{ ifindex: 'k0', gateway: '10.5.0.2' }, { ifindex: 'k0', gateway: '10.5.0.4' }] });
  await rt.neighbours.add({ ifindex: 'k0', dst: '10.5.0.9', lladdr: '02:00:00:00:00:09' });
  await rt.nexthops.add({ id: 3, oif: 'k0', gateway: '10.5.0.3' });
  assert.equal(json(ns, 'link', 'show', 'k1')[0].master, 'kb');
  assert.deepEqual((await rt.addresses.list({ index: 'k0', family: 'inet' }).toArray()).map((a) => a.local), ['10.5.0.1']);
  assert.deepEqual((await rt.routes.list({ oif: 'k0', table: 'main', family: 'inet' }).toArray()).map((r) => r.dst).sort(), ['10.5.0.0', '10.6.0.0']);
  assert.deepEqual((await rt.routes.get({ dst: '10.7.0.0/16' })).multipath.map((hop) => hop.ifindex), [k0, k0]);
  assert.equal((await rt.neighbours.list({ ifindex: 'k0', dst: '10.5.0.9' }).toArray()).length, 1);
  assert.equal((await rt.nexthops.get({ id: 3 })).oif, k0);
  await assert.rejects(rt.routes.add({ dst: '10.8.0.0/16', oif: 'gone0' }), /^Error: oif: no interface named 'gone0'/);
});

test('dump filters that only the kernel can apply give what ip shows', async (t) => {
  const ns = netns(t);
  ip('-n', ns, 'link', 'add', 'h0', 'type', 'veth', 'peer', 'name', 'h1');
  ip('-n', ns, 'link', 'add', 'hb', 'type', 'bridge');
  ip('-n', ns, 'link', 'set', 'h0', 'master', 'hb');
  for (const dev of ['h0', 'h1', 'hb']) ip('-n', ns, 'link', 'set', dev, 'up');
  ip('-n', ns, 'nexthop', 'add', 'id', '5', 'dev', 'h0');
  ip('-n', ns, 'nexthop', 'add', 'id', '7', 'dev', 'h1');
  ip('-n', ns, 'nexthop', 'add', 'id', '6', 'group', '5');
  const rt = veth(ns, t);
  // NHA_GROUPS and NHA_MASTER are in the request only: no nexthop reports them.
  for (const [filter, args] of [[{ groups: true }, ['groups']], [{ master: 'hb' }, ['master', 'hb']], [{ oif: 'h1' }, ['dev', 'h1']]]) {
    const ids = (await rt.nexthops.list(filter).toArray()).map((n) => n.id).sort();
    assert.deepEqual(ids, json(ns, 'nexthop', 'show', ...args).map((n) => n.id).sort(), JSON.stringify(filter));
    assert.ok(ids.length > 0);
  }
});

test('a dump interrupted by changes gives one whole pass to toArray, and tells an iteration when to drop what it has', async (t) => {
  const ns = netns(t);
  execFileSync('ip', ['-n', ns, '-batch', '-'], { input: Array.from({ length: 400 }, (_, i) => `link add d${i} type ifb\n`).join('') });
  // Another process adds and removes a link all along.
  const churn = spawn('sh', ['-c', `while :; do ip -n ${ns} link add c0 type ifb; ip -n ${ns} link del c0; done`], { stdio: 'ignore' });
  t.after(() => churn.kill());
  const rt = veth(ns, t);
  const whole = (names) => names.filter((n) => /^d\d+$/.test(n)).length === 400 && new Set(names).size === names.length;
  // A dump interrupted more than maxRestarts times in a row fails, as it says.
  const given = (err) => {
    if (err.code !== 'ERR_NETLINK_DUMP_INTERRUPTED') throw err;
  };
  let restarted = 0;
  for (let pass = 0; pass < 500 && restarted < 3; pass++) {
    const all = await rt.links.list().toArray().catch(given);
    if (all) assert.ok(whole(all.map((l) => l.ifname)));
    let names = [];
    let restarts = 0;
    try {
      for await (const link of rt.links.list({}, { onRestart: () => { restarts++; names = []; } })) names.push(link.ifname);
    } catch (err) {
      given(err);
      continue;
    }
    assert.ok(whole(names), `pass ${pass} after ${restarts} restarts`);
    if (restarts > 0) restarted++;
  }
  assert.equal(restarted, 3);
});

test("a listed link whose kind or port data has report-only values is set back and added again as it is", async (t) => {
  const ns = netns(t);
  ip('-n', ns, 'link', 'add', 'e0', 'type', 'veth', 'peer', 'name', 'e1');
  ip('-n', ns, 'link', 'add', 'eb', 'type', 'bridge');
  ip('-n', ns, 'link', 'set', 'e1', 'master', 'eb');
  ip('-n', ns, 'link', 'add', 'em0', 'link', 'e0', 'type', 'macvlan', 'mode', 'bridge');
  // A port of a bridge that is down takes no state, not even its own.
  for (const dev of ['e0', 'e1', 'eb']) ip('-n', ns, 'link', 'set', dev, 'up');
  const rt = veth(ns, t);
  const port = await rt.links.get({ ifname: 'e1' });
  const macvlan = await rt.links.get({ ifname: 'em0' });
  assert.equal(port.linkinfo.slaveKind, 'bridge');
  await rt.links.set(port);
  await rt.links.set(macvlan);
  await rt.links.add({ ...macvlan, ifname: 'em1', index: undefined, address: undefined });
  assert.deepEqual((await rt.links.get({ ifname: 'em1' })).linkinfo, macvlan.linkinfo);
});
