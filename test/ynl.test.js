'use strict';
// Families from YNL specs (test/fixtures/ynl, written in the kernel's
// format) and from the kernel's own policies, against what the system's
// tools say of the same namespace: ethtool, /sys/class/net, genl.

const test = require('node:test');
const { needsRoot } = require('./helpers');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { execFileSync } = require('node:child_process');
const { ip, netns, systemEnv } = require('./protocol-helpers');
const ynl = require('../ynl');
const {
  NetlinkError, MessageEncoder, parse, constants: C,
} = require('../protocol');

const SPECS = path.join(__dirname, 'fixtures', 'ynl');
const spec = (name) => path.join(SPECS, `${name}.yaml`);
const run = (ns, cmd, ...args) => execFileSync('ip', ['netns', 'exec', ns, cmd, ...args], {
  encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], env: systemEnv(),
});

async function open(t, name, options) {
  const family = await ynl.open(name, { specDirs: [SPECS], ...options });
  t.after(() => family.close());
  return family;
}

function vethNamespace(t) {
  const ns = netns(t);
  ip('-n', ns, 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1');
  ip('-n', ns, 'link', 'set', 'v0', 'up');
  return ns;
}

test('message numbers follow the kernel headers in both enum models', () => {
  const numbers = (name) => Object.fromEntries(ynl.load(spec(name)).operations.map((op) => [op.name, [op.request, op.reply]]));
  // linux/ethtool_netlink.h: ETHTOOL_MSG_*, then ETHTOOL_MSG_*_REPLY and _NTF.
  const ethtool = numbers('ethtool');
  assert.deepEqual(
    [ethtool['linkinfo-set'], ethtool['linkinfo-ntf'], ethtool['linkmodes-get'], ethtool['features-set'], ethtool['features-ntf'],
      ethtool['rings-get'], ethtool['channels-get'], ethtool['channels-ntf']],
    [[3, undefined], [undefined, 3], [4, 4], [12, 12], [undefined, 13], [15, 16], [17, 18], [undefined, 19]],
  );
  assert.deepEqual(numbers('netdev'), {
    'dev-get': [1, 1], 'dev-add-ntf': [undefined, 2], 'dev-del-ntf': [undefined, 3], 'dev-change-ntf': [undefined, 4],
  });
  assert.deepEqual(numbers('rt-addr'), { newaddr: [20, undefined], deladdr: [21, undefined], getaddr: [22, 20] });
  assert.deepEqual(numbers('nlctrl').getfamily, [3, 1]);
});

test("implicit numbers come out as the kernel's headers would give them, and read back", () => {
  const loaded = ynl.load(spec('numbering'));
  assert.deepEqual(loaded.operations.map((op) => [op.name, op.request]), [['first', 1], ['probe', 5], ['after', 6]]);
  assert.deepEqual(loaded.consts, { nameLen: 8 });
  // A family object without a socket, as nlctrl would have described it.
  const family = new ynl.YnlFamily(loaded, undefined, { id: 30, version: 1, groups: [] });
  const object = {
    kind: 2, tag: Buffer.from('abcdefgh'), port: 8080, id: 7, colour: 'violet', opts: ['safe'], label: 'x',
    inner: { id: 1, label: 'in' }, items: [{ id: 2 }, { label: 'z' }],
  };
  const built = family.build(family.operation('probe'), object);
  // cmd 5, version 1; the struct: kind, 3 bytes of pad, an 8-byte tag (by const), a big-endian port.
  assert.equal(built.header.toString('hex'), '05010000' + '02000000' + '6162636465666768' + '1f90');
  const attrs = [
    '0800' + '0100' + '07000000', // id: 1 after unspec at 0
    '0500' + '0200' + '0b000000', // colour: violet = 11 after blue's 10
    '0800' + '0700' + '08000000', // opts (7): safe is bit 3 after value-start 2
    '0600' + '0800' + '78000000', // label: 8 after opts' 7
    '1400' + '0980' + '0800010001000000' + '07000800696e0000', // inner: the subset keeps its base's numbers
    '1c00' + '0a80' + '0c000180' + '0800010002000000' + '0c000280' + '060008007a000000', // items, indexed from 1
  ];
  assert.equal(built.attributes.toString('hex'), attrs.join(''));
  const encoder = new MessageEncoder();
  encoder.message({ type: 30 }, Buffer.concat([built.header, Buffer.alloc(2), built.attributes]));
  assert.deepEqual(family.decode([...parse(Buffer.from(encoder.finish()))][0]), object);
});

test("the idioms of the kernel's own specs load as they are, and read back", () => {
  const loaded = ynl.load(spec('kernel-idioms'));
  assert.equal(loaded.version, 2);
  const family = new ynl.YnlFamily(loaded, undefined, { id: 40, version: 2, groups: [] });
  const object = {
    string: ['a', 'bc'], stat: 2n ** 60n, indir: [1, 2, 3], inputXfrm: 'inProgress', key: Buffer.from('k'),
    policy: { 3: { 5: { type: 9 } }, 4: {} },
  };
  const built = family.build(family.operation('get'), object);
  assert.equal(built.header.toString('hex'), '01020000');
  const encoder = new MessageEncoder();
  encoder.message({ type: 40 }, Buffer.concat([built.header, built.attributes]));
  assert.deepEqual(family.decode([...parse(Buffer.from(encoder.finish()))][0]), object);
});

test('the YAML parser is loaded only once a spec is read', () => {
  const script = `
    const loaded = () => Object.keys(require.cache).some((f) => f.includes('/node_modules/yaml/'));
    const ynl = require(${JSON.stringify(path.join(__dirname, '..', 'ynl'))});
    const before = loaded();
    ynl.load(${JSON.stringify(spec('netdev'))});
    console.log(JSON.stringify([before, loaded()]));`;
  assert.equal(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' }).trim(), '[false,true]');
});

test('a family is found by name in the directories given, with - and _ as one', () => {
  for (const name of ['rt-addr', 'rt_addr']) assert.equal(ynl.find(name, [SPECS]), spec('rt-addr'));
  assert.throws(() => ynl.find('rt-addr', [os.tmpdir()]), { code: 'ENOENT', message: /no spec of family rt-addr in .*\/usr\/share\/ynl\/specs/ });
  assert.throws(() => ynl.find(path.join(SPECS, 'nothing.yaml')), { code: 'ENOENT' });
});

test('a malformed spec, or one of an unknown level, is refused with its file, line and key path', async () => {
  const cases = [
    ['unknown-level', 2, 'protocol', /unknown level "genetlink-modern"/],
    ['unknown-type', 12, 'attribute-sets.0.attributes.1.type', /"u24" is not one of/],
    ['dangling-nest', 10, 'attribute-sets.0.attributes.0.nested-attributes', /no attribute set named "innr"/],
    ['struct-below-legacy', 8, 'definitions.0.members', /needs a level of genetlink-legacy or above, not genetlink/],
    ['misspelt-key', 19, 'operations.list.0.do.replies', /is not a key of do or dump/],
    ['subset-stranger', 15, 'attribute-sets.1.attributes.0.name', /ident is not an attribute of main/],
    ['bad-yaml', 7, '', /Flow sequence/],
  ];
  for (const [name, line, keyPath, what] of cases) {
    const file = path.join(SPECS, 'malformed', `${name}.yaml`);
    const check = (err) => {
      assert.equal(err.code, 'ERR_YNL_SPEC', name);
      assert.equal(err.file, file, name);
      assert.equal(err.line, line, `${name}: ${err.message}`);
      assert.equal(err.keyPath.join('.'), keyPath, name);
      assert.ok(err.message.startsWith(`${file}:${line}:`), err.message);
      assert.match(err.message, what);
      return true;
    };
    assert.throws(() => ynl.load(file), check);
    // Refused before a socket is opened or anything sent.
    await assert.rejects(ynl.open(file), check);
  }
});

test("ethtool's channels, link settings and features are what ethtool prints, through the example", { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = vethNamespace(t);
  const example = (...args) => execFileSync(process.execPath, [path.join(__dirname, '..', 'examples', 'ethtool.js'), ...args,
    '--spec-dir', SPECS, '--netns', ns], { encoding: 'utf8' });
  assert.equal(example('-l', 'v0'), run(ns, 'ethtool', '-l', 'v0'));

  const settings = run(ns, 'ethtool', 'v0').split('\n');
  const ours = example('v0').trim().split('\n');
  for (const line of ours) assert.ok(settings.includes(line), `${JSON.stringify(line)} is not in ethtool's\n${settings.join('\n')}`);

  // ethtool -k prints some features under their old group names; every one
  // printed under the kernel's name is ours too.
  const shown = run(ns, 'ethtool', '-k', 'v0').split('\n').map((l) => l.trim()).filter(Boolean);
  const mine = new Map(example('-k', 'v0').trim().split('\n').slice(1).map((l) => [l.split(':')[0], l]));
  let compared = 0;
  for (const line of shown) {
    const name = line.split(':')[0];
    if (!mine.has(name)) continue;
    assert.equal(mine.get(name), line);
    compared++;
  }
  assert.ok(compared > 20, `${compared} features compared`);

  // veth has no ring parameters: both are refused alike.
  assert.throws(() => run(ns, 'ethtool', '-g', 'v0'), (err) => /Operation not supported/.test(err.stderr + err.stdout));
  const ethtool = await open(t, 'ethtool', { netns: ns });
  await assert.rejects(ethtool.ringsGet({ header: { devName: 'v0' } }), { code: 'ENOTSUP' });
});

test('ethtool dumps, changes and notifications by their YNL names', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = vethNamespace(t);
  const ethtool = await open(t, 'ethtool', { netns: ns });
  const all = await ethtool.dump.channelsGet().toArray();
  assert.deepEqual(all.map((c) => c.header.devName).sort(), ['v0', 'v1']);
  // The client's own options hold: an aborted request or dump rejects.
  const signal = AbortSignal.abort('enough');
  await assert.rejects(ethtool.channelsGet({ header: { devName: 'v0' } }, { signal }), { name: 'AbortError', cause: 'enough' });
  await assert.rejects(ethtool.dump.channelsGet({}, { signal }).toArray(), { name: 'AbortError' });

  const events = ethtool.notifications(['monitor']);
  const next = events.next();
  await ethtool.channelsSet({ header: { devName: 'v0' }, rxCount: 2 });
  const { value } = await next;
  await events.return();
  assert.equal(value.name, 'channels-ntf');
  assert.equal(value.object.header.devName, 'v0');
  assert.equal(value.object.rxCount, 2);
  assert.match(run(ns, 'ethtool', '-l', 'v0'), /Current hardware settings:\nRX:\t\t2\n/);
});

test('an attribute missing inside a nest is named by its path', () => {
  const family = new ynl.YnlFamily(ynl.load(spec('ethtool')), undefined, { id: 20, version: 1, groups: [] });
  const op = family.operation('channels-get');
  const built = family.build(op, { header: { devIndex: 3 } });
  // As the kernel says it: the missing type, and the offset of the nest it is missing from.
  const err = new NetlinkError(22, { missingType: 2, missingNest: built.attributesAt });
  assert.equal(family.nameMissing(err, op, built, 'do'), err);
  assert.equal(err.ack.missing, 'header.devName');
  assert.match(err.message, /: EINVAL \(missing attribute header\.devName\)$/);
});

test("rt-addr's addresses are what ip -j addr shows, an IPv4 u32 in network order as netlink has it", { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = vethNamespace(t);
  ip('-n', ns, 'addr', 'add', '192.0.2.1/24', 'brd', '192.0.2.255', 'dev', 'v0');
  ip('-n', ns, 'addr', 'add', '2001:db8::1/64', 'dev', 'v0', 'nodad');
  const addrs = await open(t, 'rt-addr', { netns: ns });
  const listed = await addrs.getaddr({ ifaFamily: 0 }).toArray();
  const shown = JSON.parse(ip('-n', ns, '-j', 'addr', 'show')).flatMap((l) => l.addr_info.map((a) => ({ ...a, index: l.ifindex })));
  // The kernel dumps by family, ip by link.
  const sorted = (rows) => rows.sort((x, y) => x[0] - y[0] || String(x[1]).localeCompare(String(y[1])));
  assert.deepEqual(
    sorted(listed.map((a) => [a.ifaIndex, a.address, a.ifaPrefixlen, a.broadcast, a.label])),
    sorted(shown.map((a) => [a.index, a.local, a.prefixlen, a.broadcast, a.label])),
  );
  assert.ok(listed.some((a) => a.broadcast === '192.0.2.255'));
});

test('rt-link from its spec: links and their kind-chosen data are what ip -d -j shows', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = vethNamespace(t);
  const links = await open(t, 'rt-link', { netns: ns });
  await links.newlink({ ifname: 'br0', mtu: 1400, linkinfo: { kind: 'bridge', data: { stpState: 1, helloTime: 300 } } },
    { flags: C.NLM_F_CREATE | C.NLM_F_EXCL });
  const shown = JSON.parse(ip('-n', ns, '-j', '-d', 'link', 'show'));
  const listed = await links.dump.getlink().toArray();
  assert.deepEqual(
    listed.map((l) => [l.ifiIndex, l.ifname, l.mtu, l.address, l.linkinfo?.kind]),
    shown.map((l) => [l.ifindex, l.ifname, l.mtu, l.address, l.linkinfo?.info_kind]),
  );
  const bridge = await links.getlink({ ifname: 'br0' });
  const data = shown.find((l) => l.ifname === 'br0').linkinfo.info_data;
  assert.deepEqual(
    [bridge.linkinfo.data.forwardDelay, bridge.linkinfo.data.helloTime, bridge.linkinfo.data.stpState, bridge.linkinfo.data.priority],
    [data.forward_delay, data.hello_time, data.stp_state, data.priority],
  );
  assert.equal(data.hello_time, 300);
  // What the YNL file leaves out is there by number (IFLA_STATS64).
  assert.ok(Buffer.isBuffer(bridge[23]) && bridge[23].length >= 192);
  await assert.rejects(links.newlink({ ifname: 'br0', linkinfo: { kind: 'bridge' } }, { flags: C.NLM_F_CREATE | C.NLM_F_EXCL }),
    { code: 'EEXIST' });
});

test("mptcp_pm's limits and endpoints are what ip mptcp shows", { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = netns(t);
  // A signal endpoint with a port listens on its address.
  ip('-n', ns, 'addr', 'add', '10.9.9.9/32', 'dev', 'lo');
  const pm = await open(t, 'mptcp_pm', { netns: ns });
  await pm.setLimits({ rcvAddAddrs: 4, subflows: 5 });
  assert.deepEqual(await pm.getLimits(), { rcvAddAddrs: 4, subflows: 5 });
  assert.match(run(ns, 'ip', 'mptcp', 'limits', 'show'), /add_addr_accepted 4 subflows 5/);
  await pm.addAddr({ addr: { family: 2, addr4: '10.9.9.9', id: 7, flags: ['signal', 'backup'], port: 1234 } });
  await pm.addAddr({ addr: { family: 10, addr6: '2001:db8::5', flags: ['subflow'] } });
  const shown = JSON.parse(run(ns, 'ip', '-j', 'mptcp', 'endpoint', 'show'));
  const listed = await pm.dump.getAddr().toArray();
  const flagsOf = (e) => ['signal', 'subflow', 'backup', 'fullmesh'].filter((f) => e[f]);
  assert.deepEqual(
    listed.map(({ addr }) => [addr.addr4 ?? addr.addr6, addr.id, addr.port || undefined, addr.flags]),
    shown.map((e) => [e.address, e.id, e.port, flagsOf(e)]),
  );
  assert.deepEqual((await pm.getAddr({ addr: { id: 7 } })).addr.flags, ['signal', 'backup']);
  await assert.rejects(pm.getAddr({ addr: { id: 99 } }), { code: 'EINVAL', message: /\(attribute addr\)/ });
});

test("the kernel's refusals name the attribute by its YNL name, and the missing one too", { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = vethNamespace(t);
  const ethtool = await open(t, 'ethtool', { netns: ns });
  const cases = [
    [{ header: { devName: 'nothing' } }, 'ENODEV', { names: ['header', 'devName'] }, /\(attribute header\.devName\)/],
    [{ header: { devName: 'v0' }, rxCount: 1000 }, 'EINVAL', { names: ['rxCount'] }, /\(attribute rxCount\)/],
    [{}, 'EINVAL', undefined, /\(missing attribute header\)$/],
  ];
  for (const [request, code, attribute, message] of cases) {
    const err = await (request.rxCount ? ethtool.channelsSet(request) : ethtool.channelsGet(request)).catch((e) => e);
    assert.ok(err instanceof NetlinkError, String(err));
    assert.equal(err.code, code);
    if (attribute) assert.deepEqual(err.ack.attribute.names, attribute.names);
    else assert.equal(err.ack.missing, 'header');
    assert.match(err.message, message);
  }
});

test("netdev's devices are those of /sys/class/net, and its notifications come by group name", { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = vethNamespace(t);
  const netdev = await open(t, 'netdev', { netns: ns });
  const sys = run(ns, 'sh', '-c', 'cat /sys/class/net/*/ifindex').trim().split('\n').map(Number).sort((a, b) => a - b);
  const devices = await netdev.dump.devGet().toArray();
  assert.deepEqual(devices.map((d) => d.ifindex).sort((a, b) => a - b), sys);
  const veth = await netdev.devGet({ ifindex: Number(run(ns, 'cat', '/sys/class/net/v0/ifindex')) });
  assert.ok(Array.isArray(veth.xdpFeatures) && veth.xdpFeatures.includes('basic'), JSON.stringify(veth));

  const events = netdev.notifications(['mgmt']);
  const next = events.next();
  ip('-n', ns, 'link', 'add', 'v2', 'type', 'veth', 'peer', 'name', 'v3');
  const { value } = await next;
  await events.return();
  assert.equal(value.name, 'dev-add-ntf');
  assert.ok([2, 3].map((i) => Number(run(ns, 'cat', `/sys/class/net/v${i}/ifindex`))).includes(value.object.ifindex));
});

test("nlctrl's families are those genl ctrl list shows", async (t) => {
  const nlctrl = await open(t, 'nlctrl');
  const families = await nlctrl.dump.getfamily().toArray();
  const listed = [...execFileSync('genl', ['ctrl', 'list'], { encoding: 'utf8', env: systemEnv() }).matchAll(/^Name: (\S+)\n\s+ID: (0x[0-9a-f]+)/gm)]
    .map((m) => [m[1], Number(m[2])]);
  assert.deepEqual(families.map((f) => [f.familyName, f.familyId]).sort(), listed.sort());
  const self = families.find((f) => f.familyName === 'nlctrl');
  assert.deepEqual(self.mcastGroups, [{ name: 'notify', id: 16 }]);
  assert.deepEqual(self.ops.find((op) => op.id === 3).flags, ['cmdCapDo', 'cmdCapDump', 'cmdCapHaspol']);
});

test("attributes and enum values a spec does not know are kept by number", { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  // An older netdev: the index and the xdp features, of which one is named.
  const text = `
name: netdev
doc: Devices.
definitions:
  - { name: xdp-act, type: flags, entries: [ basic ] }
attribute-sets:
  - name: dev
    attributes:
      - { name: ifindex, type: u32 }
      - { name: pad, type: pad }
      - { name: xdp-features, type: u64, enum: xdp-act }
operations:
  list:
    - name: dev-get
      doc: A device.
      attribute-set: dev
      dump: { reply: { attributes: [ ifindex, xdp-features ] } }
`;
  const netdev = await open(t, { text, file: 'netdev-part.yaml' }, { netns: vethNamespace(t) });
  const devices = await netdev.dump.devGet().toArray();
  const veth = devices.find((d) => d.xdpFeatures?.length > 1);
  assert.ok(veth, JSON.stringify(devices));
  assert.equal(veth.xdpFeatures[0], 'basic');
  assert.ok(veth.xdpFeatures.slice(1).every((bit) => typeof bit === 'number'), JSON.stringify(veth.xdpFeatures));
  assert.ok(Buffer.isBuffer(veth[5]), 'xdp-rx-metadata-features kept as attribute 5');
});

test('without a spec, a family is opened from its policies: used by number, requests checked before they go', { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const ns = vethNamespace(t);
  const netdev = await ynl.open('netdev', { netns: ns, policy: true });
  t.after(() => netdev.close());
  const bySpec = await open(t, 'netdev', { netns: ns });
  const devices = await netdev.list(1).toArray();
  assert.deepEqual(devices.map((d) => d[1]), (await bySpec.dump.devGet().toArray()).map((d) => d.ifindex));
  assert.equal((await netdev.call(1, { 1: devices[1][1] }))[1], devices[1][1]);

  const cases = [
    [{ 1: 0 }, RangeError, /^attribute 1: 0 is outside the policy's \[1, 4294967295\]/],
    [{ 9: 1 }, TypeError, /^attribute 9: the kernel's policy has no such attribute \(1\)/],
    [{ 1: 'lo' }, TypeError, /needs an integer/],
  ];
  for (const [request, Kind, message] of cases) await assert.rejects(netdev.call(1, request), (err) => err instanceof Kind && message.test(err.message));

  // Nested policies: ethtool's header, its name's length and its flags' mask.
  const ethtool = await ynl.open('ethtool', { netns: ns, policy: true });
  t.after(() => ethtool.close());
  const channels = await ethtool.call(17, { 1: { 2: 'v0' } });
  assert.equal(channels[1][2], 'v0');
  await assert.rejects(ethtool.call(17, { 1: { 2: 'v'.repeat(128) } }), /^RangeError: attribute 1\.2: 128 bytes are more than the policy's 127/);
  await assert.rejects(ethtool.call(17, { 1: { 2: 'v0', 3: 8 } }), /attribute 1\.3: 8 has bits outside the policy's mask 0x/);
  // A family with no spec anywhere is opened from its policies.
  const metrics = await ynl.open('tcp_metrics', { specDirs: [os.tmpdir()] });
  t.after(() => metrics.close());
  assert.ok(metrics.spec.fromPolicy);
});
