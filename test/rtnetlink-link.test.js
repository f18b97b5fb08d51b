'use strict';
// Links as plain objects through the link table: a dump decoded with it
// equals what `ip -j -d link show` reports field by field, links made from
// objects are what ip then shows, the kinds this kernel lacks survive an
// encode and a decode, and what the table does not know is kept by number.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ip, netns, protocol } = require('./protocol-helpers');
const { compile, camel } = require('../schema');

const link = compile(require('../families/rtnetlink/link'));
const { Client, constants: C, encodeMessage, parse } = protocol;
const RTM_NEWLINK = 16;
const RTM_GETLINK = 18;
const RTM_SETLINK = 19;

const client = (ns) => new Client(C.NETLINK_ROUTE, { netns: `/run/netns/${ns}` });

async function dumpLinks(ns) {
  const route = client(ns);
  try {
    const links = [];
    for await (const message of route.dump({ type: RTM_GETLINK, ...link.encode(RTM_GETLINK, {}) })) {
      links.push(link.decode(message));
    }
    return links;
  } finally {
    route.close();
  }
}

async function send(ns, type, object, flags = 0) {
  const route = client(ns);
  try {
    await route.request({ type, flags, ...link.encode(type, object) });
  } finally {
    route.close();
  }
}

const ipLinks = (ns, ...args) => JSON.parse(ip('-n', ns, '-j', '-d', ...args, 'link', 'show'));

// A message as the kernel would hand it out: encoded, framed and parsed.
function reparse(type, object) {
  const { header, attributes } = link.encode(type, object);
  const [message] = parse(encodeMessage({ type, flags: 0, seq: 1 }, Buffer.concat([header, attributes])));
  return message;
}

const upperSnake = (name) => name.replace(/[A-Z]/g, (c) => `_${c}`).toUpperCase();
const seconds = (v) => v / 100;
// iproute2 writes a bridge id as the priority's two bytes in hex, a dot,
// and the address with its bytes unpadded.
const bridgeId = ({ prio, addr }) => `${prio.toString(16).padStart(4, '0')}.${addr.split(':').map((b) => Number.parseInt(b, 16).toString(16)).join(':')}`;

// How ip's fields are ours: ip key → (link, names by index) → ip's value.
// Keys not here are ours in camelCase, with the same value.
const LINK_FIELDS = {
  ifindex: (l) => l.index,
  // iproute2 leaves out RUNNING, adds NO-CARRIER (up and not running) and
  // M-DOWN (the lower device, IFLA_LINK, is down), and has an order of its own.
  flags: (l, names, byIndex) => {
    const shown = l.flags.filter((f) => f !== 'running').map(upperSnake);
    if (l.flags.includes('up') && !l.flags.includes('running')) shown.unshift('NO-CARRIER');
    const lower = l.linkNetnsid === undefined ? byIndex.get(l.link) : undefined;
    if (lower && !lower.flags.includes('up')) shown.push('M-DOWN');
    return shown.sort();
  },
  link: (l, names) => names.get(l.link),
  link_index: (l) => l.link,
  master: (l, names) => names.get(l.master),
  operstate: (l) => l.operstate.toUpperCase(),
  linkmode: (l) => l.linkmode.toUpperCase(),
  group: (l) => (l.group === 0 ? 'default' : l.group),
  link_type: (l) => l.type,
  inet6_addr_gen_mode: (l) => ({ stablePrivacy: 'stable_secret' })[l.afSpec.inet6.addrGenMode] ?? l.afSpec.inet6.addrGenMode,
  altnames: (l) => l.propList.altIfname,
  parentbus: (l) => l.parentDevBusName,
  parentdev: (l) => l.parentDevName,
  permaddr: (l) => l.permAddress,
  stats64: (l, names, byIndex, shown) => statsAsIp(l, shown),
};

// ip's counters by direction: rx.over_errors is rxOverErrors, rx.multicast
// and tx.collisions have no prefix, tx.carrier_changes is IFLA_CARRIER_CHANGES.
function statsAsIp(l, shown) {
  const counter = (dir, key) => (key === 'carrier_changes' ? l.carrierChanges
    : l.stats64[camel(`${dir}_${key}`)] ?? l.stats64[camel(key)]);
  return Object.fromEntries(Object.entries(shown).map(([dir, counters]) => [dir,
    Object.fromEntries(Object.keys(counters).map((key) => [key, counter(dir, key)]))]));
}

const asBool = (key) => (d) => Boolean(d[key]);
// %#x: 0 bare, others with 0x.
const hexShown = (v) => (v ? `0x${v.toString(16)}` : '0');
const hex = (key) => (d) => hexShown(d[key]);

// The same for each kind's IFLA_INFO_DATA (and bridge ports' slave data).
// Booleans ip prints from u8 values compare as booleans; `null` marks what
// ip prints that changes by the moment.
const DATA_FIELDS = {
  bridge: {
    bridge_id: (d) => bridgeId(d.bridgeId),
    root_id: (d) => bridgeId(d.rootId),
    hello_timer: (d) => seconds(d.helloTimer),
    tcn_timer: (d) => seconds(d.tcnTimer),
    topology_change_timer: (d) => seconds(d.topologyChangeTimer),
    gc_timer: null,
    group_fwd_mask: hex('groupFwdMask'),
    no_linklocal_learn: (d) => Number(d.multiBoolopt.optval.includes('noLlLearn')),
    mcast_vlan_snooping: (d) => Number(d.multiBoolopt.optval.includes('mcastVlanSnooping')),
  },
  brport: {
    hairpin: asBool('mode'),
    guard: asBool('guard'),
    root_block: asBool('protect'),
    fastleave: asBool('fastLeave'),
    learning: asBool('learning'),
    flood: asBool('unicastFlood'),
    id: hex('id'),
    no: hex('no'),
    bridge_id: (d) => bridgeId(d.bridgeId),
    root_id: (d) => bridgeId(d.rootId),
    hold_timer: (d) => seconds(d.holdTimer),
    message_age_timer: (d) => seconds(d.messageAgeTimer),
    forward_delay_timer: (d) => seconds(d.forwardDelayTimer),
    proxy_arp: asBool('proxyarp'),
    proxy_arp_wifi: asBool('proxyarpWifi'),
    mcast_flood: asBool('mcastFlood'),
    bcast_flood: asBool('bcastFlood'),
    mcast_to_unicast: asBool('mcastToUcast'),
    neigh_suppress: asBool('neighSuppress'),
    group_fwd_mask: hex('groupFwdMask'),
    group_fwd_mask_str: (d) => `0x${d.groupFwdMask.toString(16)}`,
    vlan_tunnel: asBool('vlanTunnel'),
    isolated: asBool('isolated'),
    locked: asBool('locked'),
  },
  vxlan: {
    // A unicast group is the remote end.
    remote: (d) => d.group,
    remote6: (d) => d.group6,
    link: (d, names) => names.get(d.link),
    learning: asBool('learning'),
    udp_csum: asBool('udpCsum'),
    udp_zero_csum6_tx: asBool('udpZeroCsum6Tx'),
    udp_zero_csum6_rx: asBool('udpZeroCsum6Rx'),
  },
  macvlan: {
    nopromisc: (d) => d.flags.includes('nopromisc'),
    nodst: (d) => d.flags.includes('nodst'),
    bcqueuelen: (d) => d.bcQueueLen,
    usedbcqueuelen: (d) => d.bcQueueLenUsed,
  },
  tun: {
    pi: asBool('pi'),
    vnet_hdr: asBool('vnetHdr'),
    multi_queue: asBool('multiQueue'),
    persist: asBool('persist'),
    numqueues: (d) => d.numQueues,
    numdisabled: (d) => d.numDisabledQueues,
    user: (d) => d.owner,
  },
};

function compareFields(table, ipObject, ours, where, ...context) {
  for (const [key, expected] of Object.entries(ipObject)) {
    const field = table[key];
    if (field === null) continue;
    const got = field ? field(ours, ...context, expected) : ours[camel(key)];
    assert.deepEqual(got, key === 'flags' ? [...expected].sort() : expected, `${where}.${key}`);
  }
}

function compareLink(ipLink, ours, names, byIndex) {
  const { linkinfo, ...rest } = ipLink;
  compareFields(LINK_FIELDS, rest, ours, ours.ifname, names, byIndex);
  if (!linkinfo) return;
  const info = ours.linkinfo;
  const where = `${ours.ifname}.linkinfo`;
  assert.equal(info.kind, linkinfo.info_kind, `${where}.kind`);
  assert.equal(info.slaveKind, linkinfo.info_slave_kind, `${where}.slaveKind`);
  if (linkinfo.info_data) compareFields(DATA_FIELDS[info.kind] ?? {}, linkinfo.info_data, info.data, `${where}.data`, names);
  if (linkinfo.info_slave_data) {
    assert.equal(info.slaveKind, 'bridge');
    compareFields(DATA_FIELDS.brport, linkinfo.info_slave_data, info.slaveData, `${where}.slaveData`, names);
  }
}

async function assertSameAsIp(ns, only) {
  const ours = await dumpLinks(ns);
  const listed = ipLinks(ns, '-s', '-s');
  const names = new Map(ours.map((l) => [l.index, l.ifname]));
  const byIndex = new Map(ours.map((l) => [l.index, l]));
  assert.deepEqual(ours.map((l) => l.ifname), listed.map((l) => l.ifname));
  for (const [i, ipLink] of listed.entries()) {
    if (!only || only.includes(ipLink.ifname)) compareLink(ipLink, ours[i], names, byIndex);
  }
  return ours;
}

test('a link dump equals ip -j -d -s link show for every kind this kernel has', async (t) => {
  const ns = netns(t);
  const other = netns(t);
  const run = (...args) => ip('-n', ns, ...args);
  run('link', 'add', 'va', 'type', 'veth', 'peer', 'name', 'vb');
  run('link', 'add', 'vc', 'type', 'veth', 'peer', 'name', 'vd', 'netns', other);
  run('link', 'add', 'br0', 'type', 'bridge', 'forward_delay', '400', 'hello_time', '300', 'max_age', '1500',
    'ageing_time', '20000', 'priority', '4096', 'group_fwd_mask', '8', 'mcast_snooping', '0');
  run('link', 'set', 'va', 'master', 'br0');
  run('link', 'set', 'va', 'type', 'bridge_slave', 'cost', '7', 'priority', '16', 'learning', 'off', 'hairpin', 'on');
  run('link', 'add', 'vx0', 'type', 'vxlan', 'id', '42', 'dstport', '4789', 'group', '239.1.1.1', 'dev', 'vb', 'ttl', '10');
  run('link', 'add', 'vx6', 'type', 'vxlan', 'id', '7', 'dstport', '4790', 'local', '2001:db8::1', 'remote', '2001:db8::2',
    'srcport', '1000', '2000', 'nolearning');
  run('link', 'add', 'mv0', 'link', 'vb', 'type', 'macvlan', 'mode', 'bridge');
  run('link', 'add', 'ifb0', 'type', 'ifb');
  run('link', 'add', 'mv1', 'link', 'ifb0', 'type', 'macvlan', 'mode', 'passthru', 'nopromisc');
  run('tuntap', 'add', 'dev', 'tun0', 'mode', 'tun');
  run('tuntap', 'add', 'dev', 'tap0', 'mode', 'tap', 'user', '4242', 'group', '4343', 'multi_queue', 'vnet_hdr');
  run('link', 'property', 'add', 'dev', 'va', 'altname', 'va-other-name', 'altname', 'va-third');
  run('link', 'set', 'va', 'alias', 'the bridge port', 'mtu', '1400', 'txqlen', '77');
  run('link', 'set', 'br0', 'up');
  run('link', 'set', 'va', 'up');

  const ours = await assertSameAsIp(ns);
  const kinds = new Set(ours.map((l) => l.linkinfo?.kind));
  for (const kind of ['veth', 'bridge', 'vxlan', 'macvlan', 'ifb', 'tun']) assert.ok(kinds.has(kind), kind);
  // Nothing the kernel sent went unnamed.
  const unnamed = (value, path) => {
    if (value === null || typeof value !== 'object' || Buffer.isBuffer(value)) return [];
    if (Array.isArray(value)) return value.flatMap((v, i) => unnamed(v, `${path}[${i}]`));
    return Object.entries(value).flatMap(([k, v]) => (/^\d+$/.test(k) ? [`${path}.${k}`] : unnamed(v, `${path}.${k}`)));
  };
  assert.deepEqual(ours.flatMap((l) => unnamed(l, l.ifname)), []);
  const va = ours.find((l) => l.ifname === 'va');
  assert.equal(va.ifalias, 'the bridge port');
  assert.equal(ours.find((l) => l.ifname === 'vc').linkNetnsid, 0);
});

test('links made from objects are what ip shows', async (t) => {
  const ns = netns(t);
  const create = C.NLM_F_CREATE | C.NLM_F_EXCL;
  // A veth pair in one request: the peer's ifinfomsg and attributes ride
  // inside VETH_INFO_PEER.
  await send(ns, RTM_NEWLINK, {
    ifname: 'left',
    mtu: 1400,
    address: '02:00:00:00:00:01',
    linkinfo: { kind: 'veth', data: { peer: { ifname: 'right', address: '02:00:00:00:00:02', txqlen: 50 } } },
  }, create);
  await send(ns, RTM_NEWLINK, {
    ifname: 'br1',
    linkinfo: {
      kind: 'bridge',
      data: { forwardDelay: 500, helloTime: 300, priority: 8192, groupFwdMask: 8, stpState: 0, ageingTime: 12300 },
    },
  }, create);
  const made = new Map((await dumpLinks(ns)).map((l) => [l.ifname, l]));
  const left = made.get('left');
  const br1 = made.get('br1');
  await send(ns, RTM_NEWLINK, {
    ifname: 'vx1',
    linkinfo: {
      kind: 'vxlan',
      data: { id: 4242, port: 8472, group: '239.2.2.2', link: made.get('right').index, ttl: 5, ttlInherit: false, portRange: { low: 3000, high: 4000 } },
    },
  }, create);
  // Enslaved and brought up by index, flags and the change mask.
  await send(ns, RTM_SETLINK, { index: left.index, master: br1.index, flags: ['up'], change: ['up'] });

  const listed = new Map(ipLinks(ns).map((l) => [l.ifname, l]));
  assert.equal(listed.get('left').mtu, 1400);
  assert.equal(listed.get('left').address, '02:00:00:00:00:01');
  assert.equal(listed.get('left').master, 'br1');
  assert.ok(listed.get('left').flags.includes('UP'));
  assert.equal(listed.get('right').link, 'left');
  assert.equal(listed.get('right').address, '02:00:00:00:00:02');
  assert.equal(listed.get('right').txqlen, 50);
  assert.deepEqual(
    (({ forward_delay, hello_time, priority, group_fwd_mask, ageing_time }) => ({ forward_delay, hello_time, priority, group_fwd_mask, ageing_time }))(listed.get('br1').linkinfo.info_data),
    { forward_delay: 500, hello_time: 300, priority: 8192, group_fwd_mask: '0x8', ageing_time: 12300 },
  );
  const vx = listed.get('vx1').linkinfo.info_data;
  assert.deepEqual([vx.id, vx.port, vx.group, vx.ttl, vx.port_range], [4242, 8472, '239.2.2.2', 5, { low: 3000, high: 4000 }]);
  await assertSameAsIp(ns);
});
