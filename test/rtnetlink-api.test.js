'use strict';
// rtnetlink by name: the collections against the kernel, checked with
// iproute2's own view (ip -j) of the same namespace.

const test = require('node:test');
const assert = require('node:assert/strict');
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
