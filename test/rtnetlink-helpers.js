'use strict';
// Shared by the tests of the rtnetlink tables: a table's family compiled,
// dumps decoded through the protocol client in a test's namespace, requests
// made from objects, messages built from objects without the kernel, and
// the interface names `ip` shows for indexes.
const { protocol, C, ip } = require('./protocol-helpers');
const { compile } = require('../schema');

const { Client, parse, encodeMessage } = protocol;

const family = (name) => compile(require(`../families/rtnetlink/${name}`));

function client(t, ns) {
  const c = new Client(C.NETLINK_ROUTE, { netns: `/run/netns/${ns}` });
  t.after(() => c.close());
  return c;
}

// Every object of a dump, decoded: `object` is the request's header and
// attributes (the family 'unspec' for all).
async function dump(c, fam, type, object = { family: 'unspec' }, flags = 0) {
  const all = [];
  for await (const m of c.dump({ type, flags, ...fam.encode(type, object) })) all.push(fam.decode(m));
  return all;
}

// A request of `object` that creates something (exclusively), acknowledged.
const create = (c, fam, type, object) => c.request({
  type, flags: C.NLM_F_CREATE | C.NLM_F_EXCL | C.NLM_F_ACK, ...fam.encode(type, object),
});

// The message `object` encodes to, as the kernel would read it.
function message(fam, type, object) {
  const { header, attributes } = fam.encode(type, object);
  return parse(encodeMessage({ type }, Buffer.concat([header ?? Buffer.alloc(0), attributes])))[0];
}

const roundTrip = (fam, type, object) => fam.decode(message(fam, type, object));

// `ip -j` in the namespace, parsed.
const ipJson = (ns, ...args) => JSON.parse(ip('-n', ns, '-j', ...args) || '[]');

// Interface names by index.
const linkNames = (ns) => new Map(ipJson(ns, 'link', 'show').map((l) => [l.ifindex, l.ifname]));

// The keys of `expected` in `actual`, deeply: what a request gave, in what
// the kernel gives back (which adds its own defaults).
function given(actual, expected) {
  if (Array.isArray(expected)) return Array.isArray(actual) ? expected.map((e, i) => given(actual[i], e)) : actual;
  const leaf = (v) => v === null || typeof v !== 'object' || ArrayBuffer.isView(v);
  if (leaf(expected) || leaf(actual)) return actual;
  return Object.fromEntries(Object.keys(expected).map((k) => [k, given(actual[k], expected[k])]));
}

// Objects in a canonical order, for comparing lists regardless of it.
const canonical = (value) => JSON.stringify(value, (k, v) => (v && typeof v === 'object' && !Array.isArray(v)
  ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : 1))) : v));
const sorted = (list) => list.map((o) => [canonical(o), o]).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, o]) => o);

module.exports = {
  C, ip, family, client, dump, create, message, roundTrip, ipJson, linkNames, given, sorted,
};
