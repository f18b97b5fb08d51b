'use strict';
// Generic netlink through the controller: a family resolved by name, the
// list of families as `genl ctrl list` has it, groups joined by name.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { protocol, C, systemEnv } = require('./protocol-helpers');

const { genl, NetlinkError } = protocol;

function open(t) {
  const client = genl.open();
  t.after(() => client.close());
  return client;
}

test('nlctrl resolves to its id, version, operations and multicast group', async (t) => {
  const client = open(t);
  const family = await genl.resolve(client, 'nlctrl');
  assert.equal(family.id, C.GENL_ID_CTRL);
  assert.equal(family.name, 'nlctrl');
  assert.ok(family.version >= 1);
  const getFamily = family.ops.find((op) => op.id === C.CTRL_CMD_GETFAMILY);
  assert.ok(getFamily.flags & C.GENL_CMD_CAP_DO && getFamily.flags & C.GENL_CMD_CAP_DUMP);
  assert.deepEqual(family.groups, [{ name: 'notify', id: family.group('notify') }]);
  assert.equal(genl.join(client, family, 'notify'), family.group('notify'));
  assert.throws(() => genl.join(client, family, 'nothing'), { code: 'ERR_NETLINK_NO_GROUP' });
  assert.throws(() => genl.join(client, family, 'nothing'), protocol.UnknownGroupError);

  const err = await genl.resolve(client, 'no-such-family').catch((e) => e);
  assert.ok(err instanceof NetlinkError);
  assert.equal(err.code, 'ENOENT');
  // The family looked for is the fact that matters.
  assert.match(err.message, /^no generic netlink family "no-such-family": .*ENOENT/);
  assert.equal(err.family, 'no-such-family');
});

test('the families listed are those of genl ctrl list, each resolvable by name', async (t) => {
  const client = open(t);
  const families = await genl.families(client);
  const names = families.map((f) => f.name);
  const listed = [...execFileSync('genl', ['ctrl', 'list'], { encoding: 'utf8', env: systemEnv() }).matchAll(/^Name: (\S+)$/gm)]
    .map((m) => m[1]);
  assert.deepEqual(names.slice().sort(), listed.sort());
  assert.equal(new Set(families.map((f) => f.id)).size, families.length);
  const resolved = await Promise.all(names.map((name) => genl.resolve(client, name)));
  assert.deepEqual(resolved.map((f) => [f.name, f.id, f.groups]), families.map((f) => [f.name, f.id, f.groups]));
});
