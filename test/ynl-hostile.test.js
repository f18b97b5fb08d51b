'use strict';
// Specs that try the loader and the family objects where a hand-written
// family would never go: names that are members of every object, numbers
// past what netlink carries, files that are not what they seem.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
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
  for (const name of ['then', 'close']) {
    const reply = await family.call(name, { constructor: ['nlctrl'] });
    assert.deepEqual([reply.familyId, reply.constructor], [16, ['nlctrl']], name);
  }
  const all = await family.dump.then().toArray();
  assert.ok(all.some((f) => f.familyId === 16 && f.constructor[0] === 'nlctrl'), JSON.stringify(all));
});
