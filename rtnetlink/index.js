'use strict';
// rtnetlink by name: links, addresses, routes, neighbours, rules and
// nexthops as plain objects, on one protocol client in one namespace.
//
//   const rt = require('talvorin/rtnetlink').open({ netns: 'blue' });
//   await rt.addresses.add({ dev: 'eth0', address: '10.0.0.1/24' });
//   for await (const route of rt.routes.list({ table: 'main' })) ...
//   rt.close();

const fs = require('node:fs');
const { isDeepStrictEqual } = require('node:util');
const { Client, constants: C, NetlinkError } = require('../protocol');
const { describe, align } = require('../protocol/attributes');
const rtnl = require('../families/rtnetlink');
const kinds = require('./kinds');
const watching = require('./watch');

const noop = () => {};

// The kernel's answers to a lookup of something that is not there.
const ABSENT = new Set(['ENODEV', 'ENOENT', 'ESRCH', 'EADDRNOTAVAIL', 'ENXIO']);

// A namespace by name (/run/netns/NAME), path or open descriptor.
const netnsPath = (netns) => (typeof netns === 'string' && !netns.includes('/') ? `/run/netns/${netns}` : netns);

// The objects of a dump: an async iterable with toArray(). The objects of
// each datagram are decoded together and handed out one by one without a
// turn of an async generator each.
class Listing {
  constructor(run) { this.run = run; }

  [Symbol.asyncIterator]() {
    const iterator = new ListIterator();
    // What is left of a batch of the pass given up is not handed out.
    iterator.batches = this.run(() => { iterator.objects = []; });
    return iterator;
  }

  // Every object of one complete pass: an interrupted dump is repeated.
  async toArray() {
    const all = [];
    const batches = this.run(() => { all.length = 0; });
    for await (const objects of batches) for (const object of objects) all.push(object);
    return all;
  }
}

class ListIterator {
  constructor() {
    this.batches = undefined;
    this.objects = [];
    this.at = 0;
    // The refill under way: calls made meanwhile take their turn after it,
    // so that it does not replace a batch another call has yet to take from.
    this.refilling = undefined;
  }

  next() {
    if (this.refilling !== undefined) return this.refilling.then(() => this.next());
    if (this.at < this.objects.length) return Promise.resolve({ value: this.objects[this.at++], done: false });
    const refilling = this.refill();
    this.refilling = refilling.then(noop, noop);
    this.refilling.then(() => { this.refilling = undefined; });
    return refilling;
  }

  async refill() {
    for (;;) {
      const { value, done } = await this.batches.next();
      if (done) return { value: undefined, done: true };
      if (value.length === 0) continue;
      this.objects = value;
      this.at = 1;
      return { value: value[0], done: false };
    }
  }

  return() {
    this.objects = [];
    return this.batches.return();
  }

  [Symbol.asyncIterator]() { return this; }
}

// One kind of object: its table, its message types and the code the
// kernel's conventions need (kinds.js).
class Collection {
  constructor(rt, kind) {
    this.rt = rt;
    this.kind = kind;
    this.family = rtnl[kind.table];
  }

  // A request of `op` ('new', 'del', 'get', 'set') for `object`, prepared
  // into the kernel's form (interface names resolved, addresses split).
  async prepare(object, op, defaults) {
    if (object === null || typeof object !== 'object') {
      throw new TypeError(`${this.kind.name}: an object is needed, not ${object === null ? 'null' : typeof object}`);
    }
    const message = { ...object };
    const closers = [];
    try {
      await this.kind.prepare(message, { rt: this.rt, op, defaults, closers });
    } catch (err) {
      // What was opened before the failure is not the caller's to close.
      for (const close of closers) close();
      throw err;
    }
    for (const key of op === 'new' || op === 'set' ? this.kind.readOnly ?? [] : []) delete message[key];
    const only = this.kind.only?.[op];
    if (only) for (const key of Object.keys(message)) if (!only.includes(key)) delete message[key];
    return { message, closers };
  }

  async send(type, object, op, flags, defaults) {
    const { message, closers } = await this.prepare(object, op, defaults);
    try {
      const payload = this.family.encode(type, message);
      return await this.rt.client.request({ type, flags, ...payload, locate: this.locate });
    } finally {
      for (const close of closers) close();
    }
  }

  get locate() {
    const { family } = this;
    return (request, offset) => family.locate(request, offset);
  }

  // Creates an object; fails with EEXIST if it is there.
  async add(object) {
    await this.send(this.kind.types.new, object, 'new', C.NLM_F_CREATE | C.NLM_F_EXCL, true);
  }

  // Creates an object or replaces the one there.
  async replace(object) {
    await this.send(this.kind.types.new, object, 'new', C.NLM_F_CREATE | C.NLM_F_REPLACE, true);
  }

  // Changes an object that is there.
  async set(object) {
    await this.send(this.kind.types.new, object, 'set', this.kind.setFlags ?? C.NLM_F_REPLACE, false);
  }

  async delete(object) {
    await this.send(this.kind.types.del, object, 'del', 0, false);
  }

  // One object, or undefined when the kernel has none such.
  async get(object) {
    if (!this.kind.getByRequest?.(object)) {
      for await (const found of this.list(object)) return found;
      return undefined;
    }
    try {
      const [reply] = await this.send(this.kind.types.get, object, 'get', this.kind.getFlags ?? 0, false);
      return reply === undefined ? undefined : this.family.decode(reply);
    } catch (err) {
      if (err instanceof NetlinkError && ABSENT.has(err.code)) return undefined;
      throw err;
    }
  }

  // The objects that match `filter` (every key given equals), filtered by
  // the kernel where it can and here in any case. A dump the kernel marks
  // interrupted is asked for again; `onRestart(n)` tells an iteration to
  // drop what it has of the pass given up (toArray() does it itself).
  list(filter = {}, { onRestart } = {}) {
    return new Listing((drop) => this.batches(filter, (restarts) => {
      if (drop) drop();
      if (onRestart) onRestart(restarts);
    }));
  }

  // The matching objects of each datagram of the dump, as Arrays.
  async* batches(filter, onRestart) {
    const { message: wanted, closers } = await this.prepare(filter, 'list', false);
    for (const close of closers) close();
    const request = { family: wanted.family ?? 'unspec' };
    for (const key of this.kind.dumpFilter ?? []) if (wanted[key] !== undefined) request[key] = wanted[key];
    // Keys only a dump request carries (a nexthop's groups, master) are the
    // kernel's to match: no object reports them.
    const kernelOnly = this.kind.kernelFilter ?? [];
    const keys = Object.keys(wanted).filter((key) => wanted[key] !== undefined && !kernelOnly.includes(key));
    const filtered = Object.keys(request).length > 1;
    const state = { answered: false };
    const canonical = keys.length === 0 ? undefined : this.canonical(wanted);
    const match = { wanted, keys, canonical };
    try {
      yield* this.dump(request, match, onRestart, state);
    } catch (err) {
      // A kernel that does not filter this kind refuses the filter before
      // its first answer: then everything is filtered here.
      if (!(filtered && !state.answered && err instanceof NetlinkError && err.code === 'EINVAL')) throw err;
      if (kernelOnly.some((key) => request[key] !== undefined)) throw err;
      yield* this.dump({ family: request.family }, match, onRestart, state);
    }
  }

  // A filter as the kernel's objects come decoded: names for numbers, text
  // as it is written back (lower-case MACs, shortest IPv6). Encoding it
  // also refuses, by key path, a filter no object could match.
  canonical(wanted) {
    const type = this.kind.types.new;
    const { header, attributes } = this.family.encode(type, wanted);
    const bytes = Buffer.concat([header ?? Buffer.alloc(0), Buffer.alloc(header ? align(header.length) - header.length : 0), attributes]);
    return this.family.decodeAs(type, bytes, 0, bytes.length);
  }

  async* dump(request, { wanted, keys, canonical }, onRestart, state) {
    const { family } = this;
    const type = this.kind.types.get;
    const reply = this.kind.types.new;
    const payload = family.encode(type, request);
    const dump = this.rt.client.dump({ type, ...payload, locate: this.locate }, { batch: true, onRestart });
    for await (const messages of dump) {
      state.answered = true;
      const objects = [];
      for (const message of messages) {
        if (message.type !== reply) continue;
        const object = family.decode(message);
        if (keys.length === 0 || matches(object, wanted, keys, canonical)) objects.push(object);
      }
      yield objects;
    }
  }
}

// Whether `object` has every key of `wanted` equal, as given or in its
// decoded form (`alt`), nested objects by their keys given
// (`linkinfo: { kind: 'veth' }`), Arrays and bytes whole.
function matches(object, wanted, keys, alt) {
  for (const key of keys) if (!same(object[key], wanted[key], alt?.[key])) return false;
  return true;
}

function same(have, want, alt) {
  if (have === want || (alt !== undefined && have === alt)) return true;
  if (have === null || typeof have !== 'object') return false;
  if (alt !== undefined && alt !== null && typeof alt === 'object' && (Array.isArray(alt) || ArrayBuffer.isView(alt)) &&
    isDeepStrictEqual(have, alt)) return true;
  if (want === null || typeof want !== 'object') return false;
  if (Array.isArray(want) || ArrayBuffer.isView(want)) return isDeepStrictEqual(have, want);
  return matches(have, want, Object.keys(want).filter((k) => want[k] !== undefined), alt !== null && typeof alt === 'object' ? alt : undefined);
}

async function* decodeNotifications(messages) {
  for await (const message of messages) {
    const info = rtnl.messageType(message.type);
    if (!info) continue;
    yield { kind: info.kind, type: info.name, object: info.family.decode(message), message };
  }
}

class RTNetlink {
  constructor(options = {}) {
    const { netns, ...rest } = options;
    this.options = options;
    this.client = new Client(C.NETLINK_ROUTE, {
      strict: true, ...rest, ...(netns === undefined ? {} : { netns: netnsPath(netns) }),
    });
    this.names = new Map();
    this.links = new Collection(this, kinds.links);
    this.addresses = new Collection(this, kinds.addresses);
    this.routes = new Collection(this, kinds.routes);
    this.neighbours = new Collection(this, kinds.neighbours);
    this.rules = new Collection(this, kinds.rules);
    this.nexthops = new Collection(this, kinds.nexthops);
  }

  // The index of an interface by name (a number is taken as it is).
  // Lookups made at the same time share one request.
  index(dev, path = 'dev') {
    if (Number.isInteger(dev)) return dev;
    if (typeof dev !== 'string' || dev === '') {
      return Promise.reject(new TypeError(`${path}: an interface is a name or an index, not ${describe(dev)}`));
    }
    let lookup = this.names.get(dev);
    if (lookup === undefined) {
      lookup = this.links.get({ ifname: dev }).finally(() => this.names.delete(dev));
      this.names.set(dev, lookup);
    }
    // Each caller's error names the key it gave the name under.
    return lookup.then((link) => {
      if (link === undefined) throw Object.assign(new Error(`${path}: no interface named '${dev}'`), { code: 'ENODEV' });
      return link.index;
    });
  }

  // A descriptor of a namespace, for attributes that move objects there;
  // closed once the request is answered.
  namespaceFd(netns, closers, path = 'netns') {
    if (Number.isInteger(netns)) return netns;
    if (typeof netns !== 'string' || netns === '') {
      throw new TypeError(`${path}: a namespace is a name, a path or a descriptor, not ${describe(netns)}`);
    }
    let fd;
    try {
      fd = fs.openSync(netnsPath(netns), 'r');
    } catch (err) {
      err.message = `${path}: ${err.message}`;
      throw err;
    }
    closers.push(() => fs.closeSync(fd));
    return fd;
  }

  // Notifications of the groups named ('link', 'ipv4-route', ...) as
  // { kind, type, object, message }, from the moment of the call: the
  // groups are joined and the iterator listens before this returns.
  notifications(groups, options) {
    for (const name of groups) {
      const group = typeof name === 'number' ? name : rtnl.constants[`RTNLGRP_${String(name).toUpperCase().replace(/-/g, '_')}`];
      if (group === undefined) throw new RangeError(`groups: no rtnetlink group named ${JSON.stringify(name)}`);
      this.client.join(group);
    }
    return decodeNotifications(this.client.notifications(options));
  }

  // A live cache of one kind of object, on a socket of its own (watch.js).
  watch(kind, filter, options) {
    return watching.watch(this, kind, filter, options);
  }

  close() { this.client.close(); }
}

function open(options) {
  return new RTNetlink(options);
}

module.exports = { open, RTNetlink, codec: rtnl, constants: rtnl.constants, identities: watching.identities };
