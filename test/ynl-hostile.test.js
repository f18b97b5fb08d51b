'use strict';
// Specs that try the loader and the family objects where a hand-written
// family would never go: names that are members of every object, numbers
// past what netlink carries, files that are not what they seem.

const test = require('node:test');
const { needsRoot } = require('./helpers');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const ynl = require('../ynl');

const SPECS = path.join(__dirname, 'fixtures', 'ynl');
const spec = (name) => path.join(SPECS, `${name}.yaml`);

test('operations and attributes named then, close or constructor leave the family an object that await resolves to', async (t) => {
  const family = await Promise.race([
    ynl.open(spec('object-member-names')),
    new Promise((resolve) => { setTimeout(resolve, 5000, 'never settled').unref(); }),
  ]);
  assert.equal(typeof family, 'object', String(family));
  t.after(() => family.close());
  assert.equal(family.then, undefined);
  // By name, or by command number as the declarations promise.
  for (const name of ['then', 'close', 3]) {
    const reply = await family.call(name, { constructor: ['nlctrl'] });
    assert.deepEqual([reply.familyId, reply.constructor], [16, ['nlctrl']], name);
  }
  const all = await family.dump.then().toArray();
  assert.ok(all.some((f) => f.familyId === 16 && f.constructor[0] === 'nlctrl'), JSON.stringify(all));
});

test('numbers netlink cannot carry, consts that name nothing or themselves, and subsets in a circle are refused by key path', () => {
  const set = (attributes, more = '') => `name: odd\nattribute-sets:\n  - name: main\n    attributes: ${attributes}\n${more}`;
  const cases = [
    // The type's top bits are NLA_F_NESTED and NLA_F_NET_BYTEORDER.
    [set('[ { name: a, type: u32, value: 16384 } ]'), 'attribute-sets.0.attributes.0.value', /16384 is above 16383/],
    [`name: odd\nprotocol: genetlink-legacy\ndefinitions:\n  - { name: a, type: const, value: b }\n  - { name: b, type: const, value: a }\n`,
      'definitions.0.value', /"a" is a const that names itself/],
    [`name: odd\nprotocol: genetlink-legacy\ndefinitions:\n  - { name: s, type: struct, members: [ { name: m, type: binary, len: nosuch } ] }\n`,
      'definitions.0.members.0.len', /"nosuch" is no number nor const/],
    ['name: odd\ndefinitions:\n  - { name: e, type: enum, value-start: nosuch, entries: [ a ] }\n', 'definitions.0.value-start', /"nosuch" is no number nor const/],
    [set('[ { name: a, type: u32 } ]', '  - { name: b, subset-of: c, attributes: [ { name: a } ] }\n  - { name: c, subset-of: b, attributes: [ { name: a } ] }\n'),
      'attribute-sets.1.subset-of', /a circle of subsets: b, c, b/],
    // A selector that is no attribute nor header field anywhere: a typo.
    ['name: odd\nprotocol: netlink-raw\nprotonum: 0\nattribute-sets:\n  - name: main\n    attributes:\n'
      + '      - { name: kind, type: string }\n      - { name: data, type: sub-message, sub-message: by-kind, selector: knd }\n'
      + 'sub-messages:\n  - { name: by-kind, formats: [ { value: x } ] }\n',
    'attribute-sets.0.attributes.1.selector', /"knd" is no attribute nor header field/],
    ['name: odd\nprotocol: netlink-raw\nprotonum: 0\ndefinitions:\n  - { name: s, type: struct, members: [ { name: t, type: binary, struct: t } ] }\n'
      + '  - { name: t, type: struct, members: [ { name: m, type: binary, struct: s } ] }\n',
    'definitions.0.members.0.struct', /a struct that holds itself: s, t, s/],
    // A generic netlink command is a byte.
    ['name: odd\noperations:\n  list:\n    - { name: get, value: 256, do: {} }\n', 'operations.list.0.value', /256 is above 255/],
    ['name: odd\nprotocol: genetlink-legacy\nversion: 256\n', 'version', /256 is above 255/],
    // One name for two values: which would a request mean?
    ['name: odd\ndefinitions:\n  - { name: e, type: enum, entries: [ a, b, a ] }\n', 'definitions.0.entries.2', /a is in e twice/],
  ];
  for (const [text, keyPath, what] of cases) {
    assert.throws(() => ynl.load({ text, file: 'odd.yaml' }), (err) => {
      assert.equal(err.code, 'ERR_YNL_SPEC', err.stack);
      assert.equal(err.keyPath.join('.'), keyPath, err.message);
      assert.match(err.message, what);
      return true;
    });
  }
  // A subset of a subset takes the types of the set at the bottom.
  const chain = ynl.load({
    text: set('[ { name: a, type: u32 }, { name: b, type: string } ]',
      '  - { name: some, subset-of: main, attributes: [ { name: a }, { name: b } ] }\n  - { name: few, subset-of: some, attributes: [ { name: b } ] }\n'),
    file: 'chain.yaml',
  });
  assert.deepEqual(chain.engineSpec['attribute-sets'][2].attributes.map((a) => [a.name, a.type, a.value]), [['b', 'string', 2]]);
});

test('a spec file that is a directory or not UTF-8 is refused by its name, and a directory is passed over in a search', async (t) => {
  await assert.rejects(ynl.open(null), { name: 'TypeError', message: 'a spec is a family name or a path, not null' });
  const fs = require('node:fs');
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'talvorin-ynl-files-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'netdev.yaml'));
  assert.throws(() => ynl.load(path.join(dir, 'netdev.yaml')), { code: 'ERR_YNL_SPEC', message: `${path.join(dir, 'netdev.yaml')}: is a directory, not a spec file` });
  assert.equal(ynl.find('netdev', [dir, SPECS]), spec('netdev'));
  // Latin-1 where UTF-8 belongs: refused at its line, not read as U+FFFD.
  const latin1 = path.join(dir, 'latin1.yaml');
  fs.writeFileSync(latin1, Buffer.concat([Buffer.from('name: odd\ndoc: caf'), Buffer.from([0xe9]), Buffer.from('\n')]));
  assert.throws(() => ynl.load(latin1), { code: 'ERR_YNL_SPEC', line: 2, message: `${latin1}:2:9: is not UTF-8 text` });
});

test("a family opened from its policies still gives its notifications, named by command and read by number", { skip: needsRoot('it needs network namespaces and CAP_NET_ADMIN') }, async (t) => {
  const { ip, netns } = require('./protocol-helpers');
  const ns = netns(t);
  const netdev = await ynl.open('netdev', { netns: ns, policy: true });
  t.after(() => netdev.close());
  const events = netdev.notifications(['mgmt']);
  const next = events.next();
  // Joining happens on the first next(); let it reach the kernel first.
  await new Promise((resolve) => { setTimeout(resolve, 100); });
  ip('-n', ns, 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1');
  const { value } = await Promise.race([next, new Promise((resolve) => { setTimeout(resolve, 3000, { value: 'none came' }).unref(); })]);
  // NETDEV_CMD_DEV_ADD_NTF, its ifindex (NETDEV_A_DEV_IFINDEX) by number,
  // as bytes: the policies give no type for what the kernel sends.
  assert.equal(value.name, '2', JSON.stringify(value));
  const ifindexes = ['v0', 'v1'].map((dev) => Number(execFileSync('ip', ['netns', 'exec', ns, 'cat', `/sys/class/net/${dev}/ifindex`], { encoding: 'utf8' })));
  assert.ok(ifindexes.includes(value.object[1].readUInt32LE(0)), JSON.stringify(value.object));
});

test('policies the kernel might send oddly: a nest whose policy is not in the dump, and a type newer than this code', () => {
  const { specOf, check } = require('../ynl/policy');
  const { MessageEncoder, parse } = require('../protocol');
  const family = { id: 30, name: 'odd', version: 1, ops: [{ id: 1, flags: 2 }], groups: [] };
  const policy = new Map([[1, { type: 'nested', policyIdx: 7 }], [2, { type: 40 }], [3, { type: 'u8', minValueU: 0, maxValueU: 255 }]]);
  const spec = specOf(family, { ops: new Map([[1, { do: 0 }]]), policies: new Map([[0, policy]]) });
  const odd = new ynl.YnlFamily(spec, undefined, family, { check });
  const request = { 1: Buffer.from([5, 0, 1, 0, 9, 0, 0, 0]), 2: Buffer.from('new'), 3: 7 };
  const built = odd.build(odd.operation(1), request);
  const encoder = new MessageEncoder();
  encoder.message({ type: 30 }, Buffer.concat([built.header, built.attributes]));
  assert.deepEqual(odd.decode([...parse(Buffer.from(encoder.finish()))][0], odd.operation(1)), request);

  // A bitfield32 as the kernel checks it: selector and value within the
  // mask, and no value bit that the selector leaves out.
  policy.set(4, { type: 'bitfield32', bitfield32Mask: 3 });
  const masked = new ynl.YnlFamily(specOf(family, { ops: new Map([[1, { do: 0 }]]), policies: new Map([[0, policy]]) }), undefined, family, { check });
  for (const [value, what] of [
    [{ value: 4 }, /^attribute 4: bits 0x4 are outside the policy's mask 0x3/],
    [{ value: 1, selector: 2 }, /^attribute 4: value bits 0x1 are outside its selector 0x2/],
  ]) assert.throws(() => masked.build(masked.operation(1), { 4: value }), { name: 'RangeError', message: what });
  assert.ok(masked.build(masked.operation(1), { 4: { value: 1, selector: 3 } }));
});

test('flags past bit 31 go and come back in a u64, and are refused by a u32 rather than dropped', () => {
  const { AttributeEncoder } = require('../protocol/attributes');
  const text = `name: odd
definitions:
  - { name: bits, type: flags, entries: [ { name: low, value: 0 }, { name: high, value: 40 }, { name: top, value: 63 } ] }
attribute-sets:
  - name: main
    attributes: [ { name: wide, type: u64, enum: bits }, { name: narrow, type: u32, enum: bits } ]
`;
  const set = ynl.load({ text, file: 'bits.yaml' }).family.set('main');
  const encode = (object) => {
    const e = new AttributeEncoder(64);
    set.encode(e, object, '');
    return e.finish();
  };
  for (const wide of [['low', 'high'], ['high', 'top'], [2 ** 35]]) {
    const bytes = encode({ wide });
    assert.deepEqual(set.decode(bytes, 0, bytes.length, {}).wide, wide.length === 1 ? [2 ** 35] : wide, String(wide));
  }
  assert.throws(() => encode({ narrow: ['high'] }), { name: 'RangeError', message: /^narrow: 1099511627776 is outside \[0, 4294967295\]/ });
});

test('a family the kernel does not have is named as absent, a name longer than any family may have too', async () => {
  for (const name of ['nosuchfamily', 'no_such_family_at_all']) {
    await assert.rejects(ynl.open(name), (err) => {
      assert.equal(err.family, name);
      assert.match(err.message, new RegExp(`^no generic netlink family "${name}"`));
      return true;
    });
  }
});

test('from its policies, a family with no operations opens for its groups, and an operation with no policy still sends its attributes', async (t) => {
  // acpi_event only multicasts: the controller has no policy of it to give.
  const acpi = await ynl.open('acpi_event', { policy: true });
  t.after(() => acpi.close());
  assert.deepEqual(acpi.spec.operations, []);
  assert.equal(typeof acpi.join('acpi_mc_group'), 'number');
  // CTRL_CMD_GETPOLICY is given no policy of its own: its attributes go by number, as bytes.
  const nlctrl = await ynl.open('nlctrl', { policy: true });
  t.after(() => nlctrl.close());
  assert.equal(nlctrl.operation(10).attributeSet, undefined);
  const policies = await nlctrl.list(10, { 2: Buffer.from('nlctrl\0') }).toArray();
  assert.ok(policies.length > 0 && policies.every((p) => p[1].readUInt16LE(0) === 16), JSON.stringify(policies[0]));
});

test('a nest by numbers (nlctrl policies) names the path of a value that is no object, at every level', () => {
  const loaded = ynl.load(spec('kernel-idioms'));
  const family = new ynl.YnlFamily(loaded, undefined, { id: 40, version: 2, groups: [] });
  for (const [policy, message] of [
    [{ 3: null }, /^policy\.3: needs an object by number, not null/],
    [{ 3: { 5: null } }, /^policy\.3\.5: needs an object, not null/],
    [{ 3: { 5: 'u8' } }, /^policy\.3\.5: needs an object, not 'u8'/],
  ]) assert.throws(() => family.build(family.operation('get'), { policy }), { name: 'TypeError', message });
});

test('a family with neither a spec at hand nor a generic netlink family of its name says both', async () => {
  // rt-link is rtnetlink: only its spec can open it.
  await assert.rejects(ynl.open('rt-link', { specDirs: [require('node:os').tmpdir()] }),
    { message: /^no generic netlink family "rt-link".*, and no spec of family rt-link in .*\/usr\/share\/ynl\/specs/ });
});

test("an interrupted dump tells the family's iterator through onRestart, as the client's own does", async (t) => {
  const { scriptedPeer, C } = require('./protocol-helpers');
  const { Client } = require('../protocol');
  const text = `name: scripted
protocol: netlink-raw
protonum: 2
definitions:
  - { name: counter, type: struct, members: [ { name: n, type: u32 } ] }
attribute-sets:
  - { name: none, attributes: [ { name: x, type: u32 } ] }
operations:
  fixed-header: counter
  list:
    - { name: get, value: 100, attribute-set: none, dump: { reply: { attributes: [] } } }
`;
  // Three replies; the first pass is interrupted at its second.
  let pass = 0;
  const peer = scriptedPeer((request, reply) => {
    pass++;
    const replies = [0, 1, 2].map((n) => ({
      type: 100, flags: C.NLM_F_MULTI | (pass === 1 && n === 1 ? C.NLM_F_DUMP_INTR : 0), seq: request.seq, payload: Buffer.from([n, 0, 0, 0]),
    }));
    reply(...replies, { type: C.NLMSG_DONE, flags: C.NLM_F_MULTI, seq: request.seq, payload: Buffer.alloc(4) });
  });
  t.after(() => peer.close());
  const family = new ynl.YnlFamily(ynl.load({ text, file: 'scripted.yaml' }), new Client(C.NETLINK_USERSOCK), undefined);
  t.after(() => family.close());
  let seen = [];
  const restarts = [];
  for await (const { n } of family.dump.get({}, { port: peer.port, onRestart: (r) => { restarts.push(r); seen = []; } })) seen.push(n);
  assert.deepEqual([seen, restarts], [[0, 1, 2], [1]]);
  assert.deepEqual((await family.dump.get({}, { port: peer.port, onRestart: (r) => restarts.push(r) }).toArray()).map((o) => o.n), [0, 1, 2]);
});
