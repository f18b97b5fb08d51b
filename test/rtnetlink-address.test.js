'use strict';
// The address table: addresses listed by name equal what `ip -j -d addr
// show` reports, field by field.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needsRoot } = require('./helpers');
const { netns } = require('./protocol-helpers');
const { ip, ipJson, linkNames, sorted } = require('./rtnetlink-helpers');
const { open } = require('../rtnetlink');

// iproute2's names for the flags it shows as keys of their own.
const FLAG = {
  nodad: 'nodad', optimistic: 'optimistic', dadfailed: 'dadfailed', homeaddress: 'home', deprecated: 'deprecated',
  tentative: 'tentative', managetempaddr: 'mngtmpaddr', noprefixroute: 'noprefixroute', mcautojoin: 'autojoin',
  'stablePrivacy': 'stable-privacy',
};

// One of ours in iproute2's words: an element of addr_info, with its link's name.
function asIp(a, names) {
  const o = { ifname: names.get(a.index), family: a.family, local: a.local ?? a.address };
  if (a.local !== undefined && a.address !== undefined && a.address !== a.local) o.address = a.address;
  o.prefixlen = a.prefixlen;
  if (a.broadcast !== undefined) o.broadcast = a.broadcast;
  if (a.rtPriority !== undefined) o.metric = a.rtPriority;
  o.scope = a.scope === 'universe' ? 'global' : a.scope;
  if (a.flags.includes('secondary')) o[a.family === 'inet6' ? 'temporary' : 'secondary'] = true;
  for (const flag of a.flags) if (FLAG[flag]) o[FLAG[flag]] = true;
  if (!a.flags.includes('permanent')) o.dynamic = true;
  if (a.label !== undefined) o.label = a.label;
  // Lifetimes that run out count down between two dumps: compared forever only.
  if (a.cacheinfo.valid === 0xffffffff) o.valid_life_time = a.cacheinfo.valid;
  if (a.cacheinfo.prefered === 0xffffffff) o.preferred_life_time = a.cacheinfo.prefered;
  return o;
}

test('addresses of both families, peers, labels, metrics and flags equal ip -j -d addr show', { skip: needsRoot('it adds network namespaces and links') }, async (t) => {
  const ns = netns(t);
  [
    'link add a0 type veth peer name a1', 'link set a0 up', 'link set a1 up',
    'addr add 10.1.0.1/24 brd + dev a0 label a0:x', 'addr add 10.1.0.2/24 dev a0',
    'addr add 10.1.0.9 peer 10.9.0.1/32 dev a0', 'addr add 10.1.2.1/24 dev a1 metric 50 noprefixroute',
    '-6 addr add 2001:db8::1/64 dev a0 nodad noprefixroute', '-6 addr add 2001:db8:1::1/64 dev a0 valid_lft 300 preferred_lft 100 nodad',
    '-6 addr add 2001:db8:2::1/64 dev a1 nodad home', '-6 addr add 2001:db8:3::1/64 dev a1 optimistic',
  ].forEach((line) => ip('-n', ns, ...line.split(' ')));
  const rt = open({ netns: ns });
  t.after(() => rt.close());
  const names = linkNames(ns);
  const ours = (await rt.addresses.list().toArray()).map((a) => asIp(a, names));
  const theirs = ipJson(ns, '-d', 'addr', 'show').flatMap((link) => link.addr_info.map((a) => {
    const o = { ifname: link.ifname, ...a };
    if (o.valid_life_time !== 0xffffffff) delete o.valid_life_time;
    if (o.preferred_life_time !== 0xffffffff) delete o.preferred_life_time;
    return o;
  }));
  assert.ok(theirs.length >= 10, `${theirs.length} addresses`);
  assert.deepEqual(sorted(ours), sorted(theirs));
});
