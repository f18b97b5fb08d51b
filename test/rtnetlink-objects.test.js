'use strict';
// The neighbour, rule, nexthop and netns id tables: objects made with `ip`
// and objects encoded by the tables, dumped and decoded, equal what
// `ip -j -d` reports, field by field; and what this kernel does not make
// goes through the codec both ways.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needsRoot, sleep } = require('./helpers');
const fs = require('node:fs');
const { netns } = require('./protocol-helpers');
const {
  ip, family, client, dump, create, roundTrip, ipJson, linkNames, given, sorted,
} = require('./rtnetlink-helpers');

const neighbours = family('neighbour');
const rules = family('rule');
const nexthops = family('nexthop');
const nsids = family('nsid');
const RTM = {
  NEWNEIGH: 28, GETNEIGH: 30, NEWRULE: 32, GETRULE: 34, NEWNSID: 88, GETNSID: 90, NEWNEXTHOP: 104, GETNEXTHOP: 106,
};

// iproute2's names where they differ from ours.
const SCOPE = { universe: 'global' };
const NTF = {
  router: 'router', proxy: 'proxy', extLearned: 'extern_learn', offloaded: 'offload', sticky: 'sticky',
};
const IPPROTO = { 1: 'icmp', 6: 'tcp', 17: 'udp' };
// Actions ip names by a key of their own, or not at all.
const ACTION_KEYS = { toTbl: undefined, goto: undefined, nop: 'nop' };
const hex = (n) => `0x${n.toString(16)}`;
// iproute2 before 6.12 reads a nexthop group member's weight from its low byte only.
const [major, minor] = ip('-V').match(/iproute2-(\d+)\.(\d+)/).slice(1).map(Number);
const IP_WEIGHT_HIGH = major > 6 || (major === 6 && minor >= 12);
const full = (fam) => (fam === 'inet6' ? 128 : 32);

function setUp(t) {
  const ns = netns(t);
  const run = (line) => ip('-n', ns, ...line.split(' '));
  [
    'link add v0 type veth peer name v1', 'link set v0 up', 'link set v1 up',
    'addr add 10.1.0.1/24 dev v0', 'addr add 10.2.0.1/24 dev v1', 'addr add 2001:db8:1::1/64 dev v0 nodad',
  ].forEach(run);
  const names = linkNames(ns);
  const index = (name) => [...names].find(([, n]) => n === name)[0];
  return { ns, run, names, v0: index('v0'), v1: index('v1') };
}

function neighbourAsIp(n, names) {
  const o = { dst: n.dst, dev: names.get(n.ifindex) };
  if (n.lladdr !== undefined) o.lladdr = n.lladdr;
  for (const f of n.flags) if (NTF[f]) o[NTF[f]] = null;
  // A proxy entry has no state.
  if (!n.flags.includes('proxy')) o.state = n.state.length ? n.state.map((s) => s.toUpperCase()) : ['NONE'];
  if (n.protocol !== undefined) o.protocol = n.protocol;
  return o;
}

function ruleAsIp(r) {
  const o = { priority: r.priority ?? 0 };
  if (r.flags.includes('invert')) o.not = null;
  o.src = r.src ?? 'all';
  if (r.src !== undefined && r.srcLen !== full(r.family)) o.srclen = r.srcLen;
  if (r.dst !== undefined) {
    o.dst = r.dst;
    if (r.dstLen !== full(r.family)) o.dstlen = r.dstLen;
  }
  if (r.tos !== 0) o.tos = hex(r.tos);
  if (r.fwmark !== undefined) o.fwmark = hex(r.fwmark);
  if (r.fwmask !== undefined && r.fwmask !== 0xffffffff) o.fwmask = hex(r.fwmask);
  if (r.iifname !== undefined) o.iif = r.iifname;
  if (r.oifname !== undefined) o.oif = r.oifname;
  if (r.uidRange !== undefined) Object.assign(o, { uid_start: r.uidRange.start, uid_end: r.uidRange.end });
  if (r.ipProto !== undefined) o.ipproto = IPPROTO[r.ipProto];
  for (const [name, range] of [['sport', r.sportRange], ['dport', r.dportRange]]) {
    if (range === undefined) continue;
    if (range.start === range.end) o[name] = range.start;
    else Object.assign(o, { [`${name}_start`]: range.start, [`${name}_end`]: range.end });
  }
  if (r.action === 'toTbl') o.table = String(r.table);
  if (r.suppressPrefixlen !== undefined && r.suppressPrefixlen !== -1) o.suppress_prefixlen = r.suppressPrefixlen;
  if (r.action === 'goto') o.goto = r.goto;
  if (!(r.action in ACTION_KEYS)) o.action = r.action;
  else if (ACTION_KEYS[r.action]) o[ACTION_KEYS[r.action]] = null;
  o.protocol = r.protocol;
  return o;
}

function nexthopAsIp(h, names) {
  const o = { id: h.id };
  if (h.group !== undefined) {
    o.group = h.group.map((g) => {
      const weight = (IP_WEIGHT_HIGH ? g.weightHigh * 256 : 0) + g.weight + 1;
      return weight === 1 ? { id: g.id } : { id: g.id, weight };
    });
  }
  // ip names the group type unless it is the default, mpath.
  if (h.groupType !== undefined && h.groupType !== 'mpath') o.type = h.groupType;
  if (h.resGroup !== undefined) {
    // clock_t: hundredths of a second, which ip shows in seconds.
    const { buckets, idleTimer, unbalancedTimer, unbalancedTime } = h.resGroup;
    o.resilient_args = {
      buckets, idle_timer: idleTimer / 100, unbalanced_timer: unbalancedTimer / 100, unbalanced_time: unbalancedTime / 100,
    };
  }
  if (h.encapType === 'ip') {
    Object.assign(o, {
      encap: 'ip', id: h.encap.id, src: h.encap.src, dst: h.encap.dst, ttl: h.encap.ttl, tos: h.encap.tos,
    });
  }
  if (h.gateway !== undefined) o.gateway = h.gateway;
  if (h.oif !== undefined) o.dev = names.get(h.oif);
  o.scope = SCOPE[h.scope] ?? h.scope;
  if (h.blackhole) o.blackhole = null;
  if (h.fdb) o.fdb = null;
  o.protocol = h.protocol;
  o.flags = h.flags;
  return o;
}

test('neighbours made by ip and by encoding, dumped and decoded, equal ip -j -d neigh show', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const { ns, run, names, v0 } = setUp(t);
  [
    'neigh add 10.1.0.5 lladdr 02:00:00:00:00:05 dev v0 nud permanent',
    'neigh add 10.1.0.6 lladdr 02:00:00:00:00:06 dev v0 nud stale',
    'neigh add 10.1.0.7 lladdr 02:00:00:00:00:07 dev v0 nud noarp',
    'neigh add 10.2.0.8 lladdr 02:00:00:00:00:08 dev v1 nud reachable protocol static',
    '-6 neigh add 2001:db8:1::9 lladdr 02:00:00:00:00:09 dev v0 router nud permanent',
    'neigh add proxy 10.1.0.99 dev v0',
  ].forEach(run);
  const c = client(t, ns);
  const made = [
    { family: 'inet', ifindex: v0, state: ['permanent'], dst: '10.1.0.50', lladdr: '02:00:00:00:00:50' },
    { family: 'inet', ifindex: v0, state: ['stale'], dst: '10.1.0.51', lladdr: '0a:0b:0c:0d:0e:0f', protocol: 'zebra' },
    { family: 'inet6', ifindex: v0, state: ['permanent'], flags: ['router'], dst: '2001:db8:1::50', lladdr: '02:00:00:00:00:51' },
    { family: 'inet', ifindex: v0, flags: ['proxy'], dst: '10.1.0.98' },
  ];
  for (const n of made) await create(c, neighbours, RTM.NEWNEIGH, n);

  const all = await dump(c, neighbours, RTM.GETNEIGH);
  const proxies = await dump(c, neighbours, RTM.GETNEIGH, { family: 'unspec', flags: ['proxy'] });
  for (const n of made) {
    const found = (n.flags?.includes('proxy') ? proxies : all).find((d) => d.dst === n.dst);
    assert.deepEqual(given(found, n), n);
  }
  // The kernel adds a new link's IPv6 multicast neighbours by itself, a
  // little after it comes up: one may appear between the two listings.
  for (let attempt = 1, ours = [...all, ...proxies]; ; attempt++) {
    const theirs = [...ipJson(ns, '-d', 'neigh', 'show', 'nud', 'all'), ...ipJson(ns, '-d', 'neigh', 'show', 'proxy')];
    try {
      assert.ok(theirs.length >= 10, `${theirs.length} neighbours`);
      assert.deepEqual(sorted(ours.map((n) => neighbourAsIp(n, names))), sorted(theirs));
      break;
    } catch (err) {
      if (attempt === 5) throw err;
      await sleep(200);
      ours = [...await dump(c, neighbours, RTM.GETNEIGH),
        ...await dump(c, neighbours, RTM.GETNEIGH, { family: 'unspec', flags: ['proxy'] })];
    }
  }
});

test('rules made by ip and by encoding, dumped and decoded, equal ip -j -d rule show', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const { ns, run } = setUp(t);
  [
    'rule add fwmark 0x10/0xff table 100 priority 100',
    'rule add fwmark 7 table 101 priority 101',
    'rule add uidrange 1000-2000 table 200 priority 200',
    'rule add ipproto tcp sport 1000-2000 dport 80 table 100 priority 300',
    'rule add priority 400 goto 500',
    'rule add priority 500 from 192.0.2.0/24 to 198.51.100.7 tos 0x10 iif v0 oif v1 prohibit',
    'rule add not priority 600 from 192.0.3.0/24 unreachable',
    'rule add priority 650 nop',
    '-6 rule add priority 700 from 2001:db8::/32 table 100 protocol static suppress_prefixlength 8',
    '-6 rule add priority 710 to 2001:db8:9::1 ipproto udp dport 53 blackhole',
  ].forEach(run);
  const c = client(t, ns);
  const base = { family: 'inet', action: 'toTbl', table: 1000, protocol: 'static' };
  const made = [
    { ...base, priority: 1000, fwmark: 5, fwmask: 0xff, uidRange: { start: 5, end: 6 } },
    { ...base, priority: 1001, ipProto: 17, sportRange: { start: 10, end: 20 }, dportRange: { start: 53, end: 53 } },
    { ...base, priority: 1002, action: 'goto', table: 'unspec', goto: 1003, iifname: 'v0' },
    { ...base, priority: 1003, action: 'blackhole', table: 'unspec', flags: ['invert'], srcLen: 16, src: '10.9.0.0' },
    { ...base, family: 'inet6', priority: 1004, dstLen: 64, dst: '2001:db8:2::', table: 'main', suppressPrefixlen: 0, oifname: 'v1' },
  ];
  for (const r of made) await create(c, rules, RTM.NEWRULE, r);

  const all = await dump(c, rules, RTM.GETRULE);
  for (const r of made) assert.deepEqual(given(all.find((d) => d.priority === r.priority), r), r);
  const theirs = [...ipJson(ns, '-d', 'rule', 'show'), ...ipJson(ns, '-d', '-6', 'rule', 'show')];
  assert.equal(theirs.length, all.length);
  assert.deepEqual(sorted(all.map(ruleAsIp)), sorted(theirs));
});

test('nexthop objects and groups made by ip and by encoding, dumped and decoded, equal ip -j -d nexthop show', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const { ns, run, names, v0, v1 } = setUp(t);
  [
    'nexthop add id 1 via 10.1.0.2 dev v0',
    'nexthop add id 2 via 10.9.0.2 dev v1 onlink',
    'nexthop add id 3 blackhole',
    'nexthop add id 4 via 2001:db8:1::2 dev v0 proto static',
    'nexthop add id 5 dev v0',
    'nexthop add id 6 encap ip id 9 dst 192.0.2.8 ttl 4 via 10.1.0.3 dev v0',
    'nexthop add id 10 group 1,3/2',
    'nexthop add id 11 group 1/2 type resilient buckets 8 idle_timer 60 unbalanced_timer 30',
  ].forEach(run);
  const c = client(t, ns);
  const made = [
    { family: 'inet', id: 20, oif: v0, gateway: '10.1.0.4', protocol: 'zebra' },
    { family: 'inet6', id: 21, oif: v0, gateway: '2001:db8:1::4' },
    { family: 'inet', id: 22, oif: v1, gateway: '10.9.0.4', flags: ['onlink'] },
    { family: 'inet', id: 23, oif: v0, encapType: 'ip', encap: { id: 2 ** 33, dst: '192.0.2.9', ttl: 2, tos: 4 } },
    { family: 'inet', id: 24, blackhole: true },
    { family: 'unspec', id: 30, group: [{ id: 20, weight: 43, weightHigh: 1 }, { id: 22, weight: 0, weightHigh: 0 }] },
    {
      family: 'unspec', id: 31, groupType: 'resilient', group: [{ id: 20, weight: 1, weightHigh: 0 }, { id: 22, weight: 0, weightHigh: 0 }],
      resGroup: { buckets: 16, idleTimer: 1000, unbalancedTimer: 500 },
    },
  ];
  for (const h of made) await create(c, nexthops, RTM.NEWNEXTHOP, h);

  const all = await dump(c, nexthops, RTM.GETNEXTHOP);
  for (const h of made) assert.deepEqual(given(all.find((d) => d.id === h.id), h), h);
  const theirs = ipJson(ns, '-d', 'nexthop', 'show');
  assert.equal(theirs.length, 15);
  assert.deepEqual(sorted(all.map((h) => nexthopAsIp(h, names))), sorted(theirs));
});

test('netns ids set by ip and by encoding, dumped and asked for by descriptor, equal ip -j netns list-id', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const { ns } = setUp(t);
  const others = [netns(t), netns(t), netns(t)];
  ip('-n', ns, 'netns', 'set', others[0], '7');
  ip('-n', ns, 'netns', 'set', others[1], '1000');
  const c = client(t, ns);
  const fd = fs.openSync(`/run/netns/${others[2]}`, 'r');
  t.after(() => fs.closeSync(fd));
  await create(c, nsids, RTM.NEWNSID, { family: 'unspec', nsid: 42, fd });

  const all = await dump(c, nsids, RTM.GETNSID);
  const theirs = ipJson(ns, 'netns', 'list-id');
  assert.deepEqual(sorted(all.map((n) => ({ nsid: n.nsid }))), sorted(theirs.map((n) => ({ nsid: n.nsid }))));
  assert.deepEqual(theirs.find((n) => n.name === others[2]).nsid, 42);
  // One namespace asked for by its descriptor, and one without an id.
  const [reply] = await c.request({ type: RTM.GETNSID, ...nsids.encode(RTM.GETNSID, { family: 'unspec', fd }) });
  assert.equal(nsids.decode(reply).nsid, 42);
  const none = fs.openSync('/proc/self/ns/net', 'r');
  t.after(() => fs.closeSync(none));
  const [unset] = await c.request({ type: RTM.GETNSID, ...nsids.encode(RTM.GETNSID, { family: 'unspec', fd: none }) });
  assert.equal(nsids.decode(unset).nsid, -1);
});

test('what this kernel does not make goes through the codec both ways', () => {
  const cases = [
    [neighbours, RTM.NEWNEIGH, {
      family: 'bridge', ifindex: 4, state: ['noarp', 'permanent'], flags: ['self', 'master', 'extLearned', 'sticky'],
      type: 'unspec', lladdr: '02:00:00:00:00:01', dst: '192.0.2.1', vlan: 100, port: 4789, vni: 5000, master: 3,
      linkNetnsid: -1, srcVni: 7, nhId: 9, fdbExtAttrs: { activityNotify: ['notify', 'notifyInactive'], dontRefresh: true },
      flagsExt: ['managed', 'locked', 'extValidated'], ndmStateMask: ['reachable'], ndmFlagsMask: ['offloaded'],
      cacheinfo: { confirmed: 1, used: 2, updated: 3, refcnt: 4 }, probes: 3,
    }],
    [rules, RTM.NEWRULE, {
      family: 'inet6', action: 'unreachable', flags: ['iifDetached', 'oifDetached', 'findSaddr'], tunId: 2n ** 64n - 1n,
      l3mdev: 1, dscp: 46, dscpMask: 0x3f, flowlabel: 0xfffff, flowlabelMask: 0xff00, sportMask: 0xff00, dportMask: 0xf,
      suppressIfgroup: -1, flow: 9, 99: Buffer.from([1]),
    }],
    [nexthops, RTM.NEWNEXTHOP, {
      family: 'inet', flags: ['dead', 'offload', 'linkdown', 'trap'], id: 1, fdb: true, groups: true, master: 4,
      opFlags: ['dumpStats', 'dumpHwStats', 'respGrpResvd0'], hwStatsEnable: 1, hwStatsUsed: 0,
      groupStats: { entry: [{ id: 2, packets: 2 ** 40, packetsHw: 5 }, { id: 3, packets: 0, packetsHw: 0 }] },
      resBucket: { index: 7, idleTime: 2 ** 35, nhId: 2 }, resGroup: { buckets: 128, unbalancedTime: 12 },
      encapType: 'mpls', encap: { dst: [100, 200], ttl: 9 },
    }],
    [nsids, RTM.NEWNSID, { family: 'unspec', nsid: -1, pid: 1, targetNsid: 3, currentNsid: 4 }],
  ];
  for (const [fam, type, object] of cases) {
    assert.deepEqual(given(roundTrip(fam, type, object), object), object, fam.name);
  }
  // A group member's weight, less one, over two bytes.
  const [member] = roundTrip(nexthops, RTM.NEWNEXTHOP, { group: [{ id: 1, weight: 0xff, weightHigh: 0xff }] }).group;
  assert.equal(member.weightHigh * 256 + member.weight + 1, 65536);
});
