'use strict';
// Live caches of links, addresses, routes, neighbours, rules and nexthops
// that stay equal to the kernel:
//
//   const routes = rt.watch('routes', { table: 'main' });
//   await routes.synced;                 // routes.objects: Map of identity to route
//   for await (const change of routes) ...  // { type: 'add' | 'change' | 'delete', key, object }
//
// Each watcher has a socket of its own. It joins the kind's groups, then
// dumps, and merges the two by each object's identity, in the order the
// socket received them. While a dump runs, every identity notified since its
// first datagram is kept (a tombstone, when it was a delete): the dump's
// later copy of it may be older than the notification, and is ignored. What
// a complete pass did not show and no notification named is gone. An overrun (the kernel dropped notifications) starts a fresh pass,
// and the watcher emits the differences between what it held and what the
// kernel now has, so that a consumer applying the changes stays equal.

const { EventEmitter } = require('node:events');
const { isDeepStrictEqual } = require('node:util');
const { OverrunError, AbortError, constants: C } = require('../protocol');
const { Fifo } = require('../protocol/client');

// The multicast groups (linux/rtnetlink.h).
const GROUP = {
  link: 1, neigh: 3, ipv4Ifaddr: 5, ipv4Route: 7, ipv4Rule: 8, ipv6Ifaddr: 9, ipv6Route: 11, ipv6Rule: 19, nexthop: 32,
};

const IFF_UP = 0x1;
const IFF_RUNNING = 0x40;
const IFF_LOWER_UP = 0x10000;
const RTM_F_CLONED = 0x200;
const NLM_F_REPLACE = 0x100;
const NLM_F_APPEND = 0x800;
const NTF_PROXY = 0x8;

// A flag of a field the tables decode as names, or as a number.
const has = (flags, name, bit) => (Array.isArray(flags) ? flags.includes(name) : ((flags ?? 0) & bit) !== 0);

function text(value) {
  if (value === null || typeof value !== 'object') return String(value);
  if (ArrayBuffer.isView(value)) return Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('hex');
  return JSON.stringify(value);
}

// Every key of a rule but its protocol and the flags of an interface or a
// goto's target present or not: the kernel tells rules apart by their whole
// selector and action, and marks them detached as the interface they name
// comes and goes, unresolved as the rule they go to does.
const MARKS = 0x4 | 0x8 | 0x10;
const attached = (flags) => (Array.isArray(flags)
  ? flags.filter((flag) => flag !== 'iifDetached' && flag !== 'oifDetached' && flag !== 'unresolved')
  : (flags ?? 0) & ~MARKS);
function selector(rule) {
  let key = '';
  for (const name of Object.keys(rule).sort()) {
    if (name === 'protocol' || rule[name] === undefined) continue;
    key += `${name}=${text(name === 'flags' ? attached(rule.flags) : rule[name])} `;
  }
  return key;
}

// The prefix of a route and what else the kernel looks routes up by: a
// replace takes the first route of the same prefix. The kernel leaves out
// a priority (metric) of 0 and a default route's dst.
const prefixOf = (r) => `${r.family} ${r.table} ${r.dst ?? ''}/${r.dstLen} ${r.src ?? ''}/${r.srcLen ?? 0} ${r.tos ?? 0} ${r.priority ?? 0}`;

// A route's next hop: routes of one prefix differ by it (the kernel's own
// fe80::/64 of each interface, routes appended). Several next hops are one
// route's.
function nexthopOf(r) {
  if (r.nhId !== undefined) return `id ${r.nhId}`;
  if (r.oif === undefined && r.gateway === undefined) return '*';
  return r.gateway === undefined ? `dev ${r.oif}` : `dev ${r.oif} via ${r.gateway}`;
}

// The network of an IPv4 address (dotted) in its first `length` bits.
function network(address, length) {
  const value = address.split('.').reduce((sum, part) => sum * 256 + Number(part), 0);
  const mask = length === 0 ? 0 : (0xffffffff << (32 - length)) >>> 0;
  return (value & mask) >>> 0;
}

// The kernel tells IPv4 addresses of one local address and prefix apart by
// their peer's network too (a replace may move the peer within it; a
// second IPv6 address of one local address is refused): that network, when
// it is another than the local address's.
function peerOf(a) {
  if (a.family !== 'inet' || a.local === undefined || a.address === undefined || a.address === a.local) return '';
  const peer = network(a.address, a.prefixlen);
  if (peer === network(a.local, a.prefixlen)) return '';
  return ` peer ${[24, 16, 8, 0].map((shift) => (peer >>> shift) & 255).join('.')}`;
}

// What the kernel finds each kind of object by: a Map key of its cache.
const identities = {
  links: (link) => link.index,
  addresses: (a) => `${a.family} ${a.index} ${a.local ?? a.address}/${a.prefixlen}${peerOf(a)}`,
  routes: (r) => `${prefixOf(r)} ${nexthopOf(r)}`,
  neighbours: (n) => `${n.family} ${n.ifindex} ${n.dst}`,
  rules: selector,
  nexthops: (nh) => nh.id,
};

// Per kind: the groups of each family it is watched in, the keys whose
// change alone is none (counters, timers), what the dump never shows, and
// whether the kernel removes or marks such objects without telling (see
// silent()), by the state of links or by their names.
const KINDS = {
  links: {
    groups: { unspec: [GROUP.link] },
    volatile: ['stats', 'stats64', 'afSpec.inet6.stats', 'afSpec.inet6.icmp6stats', 'afSpec.inet6.cacheinfo'],
  },
  addresses: { groups: { inet: [GROUP.ipv4Ifaddr], inet6: [GROUP.ipv6Ifaddr] }, volatile: ['cacheinfo'] },
  routes: {
    groups: { inet: [GROUP.ipv4Route], inet6: [GROUP.ipv6Route] },
    volatile: ['cacheinfo'],
    // Cached exceptions (PMTU) are notified, never dumped unasked.
    hidden: (r) => has(r.flags, 'cloned', RTM_F_CLONED),
    silent: true,
  },
  neighbours: {
    groups: { inet: [GROUP.neigh], inet6: [GROUP.neigh] },
    volatile: ['cacheinfo', 'probes'],
    hidden: (n) => has(n.flags, 'proxy', NTF_PROXY),
  },
  rules: { groups: { inet: [GROUP.ipv4Rule], inet6: [GROUP.ipv6Rule] }, volatile: [], silent: true, byName: true },
  nexthops: { groups: { unspec: [GROUP.nexthop], inet: [GROUP.nexthop], inet6: [GROUP.nexthop] }, volatile: [], silent: true },
};
const ALIASES = {
  link: 'links', address: 'addresses', route: 'routes', neighbour: 'neighbours', neighbor: 'neighbours',
  neighbors: 'neighbours', rule: 'rules', nexthop: 'nexthops',
};

// The ignored keys as a tree: true for a key ignored whole, a Map for one
// with some nested keys ignored ('afSpec.inet6.stats'). Made once a Set.
const trees = new WeakMap();
function treeOf(ignored) {
  let tree = trees.get(ignored);
  if (tree !== undefined) return tree;
  tree = new Map();
  for (const path of ignored) {
    const names = path.split('.');
    const last = names.pop();
    let node = tree;
    for (const name of names) {
      if (!node.has(name)) node.set(name, new Map());
      node = node.get(name);
      if (node === true) break;
    }
    if (node !== true) node.set(last, true);
  }
  trees.set(ignored, tree);
  return tree;
}

function differs(a, b, node) {
  if (a === b) return false;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return true;
  if (node === undefined || Array.isArray(b) || ArrayBuffer.isView(b)) return !isDeepStrictEqual(a, b);
  for (const key of Object.keys(b)) if (node.get(key) !== true && differs(a[key], b[key], node.get(key))) return true;
  for (const key of Object.keys(a)) if (!(key in b) && node.get(key) !== true) return true;
  return false;
}

// The top-level keys whose values differ, the keys (or nested key paths)
// in `ignored` aside.
function changedKeys(before, after, ignored) {
  const tree = treeOf(ignored);
  const changed = [];
  for (const key of Object.keys(after)) {
    const node = tree.get(key);
    if (node !== true && differs(before[key], after[key], node)) changed.push(key);
  }
  for (const key of Object.keys(before)) if (!(key in after) && tree.get(key) !== true) changed.push(key);
  return changed;
}

// Up, running and carrier: what the kernel flushes and marks routes and
// nexthops by without notifications.
const UNKNOWN = -1;
const linkState = (link) => (has(link.flags, 'up', IFF_UP) ? 1 : 0) |
  (has(link.flags, 'running', IFF_RUNNING) ? 2 : 0) | (has(link.flags, 'lowerUp', IFF_LOWER_UP) ? 4 : 0);

// Whether `object` has every key of `wanted` equal (the filter's keys are
// scalars: a table, an interface, a family).
function matches(object, wanted, keys) {
  for (const key of keys) if (object[key] !== wanted[key] && !isDeepStrictEqual(object[key], wanted[key])) return false;
  return true;
}

const closedError = () => Object.assign(new Error('the watcher is closed'), { code: 'ERR_NETLINK_CLOSED' });

// The changes for one consumer of `for await`. One that lags more than
// `maxBacklog` changes behind gets the rest coalesced per identity (the
// latest of each, in the order each first changed), so that what it holds
// is the cache's own objects once, not a history of them.
class Changes {
  constructor(watcher, { maxBacklog = 65536, signal } = {}) {
    this.watcher = watcher;
    this.maxBacklog = maxBacklog;
    this.queue = new Fifo();
    this.coalesced = undefined;
    // Of a delete coalesced from a change, the object the consumer holds.
    this.held = new WeakMap();
    this.waiter = undefined;
    this.failure = undefined;
    this.ended = false;
    this.signal = signal;
    this.onAbort = undefined;
    if (signal?.aborted) {
      this.fail(new AbortError(signal.reason));
      return;
    }
    if (signal) {
      this.onAbort = () => this.fail(new AbortError(signal.reason));
      signal.addEventListener('abort', this.onAbort, { once: true });
    }
    watcher.consumers.add(this);
  }

  [Symbol.asyncIterator]() { return this; }

  push(change) {
    const { waiter } = this;
    if (waiter !== undefined) {
      this.waiter = undefined;
      waiter.resolve({ value: change, done: false });
    } else if (this.coalesced !== undefined) {
      this.coalesce(change);
    } else {
      this.queue.push(change);
      if (this.queue.length > this.maxBacklog) {
        this.watcher.counts.coalesced++;
        this.coalesced = new Map();
        for (const queued of this.queue.drain()) this.coalesce(queued);
      }
    }
  }

  coalesce(change) {
    const { key } = change;
    const before = this.coalesced.get(key);
    if (before === undefined) {
      this.coalesced.set(key, change);
      return;
    }
    let merged;
    if (before.type === 'add') {
      merged = change.type === 'delete' ? undefined : { type: 'add', key, object: change.object };
    } else if (change.type === 'delete') {
      merged = { type: 'delete', key, object: change.object };
      // What the consumer holds is the object before the change: an add
      // after the delete is a change from it.
      if (before.type === 'change') this.held.set(merged, before.previous);
    } else {
      // A change after a change, or an add after a delete.
      const previous = before.type === 'change' ? before.previous : this.held.get(before) ?? before.object;
      const changed = changedKeys(previous, change.object, this.watcher.volatile);
      merged = changed.length === 0 ? undefined : { type: 'change', key, object: change.object, previous, changed };
    }
    if (merged === undefined) this.coalesced.delete(key);
    else this.coalesced.set(key, merged);
  }

  // How many changes wait for the consumer.
  get length() { return this.queue.length + (this.coalesced?.size ?? 0); }

  next() {
    if (this.queue.length > 0) return Promise.resolve({ value: this.queue.shift(), done: false });
    if (this.coalesced !== undefined) {
      const [key, change] = this.coalesced.entries().next().value;
      this.coalesced.delete(key);
      if (this.coalesced.size === 0) this.coalesced = undefined;
      return Promise.resolve({ value: change, done: false });
    }
    if (this.failure !== undefined) {
      const err = this.failure;
      this.failure = undefined;
      return Promise.reject(err);
    }
    if (this.ended) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve, reject) => { this.waiter = { resolve, reject }; });
  }

  return() {
    this.queue.clear();
    this.coalesced = undefined;
    this.end();
    return Promise.resolve({ value: undefined, done: true });
  }

  throw(err) {
    this.return();
    return Promise.reject(err);
  }

  stop() {
    this.ended = true;
    this.watcher.consumers.delete(this);
    if (this.onAbort) this.signal.removeEventListener('abort', this.onAbort);
    this.onAbort = undefined;
  }

  // What is queued is still handed out first.
  end() {
    if (this.ended) return;
    this.stop();
    const { waiter } = this;
    this.waiter = undefined;
    if (waiter) waiter.resolve({ value: undefined, done: true });
  }

  fail(err) {
    if (this.ended) return;
    this.stop();
    const { waiter } = this;
    this.waiter = undefined;
    if (waiter) waiter.reject(err);
    else this.failure = err;
  }
}

class Watcher extends EventEmitter {
  constructor(rt, kind, filter = {}, options = {}) {
    super();
    const name = ALIASES[kind] ?? kind;
    this.kind = KINDS[name];
    if (this.kind === undefined) throw new TypeError(`watch: no kind of object named ${JSON.stringify(kind)}`);
    if (typeof filter?.family === 'string' && this.kind.groups[filter.family] === undefined) {
      throw new RangeError(`family: ${name} are not watched in ${JSON.stringify(filter.family)}`);
    }
    const { receiveBuffer, noEnobufs = false, signal, maxRestarts = 4, volatile } = options;
    this.name = name;
    this.key = identities[name];
    this.volatile = new Set(volatile ?? this.kind.volatile);
    this.maxRestarts = maxRestarts;
    // The cache: identity to the typed layer's plain object.
    this.objects = new Map();
    this.consumers = new Set();
    this.counts = {
      notifications: 0, foreign: 0, ignored: 0, overruns: 0, passes: 0, resyncs: 0, restarts: 0, interrupted: 0,
      coalesced: 0, superseded: 0, refused: 0,
    };
    this.closed = false;
    this.ready = false;
    // The pass of the dump running, a reason for one more after it, the
    // identities notified since it began, and interrupted passes in a row.
    this.pass = undefined;
    this.again = undefined;
    this.notified = undefined;
    this.interruptions = 0;
    this.started = false;
    this.retrying = false;
    this.doubtful = false;
    // Routes: the keys of each prefix cached, made when first needed.
    this.routing = name === 'routes';
    this.prefixes = undefined;
    // Up, running and carrier of each link, for kinds the kernel flushes
    // silently.
    this.links = new Map();
    this.synced = new Promise((resolve, reject) => { this.settle = { resolve, reject }; });
    // Whoever does not wait for it still learns of a failure by 'error'.
    this.synced.catch(() => {});
    this.signal = signal;
    this.onAbort = undefined;
    if (signal?.aborted) throw new AbortError(signal.reason);
    // A socket of its own: its groups and overruns touch nothing else.
    // (Required here: index.js requires this file.)
    const { open } = require('.');
    const base = rt.options ?? {};
    // A datagram at a time: notifications and the dump's datagrams are
    // merged in the order the socket received them.
    this.rt = open({ ...base, notificationBuffer: receiveBuffer ?? base.notificationBuffer, receiveBatches: false });
    this.client = this.rt.client;
    this.collection = this.rt[name];
    this.types = this.collection.kind.types;
    try {
      if (noEnobufs) this.client.setOption(C.SOL_NETLINK, C.NETLINK_NO_ENOBUFS, true);
    } catch (err) {
      this.rt.close();
      throw err;
    }
    if (signal) {
      this.onAbort = () => this.shut(new AbortError(signal.reason));
      signal.addEventListener('abort', this.onAbort, { once: true });
    }
    this.start(filter).catch((err) => this.shut(err));
  }

  async start(filter) {
    const { message: wanted, closers } = await this.collection.prepare(filter, 'list', false);
    for (const close of closers) close();
    if (this.closed) return;
    const { groups } = this.kind;
    const families = wanted.family !== undefined ? [wanted.family] : Object.keys(groups);
    for (const family of families) {
      if (groups[family] === undefined) throw new RangeError(`family: ${this.name} are not watched in ${JSON.stringify(family)}`);
    }
    this.filter = filter;
    this.wanted = wanted;
    this.wantedKeys = Object.keys(wanted).filter((key) => wanted[key] !== undefined && key !== 'family');
    this.families = new Set(families);
    const join = new Set(families.flatMap((family) => groups[family]));
    if (this.kind.silent) {
      join.add(GROUP.link);
      if (this.name === 'routes') {
        if (this.families.has('inet')) join.add(GROUP.ipv4Ifaddr);
        join.add(GROUP.nexthop);
      }
    }
    for (const group of join) this.client.join(group);
    this.listen().catch((err) => this.shut(err));
    if (this.kind.silent) {
      for await (const link of this.rt.links.list()) {
        if (!this.links.has(link.index)) this.links.set(link.index, this.linkState(link));
      }
    }
    this.started = true;
    this.resync('sync');
  }

  // Notifications, from before the first dump to the close. Each is taken
  // in the turn of the datagram that brought it, as the dump's datagrams
  // are, so the two are merged in the order the socket received them.
  async listen() {
    while (!this.closed) {
      const notifications = this.client.notifications({ maxBacklog: Infinity });
      try {
        for await (const message of notifications) this.receive(message);
        return;
      } catch (err) {
        if (this.closed) return;
        // A cut datagram is a lost notification as well.
        if (!(err instanceof OverrunError) && err.code !== 'ERR_NETLINK_TRUNCATED') {
          this.shut(err);
          return;
        }
        this.overrun();
      }
    }
  }

  receive(message) {
    // Only the kernel's notifications describe its objects.
    if (message.sender !== 0) {
      this.counts.foreign++;
      return;
    }
    const { type } = message;
    if (type !== this.types.new && type !== this.types.del) {
      if (!this.kind.silent || !this.silent(message)) this.counts.ignored++;
      return;
    }
    const object = this.collection.family.decode(message);
    if (!this.accepts(object)) {
      this.counts.ignored++;
      return;
    }
    const key = this.key(object);
    if (!matches(object, this.wanted, this.wantedKeys)) {
      // One changed out of the filter (a link renamed, a route replaced by
      // one through another interface) is gone from it.
      if (this.routing && this.replaced(message, object, key, false)) {
        this.counts.ignored++;
        return;
      }
      if (this.objects.has(key)) {
        this.notified?.add(key);
        this.remove(key);
      }
      this.counts.ignored++;
      return;
    }
    this.counts.notifications++;
    this.notified?.add(key);
    if (this.routing && this.replaced(message, object, key, true)) return;
    if (type === this.types.del) this.remove(key);
    else this.put(key, object);
    // A rule of a priority a goto targets resolves it, or leaves it
    // unresolved, without a word of the kernel's about the goto.
    if (this.name === 'rules' && this.targeted(object.priority ?? 0)) this.resync('rule');
    // Nexthop groups lose members the kernel removes without a word.
    if (type === this.types.del && this.name === 'nexthops') this.resync('nexthop');
  }

  // The kernel flushes IPv4 routes and nexthops of a link that goes down or
  // away, and routes of a deleted IPv4 address or nexthop, and marks routes
  // dead or linkdown as carriers come and go, all without notifications:
  // those events start a fresh pass. Whether the message was one of them.
  silent(message) {
    const { links, addresses, nexthops } = this.rt;
    const { type } = message;
    if (type === links.kind.types.new || type === links.kind.types.del) {
      const link = links.family.decode(message);
      // AF_BRIDGE messages of the same group describe bridge ports.
      if (link.family !== 'unspec') return false;
      const before = this.links.get(link.index);
      if (type === links.kind.types.del) {
        this.links.delete(link.index);
        this.resync('link');
        return true;
      }
      const state = this.linkState(link);
      this.links.set(link.index, state);
      // Rules name interfaces: one registered or renamed may attach them.
      if (before !== state && (before !== undefined || this.kind.byName)) this.resync('link');
      return true;
    }
    if (type === addresses.kind.types.del) {
      if (addresses.family.decode(message).family === 'inet') this.resync('address');
      return true;
    }
    if (type === nexthops.kind.types.del) {
      this.resync('nexthop');
      return true;
    }
    return false;
  }

  // Whether a cached goto rule targets `priority`.
  targeted(priority) {
    for (const rule of this.objects.values()) if (rule.action === 'goto' && rule.goto === priority) return true;
    return false;
  }

  // What the kernel flushes or marks this kind's objects by, of a link.
  linkState(link) { return this.kind.byName ? link.ifname : linkState(link); }

  // What a route notification says about routes of the same prefix with
  // other next hops, which the kernel does not name: a replace took the
  // first of them, an appended IPv6 next hop joined them into one route,
  // and a next hop deleted left the rest of one. A pass settles which, when
  // the cache cannot. A route out of the filter only takes others out.
  // Whether it did.
  replaced(message, route, key, wanted) {
    const del = message.type === this.types.del;
    const replace = !del && (message.flags & NLM_F_REPLACE) !== 0;
    const append = !del && !replace && route.family === 'inet6' && (message.flags & NLM_F_APPEND) !== 0;
    const cached = this.objects.has(key);
    if (del ? cached || !wanted : !replace && !append) return false;
    const keys = this.prefixIndex().get(prefixOf(route));
    const others = keys === undefined ? 0 : typeof keys === 'string' ? (keys === key ? 0 : 1) : keys.size - (keys.has(key) ? 1 : 0);
    if (others === 0) return false;
    if (replace && !cached && others === 1) {
      this.remove(typeof keys === 'string' ? keys : [...keys].find((k) => k !== key));
      if (wanted) this.put(key, route);
      return true;
    }
    if (wanted && !del) this.put(key, route);
    this.resync('route');
    return true;
  }

  prefixIndex() {
    if (this.prefixes === undefined) {
      this.prefixes = new Map();
      for (const [key, route] of this.objects) this.indexed(key, route);
    }
    return this.prefixes;
  }

  accepts(object) {
    return this.families.has(object.family) && !this.kind.hidden?.(object);
  }

  put(key, object, pass) {
    const previous = this.objects.get(key);
    this.objects.set(key, object);
    if (previous === undefined) {
      if (this.prefixes !== undefined) this.indexed(key, object);
      if (pass) pass.added++;
      if (this.heard('add')) this.publish({ type: 'add', key, object });
      return;
    }
    const changed = changedKeys(previous, object, this.volatile);
    if (changed.length === 0) return;
    if (pass) pass.changed++;
    if (this.heard('change')) this.publish({ type: 'change', key, object, previous, changed });
  }

  remove(key, pass) {
    const object = this.objects.get(key);
    if (object === undefined) return;
    this.objects.delete(key);
    if (this.prefixes !== undefined) this.unindexed(key, object);
    if (pass) pass.deleted++;
    if (this.heard('delete')) this.publish({ type: 'delete', key, object });
  }

  // One key of a prefix is a string; more are a Set.
  indexed(key, route) {
    const prefix = prefixOf(route);
    const keys = this.prefixes.get(prefix);
    if (keys === undefined) this.prefixes.set(prefix, key);
    else if (typeof keys === 'string') this.prefixes.set(prefix, new Set([keys, key]));
    else keys.add(key);
  }

  unindexed(key, route) {
    const prefix = prefixOf(route);
    const keys = this.prefixes.get(prefix);
    if (typeof keys === 'string') {
      this.prefixes.delete(prefix);
    } else if (keys !== undefined) {
      keys.delete(key);
      if (keys.size === 1) this.prefixes.set(prefix, keys.values().next().value);
    }
  }

  // Whether anybody takes changes of `type`.
  heard(type) { return this.consumers.size !== 0 || this.listenerCount(type) !== 0; }

  publish(change) {
    for (const consumer of this.consumers) consumer.push(change);
    this.tell(change.type, change);
  }

  // Listeners run in the order of the changes; one that throws does not
  // stop the watcher, and its error is uncaught as from any event.
  tell(event, value) {
    if (this.listenerCount(event) === 0) return;
    try {
      this.emit(event, value);
    } catch (err) {
      process.nextTick(() => { throw err; });
    }
  }

  // A fresh pass, now or after the one running.
  resync(reason) {
    if (this.closed || !this.started) return;
    if (this.pass !== undefined) {
      this.again ??= reason;
      return;
    }
    this.run(reason);
  }

  run(reason) {
    const pass = { reason, seen: new Set(), abandoned: false, added: 0, changed: 0, deleted: 0, restarts: 0 };
    this.pass = pass;
    this.notified = undefined;
    this.counts.passes++;
    this.dump(pass).then(() => this.passed(pass), (err) => this.failed(pass, err));
  }

  async dump(pass) {
    const restarted = () => {
      // An interrupted pass is asked for anew: what it showed is no proof
      // of what it did not.
      pass.seen = new Set();
      pass.restarts++;
      if (pass === this.pass) {
        this.counts.restarts++;
        this.notified = undefined;
      }
    };
    try {
      await this.passOf(pass, restarted);
    } catch (err) {
      // The kernel refuses a dump by an interface that is gone: it has
      // nothing of it.
      if (err.code !== 'ENODEV' || this.wantedKeys.length === 0) throw err;
      pass.seen = new Set();
      if (pass === this.pass) this.notified ??= new Set();
    }
  }

  // The filter as resolved at the start (an interface's index, not its
  // name): the notifications are matched by it, and a name resolved anew
  // may be gone, or another interface's.
  async passOf(pass, restarted) {
    for await (const objects of this.collection.batches(this.wanted, restarted)) {
      if (pass.abandoned || this.closed) break;
      // Tombstones begin with the dump's first datagram, which the kernel
      // made as it took the request: what was notified before it is older.
      // Before it, too, a notification may have been followed by one of the
      // same object that the kernel dropped without a word (it reports one
      // overrun until the socket has been read empty), and would keep the
      // dump's newer copy out.
      if (this.notified === undefined) {
        this.notified = new Set();
        // The same holds for the links' states read since an overrun: the
        // next notification of each starts a pass.
        if (this.doubtful) {
          this.doubtful = false;
          for (const index of this.links.keys()) this.links.set(index, UNKNOWN);
        }
      }
      for (const object of objects) {
        if (!this.accepts(object)) continue;
        const key = this.key(object);
        pass.seen.add(key);
        // Notified since the pass began: the notification is as new.
        if (this.notified.has(key)) this.counts.superseded++;
        else this.put(key, object, pass);
      }
    }
  }

  passed(pass) {
    if (pass !== this.pass || this.closed) return;
    for (const key of this.objects.keys()) {
      if (!pass.seen.has(key) && !this.notified?.has(key)) this.remove(key, pass);
    }
    this.pass = undefined;
    this.notified = undefined;
    this.interruptions = 0;
    const { reason, added, changed, deleted, restarts } = pass;
    if (!this.ready) {
      this.ready = true;
      this.settle.resolve();
      this.tell('synced', { added, restarts });
    } else {
      this.counts.resyncs++;
      this.tell('resync', { reason, added, changed, deleted, restarts });
    }
    const again = this.again;
    this.again = undefined;
    if (again !== undefined) this.run(again);
  }

  failed(pass, err) {
    if (pass !== this.pass || this.closed) return;
    this.pass = undefined;
    if (err.code === 'ERR_NETLINK_DUMP_INTERRUPTED' && this.interruptions < this.maxRestarts) {
      this.interruptions++;
      this.counts.interrupted++;
      this.run(pass.reason);
      return;
    }
    // The kernel answers ENOBUFS to a dump whose first datagram finds the
    // receive buffer full, and yet goes on with it once the socket has been
    // read; a dump asked for meanwhile gets EBUSY. Asked for again shortly.
    if (err.code === 'ENOBUFS' || err.code === 'EBUSY') {
      this.counts.refused++;
      this.retrying = true;
      setTimeout(() => {
        this.retrying = false;
        if (!this.closed && this.pass === undefined) this.run(pass.reason);
      }, 10);
      return;
    }
    this.shut(err);
  }

  // Notifications were lost: what the cache holds may be old.
  overrun() {
    this.counts.overruns++;
    this.doubtful = this.kind.silent === true;
    const { pass } = this;
    if (pass !== undefined) {
      pass.abandoned = true;
      this.pass = undefined;
    }
    this.again = undefined;
    this.run('overrun');
  }

  // The changes from now on, as an async iterator.
  changes(options) {
    const changes = new Changes(this, options);
    if (this.closed) changes.end();
    return changes;
  }

  [Symbol.asyncIterator]() { return this.changes(); }

  // Whether a pass is running or due.
  get syncing() { return this.pass !== undefined || this.again !== undefined || this.retrying; }

  get stats() {
    const { overruns, dropped } = this.client.stats;
    return { ...this.counts, objects: this.objects.size, socketOverruns: overruns, dropped };
  }

  close() { this.shut(); }

  // Closes, with the error that ended it, if any.
  shut(err) {
    if (this.closed) return;
    this.closed = true;
    if (this.onAbort) this.signal.removeEventListener('abort', this.onAbort);
    this.onAbort = undefined;
    this.pass = undefined;
    this.notified = undefined;
    this.rt.close();
    this.settle.reject(err ?? closedError());
    for (const consumer of [...this.consumers]) {
      if (err) consumer.fail(err);
      else consumer.end();
    }
    if (err && !(err instanceof AbortError)) this.tell('error', err);
    this.tell('close');
  }
}

function watch(rt, kind, filter, options) {
  return new Watcher(rt, kind, filter, options);
}

module.exports = { watch, Watcher, identities, changedKeys };
