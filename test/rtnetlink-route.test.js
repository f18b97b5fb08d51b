'use strict';
// The route table: routes dumped and decoded equal what `ip -j -d route
// show` reports, field by field; routes encoded from objects are created
// as given; and what this kernel lacks (MPLS, several encapsulations) goes
// through the codec both ways, kept as bytes where it does not fit.
const test = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const { join: joinPath } = require('node:path');
const assert = require('node:assert/strict');
const { needsRoot } = require('./helpers');
const { netns } = require('./protocol-helpers');
const {
  ip, family, client, dump, create, message, roundTrip, ipJson, linkNames, given, sorted,
} = require('./rtnetlink-helpers');

const { NLMSG_HDRLEN } = require('../protocol/message');
const { open } = require('../rtnetlink');
const routes = family('route');
const RTM_NEWROUTE = 24;
const RTM_GETROUTE = 26;

// iproute2's names where they differ from ours.
const SCOPE = { universe: 'global' };
const FLAG = {
  rtnhOffload: 'offload', rtnhTrap: 'trap', offload: 'rt_offload', trap: 'rt_trap', offloadFailed: 'rt_offload_failed',
};
// The flags ip prints; it leaves the others (cloned, prefix, ...) out.
const IP_FLAGS = new Set(['dead', 'onlink', 'pervasive', 'offload', 'trap', 'notify', 'linkdown', 'unresolved',
  'rt_offload', 'rt_trap', 'rt_offload_failed']);
// What `ip -d` adds from other requests: the nexthop object of a route.
const IP_ONLY = ['nh_info'];

function prefix(address, length, fam) {
  if (address === undefined) return length === 0 ? 'default' : undefined;
  return length === (fam === 'inet6' ? 128 : 32) ? address : `${address}/${length}`;
}

const flags = (list) => list.map((f) => FLAG[f] ?? f).filter((f) => IP_FLAGS.has(f));

// LWTUNNEL_ENCAP_IP as ip prints it: its keys beside the route's own, so
// that its dst and tos replace the route's in the JSON.
const encapIp = (e) => ({
  encap: 'ip', id: e.id, src: e.src, dst: e.dst, ttl: e.ttl, tos: e.tos,
});

// The via of a route or a nexthop.
function path(r, names, out) {
  if (r.gateway !== undefined) out.gateway = r.gateway;
  if (r.via !== undefined) out.via = { family: r.via.family, host: r.via.addr };
  if (r.encapType === 'ip') Object.assign(out, encapIp(r.encap));
  return out;
}

// A decoded route in iproute2's words: its JSON keys, from ours.
function asIp(r, names) {
  const o = { type: r.type, dst: prefix(r.dst, r.dstLen, r.family) };
  if (r.src !== undefined) o.from = prefix(r.src, r.srcLen, r.family);
  // ip shows the DS field in hex.
  if (r.tos !== 0) o.tos = `0x${r.tos.toString(16)}`;
  if (r.nhId !== undefined) o.nhid = r.nhId;
  path(r, names, o);
  if (r.oif !== undefined) o.dev = names.get(r.oif);
  o.table = String(r.table);
  o.protocol = r.protocol;
  o.scope = SCOPE[r.scope] ?? r.scope;
  if (r.priority !== undefined) o.metric = r.priority;
  o.flags = flags(r.flags);
  if (r.prefsrc !== undefined) o.prefsrc = r.prefsrc;
  if (r.pref !== undefined) o.pref = r.pref;
  // ip's JSON leaves RTAX_LOCK out.
  if (r.metrics !== undefined) o.metrics = [Object.fromEntries(Object.entries(r.metrics).filter(([k]) => k !== 'lock'))];
  if (r.multipath !== undefined) {
    o.nexthops = r.multipath.map((h) => ({
      ...path(h, names, {}), dev: names.get(h.ifindex), weight: h.hops + 1, flags: flags(h.flags),
    }));
  }
  return o;
}

const withoutIpOnly = (r) => Object.fromEntries(Object.entries(r).filter(([k]) => !IP_ONLY.includes(k)));

// A namespace with a veth pair, addresses on both ends and a nexthop object.
function setUp(t) {
  const ns = netns(t);
  const run = (line) => ip('-n', ns, ...line.split(' '));
  [
    'link add v0 type veth peer name v1', 'link set v0 up', 'link set v1 up',
    'addr add 10.1.0.1/24 dev v0', 'addr add 10.2.0.1/24 dev v1', 'addr add 2001:db8:1::1/64 dev v0 nodad',
    'nexthop add id 1 via 10.1.0.2 dev v0',
  ].forEach(run);
  const names = linkNames(ns);
  const index = (name) => [...names].find(([, n]) => n === name)[0];
  return { ns, run, names, v0: index('v0'), v1: index('v1') };
}

test('routes of several tables and kinds, dumped and decoded, equal ip -j -d route show table all', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const { ns, run, names } = setUp(t);
  [
    'route add 192.0.2.0/24 via 10.1.0.2 dev v0 table 100 proto static metric 7 mtu lock 1400 advmss 1360 hoplimit lock 30',
    'route add default via 10.2.0.2 dev v1 table 200 window 65535 initcwnd 10',
    'route add 198.51.100.0/24 table 100 nexthop via 10.1.0.2 dev v0 weight 3 nexthop via 10.2.0.2 dev v1',
    'route add 198.51.101.0/24 via 10.9.0.1 dev v0 onlink',
    'route add 192.0.9.0/24 nhid 1 table 300',
    'route add 192.0.20.0/24 encap ip id 5 dst 192.0.2.9 ttl 3 dev v0',
    'route add 192.0.22.0/24 via inet6 2001:db8:1::2 dev v0 table 300',
    'route add blackhole 203.0.113.0/24 table 200', 'route add unreachable 203.0.113.128/25',
    'route add prohibit 203.0.114.0/24 table 100', 'route add throw 203.0.115.0/24 table 100',
    'route add 192.0.2.0/24 via 10.1.0.2 dev v0 table 400 tos 0x10',
    '-6 route add 2001:db8:40::/48 from 2001:db8:41::/48 dev v0',
    '-6 route add 2001:db8:5::/48 via 2001:db8:1::2 dev v0 pref high table 100',
    '-6 route add 2001:db8:7::/48 dev v0 pref low metric 9 hoplimit 5',
    '-6 route add 2001:db8:6::/48 nexthop via 2001:db8:1::2 dev v0 nexthop via 2001:db8:1::3 dev v0',
    '-6 route add blackhole 2001:db8:8::/48 table 200',
  ].forEach(run);
  const ours = (await dump(client(t, ns), routes, RTM_GETROUTE)).map((r) => asIp(r, names));
  const theirs = ipJson(ns, '-d', 'route', 'show', 'table', 'all').map(withoutIpOnly);
  assert.ok(theirs.length > 30, `${theirs.length} routes`);
  assert.deepEqual(sorted(ours), sorted(theirs));
});

test('routes encoded from objects are created as given and listed by ip', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const { ns, names, v0, v1 } = setUp(t);
  const c = client(t, ns);
  const base = {
    family: 'inet', dstLen: 24, table: 1000, protocol: 'static', scope: 'universe', type: 'unicast',
  };
  const made = [
    {
      ...base, dst: '192.0.2.0', gateway: '10.1.0.2', oif: v0, priority: 5,
      metrics: { lock: ['mtu', 'hoplimit'], mtu: 1300, advmss: 1200, hoplimit: 9 },
    },
    {
      ...base, dst: '192.0.3.0',
      multipath: [
        { flags: [], hops: 2, ifindex: v0, gateway: '10.1.0.2' },
        { flags: ['onlink'], hops: 0, ifindex: v1, gateway: '10.9.0.1' },
        { flags: [], hops: 0, ifindex: v0, gateway: '10.1.0.3', encapType: 'ip', encap: { id: 7, dst: '192.0.2.7', ttl: 2 } },
      ],
    },
    { ...base, dst: '192.0.4.0', via: { family: 'inet6', addr: '2001:db8:1::2' }, oif: v0 },
    { ...base, dst: '192.0.5.0', nhId: 1 },
    { ...base, dst: '192.0.6.0', oif: v0, scope: 'link', encapType: 'ip', encap: { id: 2 ** 40, dst: '192.0.2.8', tos: 8 } },
    { ...base, dst: '203.0.113.0', type: 'blackhole', table: 'main' },
    { ...base, dst: '203.0.114.0', type: 'prohibit', table: 200 },
    {
      ...base, family: 'inet6', dstLen: 48, dst: '2001:db8:30::', gateway: '2001:db8:1::2', oif: v0, pref: 'low', priority: 50,
    },
  ];
  for (const route of made) await create(c, routes, RTM_NEWROUTE, route);

  const dumped = await dump(c, routes, RTM_GETROUTE);
  for (const route of made) {
    const found = dumped.find((r) => r.dst === route.dst && r.dstLen === route.dstLen);
    assert.ok(found, `${route.dst} is listed`);
    assert.deepEqual(given(found, route), route);
  }
  // And ip reads them as our decoding does.
  const ours = dumped.filter((r) => made.some((m) => m.dst === r.dst)).map((r) => asIp(r, names));
  const theirs = ipJson(ns, '-d', 'route', 'show', 'table', 'all').map(withoutIpOnly)
    .filter((r) => made.some((m) => r.dst.startsWith(m.dst) || (r.encap && r.dst === m.encap?.dst)));
  assert.equal(theirs.length, made.length);
  assert.deepEqual(sorted(ours), sorted(theirs));
});

test('encapsulations, label stacks and values this kernel lacks go through the codec both ways', () => {
  const cases = [
    { encapType: 'mpls', encap: { dst: [100, 200, 0xfffff], ttl: 5 }, oif: 3 },
    { family: 'mpls', dstLen: 20, newdst: [300], via: { family: 'inet6', addr: 'fe80::1' } },
    { newdst: [] },
    {
      multipath: [
        { flags: ['dead', 'linkdown'], hops: 0, ifindex: 2, via: { family: 'inet', addr: '192.0.2.1' }, newdst: [16, 17] },
        { flags: [], hops: 1, ifindex: 3, encapType: 'mpls', encap: { dst: [1000] } },
      ],
    },
    {
      encapType: 'ip6',
      encap: {
        id: 2n ** 63n, dst: '2001:db8::1', src: '2001:db8::2', hoplimit: 64, tc: 3, flags: 1,
        opts: { geneve: [{ class: 0x102, type: 1, data: '0a0b0c0d' }, { class: 7, type: 2, data: '' }] },
      },
    },
    { encapType: 'ip', encap: { id: 1, opts: { vxlan: { gbp: 9 }, erspan: { ver: 2, index: 0x01020304, dir: 1, hwid: 4 } } } },
    { encapType: 'seg6', encap: { srh: Buffer.from('0100000004020000', 'hex') } },
    { encapType: 'bpf', encap: { in: { fd: 5, name: 'prog' }, xmitHeadroom: 16 } },
    { encapType: 'xfrm', encap: { ifId: 3, link: 4 } },
    // Encapsulations without a table, and a newer kernel's, as bytes.
    { encapType: 'ioam6', encap: Buffer.from([4, 0, 1, 0]) },
    { encapType: 42, encap: Buffer.from([1, 2, 3, 4]) },
    { metrics: { features: ['ecn', 'timestamp', 64], ccAlgo: 'bbr', rtoMin: 200, quickack: 1, fastopenNoCookie: 1 } },
    { flags: ['onlink', 'rtnhOffload', 'notify', 'lookupTable', 'fibMatch', 'offloadFailed', 0x40000000] },
    { table: 'local', cacheinfo: { clntref: 1, lastuse: 2, expires: -3, error: 4, used: 5, id: 6, ts: 7, tsage: 8 } },
    { mfcStats: { packets: 2 ** 53 - 1, bytes: 2n ** 64n - 1n, wrongIf: 0 }, expires: 2 ** 40, iif: 2 },
    { sport: 0x1234, dport: 443, ipProto: 6, uid: 1000, mark: 7, flowlabel: 0xbeef, ttlPropagate: 1 },
    // An attribute of a newer kernel, by number.
    { 99: Buffer.from([9, 9]) },
  ];
  for (const c of cases) assert.deepEqual(given(roundTrip(routes, RTM_NEWROUTE, c), c), c, JSON.stringify(c, (k, v) => (typeof v === 'bigint' ? `${v}n` : v)));

  // The label words on the wire: label << 12, the bottom of the stack last.
  const { attributes } = routes.encode(RTM_NEWROUTE, { newdst: [1, 2] });
  assert.deepEqual([...attributes.subarray(4)], [0, 0, 0x10, 0, 0, 0, 0x21, 0]);
  // A via of another length (a link-layer address, for MPLS) is shown as ip shows a link-layer address.
  const mac = Buffer.from([2, 0, 0, 0, 0, 1]);
  assert.deepEqual(roundTrip(routes, RTM_NEWROUTE, { via: { family: 'packet', addr: mac } }).via,
    { family: 'packet', addr: '02:00:00:00:00:01' });
});

test('integers written as the encoder outgrows its first buffer are kept', () => {
  // The string moves each integer after it across the encoder's first 128 bytes.
  const after = {
    pref: 'low', ttlPropagate: 1, sport: 53, uid: 7, flowlabel: 0xbeef, expires: 2 ** 40,
  };
  for (let length = 60; length <= 140; length++) {
    const object = { metrics: { ccAlgo: 'x'.repeat(length) }, ...after };
    assert.deepEqual(given(roundTrip(routes, RTM_NEWROUTE, object), object), object, `a string of ${length}`);
  }
});

test('what a table cannot show is kept as bytes, and bad input is refused with its key path', () => {
  // RTA_NEWDST (19) with label stacks the kernel does not give.
  const labels = [
    ['a ttl', [0x00, 0x06, 0x41, 0x05]],
    ['a traffic class', [0x00, 0x06, 0x43, 0x00]],
    ['no bottom of stack', [0x00, 0x06, 0x40, 0x00]],
    ['an early bottom of stack', [0x00, 0x06, 0x41, 0x00, 0x00, 0x07, 0x41, 0x00]],
    ['a partial word', [0x00, 0x06, 0x41]],
  ];
  for (const [what, bytes] of labels) {
    const decoded = roundTrip(routes, RTM_NEWROUTE, { 19: Buffer.from(bytes) });
    assert.deepEqual(decoded[19], Buffer.from(bytes), what);
    assert.equal(decoded.newdst, undefined, what);
  }
  // Multipath records that do not fill RTA_MULTIPATH (9) exactly.
  const record = (len, extra = []) => [len, 0, 0, 0, 2, 0, 0, 0, ...extra];
  for (const bytes of [record(4), record(16), [...record(8), 1, 2]]) {
    assert.deepEqual(roundTrip(routes, RTM_NEWROUTE, { 9: Buffer.from(bytes) })[9], Buffer.from(bytes));
  }

  const refused = [
    [{ encapType: 'mpls', encap: { dst: [1, 2 ** 20] } }, RangeError, /^encap\.dst\.1: /],
    [{ newdst: [1.5] }, TypeError, /^newdst\.0: /],
    [{ newdst: '100/200' }, TypeError, /^newdst: /],
    [{ multipath: [{ ifindex: 1 }, { ifindex: 2, gateway: 'nowhere' }] }, TypeError, /^multipath\.1\.gateway: /],
    [{ multipath: [{ hops: 256 }] }, RangeError, /^multipath\.0\.hops: /],
    [{ multipath: { ifindex: 1 } }, TypeError, /^multipath: /],
    [{ via: { family: 'inet', addr: '1.2.3' } }, TypeError, /^via\.addr: /],
    [{ via: { family: 'inet', address: '1.2.3.4' } }, TypeError, /^via\.address: /],
    [{ metrics: { lock: ['mtu', 'speed'] } }, RangeError, /^metrics\.lock: /],
    [{ encapType: 'mpls', encap: { dst: [1], hops: 1 } }, TypeError, /^encap\.hops: /],
    // A hole in an Array is no value: not a label 0 or a zeroed record.
    [{ newdst: [16, , 17] }, TypeError, /^newdst\.1: /], // eslint-disable-line no-sparse-arrays
    [{ multipath: [{ ifindex: 1 }, , { ifindex: 2 }] }, TypeError, /^multipath\.1: /], // eslint-disable-line no-sparse-arrays
  ];
  for (const [object, Kind, message] of refused) {
    assert.throws(() => routes.encode(RTM_NEWROUTE, object), (err) => err instanceof Kind && message.test(err.message), JSON.stringify(object));
  }
});

test('offsets into multipath records and their encapsulations are located by name', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const request = {
    family: 'inet', dstLen: 24, dst: '192.0.2.0', table: 'main', protocol: 'static', scope: 'universe', type: 'unicast',
    multipath: [
      { ifindex: 1, gateway: '127.0.0.2' },
      { ifindex: 1, gateway: '127.0.0.3', encapType: 'ip', encap: { id: 1, dst: Buffer.alloc(2) } },
    ],
  };
  const m = message(routes, RTM_NEWROUTE, request);
  const find = (bytes, from) => m.buffer.indexOf(Buffer.from(bytes), from);
  const gateway = find([127, 0, 0, 3]);
  const cases = [
    [find([127, 0, 0, 2]), { path: [9, 0, 5], names: ['multipath', 0, 'gateway'] }],
    // The second record's ifindex, in the header before its gateway.
    [gateway - 4 - 4, { path: [9, 1], names: ['multipath', 1] }],
    // The encap's dst: its attribute header, 6 bytes of type 2.
    [find([6, 0, 2, 0], gateway), { path: [9, 1, 22, 2], names: ['multipath', 1, 'encap', 'dst'] }],
    [NLMSG_HDRLEN + 4, { header: 'table' }],
  ];
  for (const [offset, where] of cases) assert.deepEqual(routes.locate(m, offset), where, `offset ${offset}`);

  // The kernel's own offset, for the malformed encap address in the second record.
  const { ns } = setUp(t);
  const err = await create(client(t, ns), routes, RTM_NEWROUTE, request).catch((e) => e);
  assert.equal(err.errno, 34, err.message);
  assert.deepEqual(routes.locate(m, err.ack.offset), { path: [9, 1, 22, 2], names: ['multipath', 1, 'encap', 'dst'] });
});

test('100,000 routes over several tables, listed by name, equal ip -j -d route show table all', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const { ns, names } = setUp(t);
  const lines = [];
  for (let i = 0; i < 100000; i++) {
    const net = `10.${100 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}/32`;
    const table = 1000 + (i % 4);
    switch (i % 10) {
      case 0: lines.push(`route add blackhole ${net} table ${table}`); break;
      case 1: lines.push(`route add unreachable ${net} table ${table}`); break;
      case 2: lines.push(`route add ${net} table ${table} nexthop via 10.1.0.2 dev v0 weight 2 nexthop via 10.2.0.2 dev v1`); break;
      case 3: lines.push(`route add ${net} via 10.2.0.2 dev v1 table ${table} mtu 1300 advmss 1260`); break;
      default: lines.push(`route add ${net} via 10.1.0.2 dev v0 table ${table} metric ${i % 5} proto static`); break;
    }
  }
  const file = joinPath(os.tmpdir(), `talvorin-routes-${process.pid}.batch`);
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  t.after(() => fs.rmSync(file, { force: true }));
  ip('-n', ns, '-batch', file);
  const rt = open({ netns: ns });
  t.after(() => rt.close());
  const ours = (await rt.routes.list().toArray()).map((r) => asIp(r, names));
  const theirs = ipJson(ns, '-d', 'route', 'show', 'table', 'all').map(withoutIpOnly);
  assert.ok(theirs.length > 100000, `${theirs.length} routes`);
  assert.deepEqual(sorted(ours), sorted(theirs));
});

test('IPv6 destinations are written as ip writes them, IPv4-compatible ones with a dotted tail', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = netns(t);
  const dsts = ['::1.2.3.4', '::2:3', '::a:0', '::1:0:0', '::ffff:1.2.3.4', '::ffff:0:1.2.3.4', '64:ff9b::1.2.3.4',
    '1:0:0:2::', '0:0:1::', '2001:db8:0:0:1:0:0:1', '::'];
  for (const dst of dsts) ip('-n', ns, '-6', 'route', 'add', `${dst}/128`, 'dev', 'lo', 'table', '9');
  const rt = open({ netns: ns });
  t.after(() => rt.close());
  const listed = (await rt.routes.list({ table: 9 }).toArray()).map((r) => r.dst ?? '::').sort();
  assert.deepEqual(listed, ipJson(ns, '-6', 'route', 'show', 'table', '9').map((r) => r.dst.replace(/\/128$/, '')).sort());
});
