'use strict';
// Links as plain objects through the link table: a dump decoded with it
// equals what `ip -j -d link show` reports field by field, links made from
// objects are what ip then shows, the kinds this kernel lacks survive an
// encode and a decode, and what the table does not know is kept by number.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needsRoot, sleep } = require('./helpers');
const { ip, netns, protocol } = require('./protocol-helpers');
const { compile, camel } = require('../schema');

const link = compile(require('../families/rtnetlink/link'));
const { Client, constants: C, encodeMessage, parse } = protocol;
const RTM_NEWLINK = 16;
const RTM_GETLINK = 18;
const RTM_SETLINK = 19;

const client = (ns) => new Client(C.NETLINK_ROUTE, { netns: `/run/netns/${ns}` });

async function dumpLinks(ns, request = {}) {
  const route = client(ns);
  try {
    const links = [];
    for await (const message of route.dump({ type: RTM_GETLINK, ...link.encode(RTM_GETLINK, request) })) {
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
    assert.deepEqual(got, expected, `${where}.${key}`);
  }
}

function compareLink(ipLink, ours, names, byIndex) {
  const { linkinfo, ...rest } = ipLink;
  compareFields(LINK_FIELDS, { ...rest, flags: [...rest.flags].sort() }, ours, ours.ifname, names, byIndex);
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

// The kernel applies carrier changes of new links later, from its link
// watch: a link may change between our listing and ip's. A mismatch that
// is ours stays when both are listed again.
async function assertSameAsIp(ns) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await compareWithIp(ns);
    } catch (err) {
      if (attempt === 5) throw err;
      await sleep(200);
    }
  }
}

async function compareWithIp(ns) {
  const ours = await dumpLinks(ns);
  const listed = ipLinks(ns, '-s', '-s');
  const names = new Map(ours.map((l) => [l.index, l.ifname]));
  const byIndex = new Map(ours.map((l) => [l.index, l]));
  assert.deepEqual(ours.map((l) => l.ifname), listed.map((l) => l.ifname));
  for (const [i, ipLink] of listed.entries()) {
    compareLink(ipLink, ours[i], names, byIndex);
  }
  return ours;
}

test('a link dump equals ip -j -d -s link show for every kind this kernel has', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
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
  // An AF_BRIDGE dump lists the bridge's ports with their port attributes
  // in IFLA_PROTINFO, as IFLA_INFO_SLAVE_DATA has them.
  const ports = await dumpLinks(ns, { family: 'bridge' });
  assert.deepEqual(ports.map((l) => l.ifname), ['va']);
  assert.deepEqual(ports[0].protinfo, va.linkinfo.slaveData);
});

test('links made from objects are what ip shows', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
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
  // IFLA_AF_SPEC: a nest per address family. IPv4's configuration goes in
  // as a nest by IPV4_DEVCONF_* number, here only FORWARDING (1) and
  // ARP_ANNOUNCE (18).
  const conf = [1];
  conf[17] = 2;
  await send(ns, RTM_SETLINK, {
    index: made.get('right').index, afSpec: { inet: { conf }, inet6: { addrGenMode: 'none' } },
  });

  const listed = new Map(ipLinks(ns).map((l) => [l.ifname, l]));
  assert.equal(listed.get('left').mtu, 1400);
  assert.equal(listed.get('left').address, '02:00:00:00:00:01');
  assert.equal(listed.get('left').master, 'br1');
  assert.ok(listed.get('left').flags.includes('UP'));
  assert.equal(listed.get('right').link, 'left');
  assert.equal(listed.get('right').address, '02:00:00:00:00:02');
  assert.equal(listed.get('right').txqlen, 50);
  assert.equal(listed.get('right').inet6_addr_gen_mode, 'none');
  const sysctl = (name) => ip('netns', 'exec', ns, 'sysctl', '-n', `net.ipv4.conf.right.${name}`).trim();
  assert.deepEqual([sysctl('forwarding'), sysctl('arp_announce'), sysctl('arp_ignore')], ['1', '2', '0']);
  const reported = (await dumpLinks(ns)).find((l) => l.ifname === 'right').afSpec.inet.conf;
  assert.deepEqual([reported[0], reported[17], reported[18]], [1, 2, 0]);
  const pick = (object, keys) => Object.fromEntries(keys.map((k) => [k, object[k]]));
  const br = listed.get('br1').linkinfo.info_data;
  assert.deepEqual(pick(br, ['forward_delay', 'hello_time', 'priority', 'group_fwd_mask', 'ageing_time']),
    { forward_delay: 500, hello_time: 300, priority: 8192, group_fwd_mask: '0x8', ageing_time: 12300 });
  const vx = listed.get('vx1').linkinfo.info_data;
  assert.deepEqual(pick(vx, ['id', 'port', 'group', 'link', 'ttl', 'port_range']),
    { id: 4242, port: 8472, group: '239.2.2.2', link: 'right', ttl: 5, port_range: { low: 3000, high: 4000 } });
  await assertSameAsIp(ns);
});

test('a refusal is located by name through the veth peer\'s ifinfomsg and through IFLA_AF_SPEC', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  const cases = [
    [RTM_NEWLINK, { ifname: 'v0', linkinfo: { kind: 'veth', data: { peer: { ifname: 'x'.repeat(20) } } } },
      { path: [18, 2, 1, 3], names: ['linkinfo', 'data', 'peer', 'ifname'] }],
    // A token shorter than an IPv6 address, in the nest the family selects.
    [RTM_SETLINK, { index: 1, afSpec: { inet6: { token: Buffer.alloc(4) } } },
      { path: [26, 10, 7], names: ['afSpec', 'inet6', 'token'] }],
  ];
  for (const [type, object, where] of cases) {
    const err = await send(ns, type, object, C.NLM_F_CREATE | C.NLM_F_EXCL).then(() => undefined, (e) => e);
    assert.equal(err?.ack?.message, 'Attribute failed policy validation');
    assert.deepEqual(link.locate(reparse(type, object), err.ack.offset), where);
  }
});

// A request's ifinfomsg as it decodes when the object leaves it alone.
const blank = { family: 'unspec', type: 'netrom', index: 0, flags: [], change: [] };
const roundTrip = (object) => link.decode(reparse(RTM_NEWLINK, object));

test('the kinds this kernel lacks come back from an encode and a decode as they went in', () => {
  const linkinfos = [
    {
      kind: 'vlan',
      data: {
        id: 100,
        protocol: '8021ad',
        flags: { flags: ['reorderHdr', 'gvrp'], mask: ['reorderHdr', 'gvrp', 'mvrp'] },
        egressQos: { mapping: [{ from: 1, to: 5 }, { from: 2, to: 6 }] },
        ingressQos: { mapping: [{ from: 3, to: 4 }] },
      },
    },
    {
      kind: 'bond',
      data: {
        mode: '8023ad', miimon: 100, updelay: 200, xmitHashPolicy: 'layer34', arpIpTarget: ['192.0.2.1', '192.0.2.2'],
        nsIp6Target: ['2001:db8::1'], adActorSystem: '02:00:00:00:00:aa', minLinks: 2, adLacpActive: 1,
        adInfo: { aggregator: 1, numPorts: 2, actorKey: 9, partnerKey: 10, partnerMac: '02:00:00:00:00:bb' },
      },
    },
    { kind: 'vrf', data: { table: 1001 } },
    { kind: 'dummy' },
    { kind: 'wireguard' },
    { kind: 'ipvlan', data: { mode: 'l3s', flags: ['private'] } },
    {
      kind: 'geneve',
      data: {
        id: 5000, remote: '198.51.100.7', port: 6081, ttl: 64, df: 'inherit', label: 0x12345,
        collectMetadata: true, portRange: { low: 4000, high: 5000 },
      },
    },
    { kind: 'geneve', data: { id: 1, remote6: '2001:db8::7', udpZeroCsum6Tx: 1 } },
    {
      kind: 'gre',
      data: {
        local: '192.0.2.1', remote: '192.0.2.2', ikey: 7, okey: 0xfffffffe, iflags: ['key'], oflags: ['key', 'csum'],
        ttl: 64, pmtudisc: 1, encapType: 'fou', encapDport: 5555, encapFlags: ['csum'], fwmark: 3,
      },
    },
    { kind: 'gretap', data: { remote: '192.0.2.9', collectMetadata: true, ignoreDf: 1 } },
    { kind: 'ip6gretap', data: { local: '2001:db8::1', remote: '2001:db8::2', flowinfo: 0x12345, encapLimit: 4 } },
    {
      kind: 'netkit',
      data: {
        peerInfo: { ...blank, ifname: 'nk1', flags: ['up'], change: ['up'] },
        primary: 1, policy: 'pass', peerPolicy: 'next', mode: 'l3', scrub: 'default', peerScrub: 'none', headroom: 32, tailroom: 16,
      },
    },
    { kind: 'veth', slaveKind: 'bond', slaveData: { state: 'backup', miiStatus: 'up', queueId: 2, prio: -5 } },
    { kind: 'veth', slaveKind: 'vrf', slaveData: { table: 1001 } },
    { kind: 'veth', slaveKind: 'bridge', slaveData: { state: 'forwarding', cost: 100, learning: 0, backupPort: 4, flush: true } },
  ];
  for (const linkinfo of linkinfos) {
    const object = { ...blank, ifname: 'x0', linkinfo };
    assert.deepEqual(roundTrip(object), object, JSON.stringify(linkinfo));
  }
});

test('IFLA_AF_SPEC is a nest per address family, and the bridge attributes in AF_BRIDGE messages', () => {
  const cases = [
    { afSpec: { inet6: { addrGenMode: 'random', token: '::1:2:3:4' } } },
    {
      family: 'bridge',
      afSpec: {
        flags: ['self'],
        mode: 'vepa',
        vlanInfo: [{ flags: ['pvid', 'untagged'], vid: 10 }, { flags: [], vid: 20 }],
        vlanTunnelInfo: [{ id: 5000, vid: 20, flags: ['rangeBegin'] }],
      },
    },
  ];
  for (const object of cases) assert.deepEqual(roundTrip(object), { ...blank, ...object });
});

test('what the table does not know is kept by number and goes back out as it came', () => {
  const cases = [
    // A newer kernel's attribute, at the top and inside a kind's data.
    { ifname: 'x0', 999: Buffer.from('abcd') },
    { ifname: 'x0', linkinfo: { kind: 'vxlan', data: { id: 1, 200: Buffer.from([1, 2, 3, 4]) } } },
    // A kind without a format: its data stays bytes.
    { ifname: 'x0', linkinfo: { kind: 'newkind', data: Buffer.from([8, 0, 1, 0, 1, 2, 3, 4]) } },
    // Values outside the enums and flag sets.
    { ifname: 'x0', operstate: 42, linkinfo: { kind: 'macvlan', data: { mode: 64 } } },
    { ifname: 'x0', flags: ['up', 2 ** 20], change: [2 ** 31] },
    { ifname: 'x0', type: 0x1234, family: 99 },
  ];
  for (const object of cases) {
    assert.deepEqual(roundTrip(object), { ...blank, ...object });
  }
});

test('padding attributes are not kept', () => {
  // IFLA_PAD aligns the 64-bit attributes that follow it where the
  // architecture needs it.
  const decoded = roundTrip({ ifname: 'x0', 42: Buffer.alloc(4), stats64: { rxBytes: 1 } });
  assert.equal(decoded[42], undefined);
  assert.equal(decoded.stats64.rxBytes, 1);
});

test('values written after the encoder outgrows its first buffer are kept', () => {
  const object = { ...blank, ifalias: 'a'.repeat(110), mtu: 9000, txqlen: 7, minMtu: 68, group: 5 };
  assert.deepEqual(roundTrip(object), object);
});

test('bad input names its key path, down through the kind data and the peer', () => {
  const cases = [
    [{ linkinfo: { kind: 'veth', data: { peer: { ifname: 7 } } } }, TypeError, /^linkinfo\.data\.peer\.ifname: /],
    [{ linkinfo: { kind: 'veth', data: { peer: { flags: ['upp'] } } } }, RangeError, /^linkinfo\.data\.peer\.flags: 'upp'/],
    [{ linkinfo: { kind: 'vxlan', data: { group: '2001:db8::1' } } }, TypeError, /^linkinfo\.data\.group: /],
    [{ linkinfo: { kind: 'macvlan', data: { mode: 'bridged' } } }, RangeError, /^linkinfo\.data\.mode: /],
    [{ linkinfo: { kind: 'bridge', data: { priority: 70000 } } }, RangeError, /^linkinfo\.data\.priority: /],
    [{ linkinfo: { slaveKind: 'bridge', slaveData: { cost: -1 } } }, RangeError, /^linkinfo\.slaveData\.cost: /],
    [{ linkinfo: { kind: 'newkind', data: { id: 1 } } }, TypeError, /^linkinfo\.data: has no format for kind 'newkind'/],
    [{ afSpec: { inet: { conf: [1, 2 ** 32] } } }, RangeError, /^afSpec\.inet\.conf\.1: /],
    [{ propList: { altIfname: 'one' } }, TypeError, /^propList\.altIfname: repeats/],
  ];
  for (const [object, Kind, message] of cases) {
    assert.throws(() => link.encode(RTM_NEWLINK, object), (err) => err instanceof Kind && message.test(err.message),
      JSON.stringify(object));
  }
});

test('a link made with ip is notified on the link group and decodes as the dump shows it', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  const group = require('../families/rtnetlink/link')['mcast-groups'].list.find((g) => g.name === 'link').value;
  const route = new Client(C.NETLINK_ROUTE, { netns: `/run/netns/${ns}`, groups: [group] });
  t.after(() => route.close());
  const events = route.notifications();
  ip('-n', ns, 'link', 'add', 'ifb7', 'type', 'ifb');
  let notified;
  for await (const message of events) {
    notified = link.decode(message);
    if (message.type === RTM_NEWLINK && notified.ifname === 'ifb7') break;
  }
  const [listed] = (await dumpLinks(ns)).filter((l) => l.ifname === 'ifb7');
  assert.deepEqual([notified.index, notified.linkinfo, notified.address], [listed.index, { kind: 'ifb' }, listed.address]);
});
