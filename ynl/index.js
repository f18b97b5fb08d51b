'use strict';
// Netlink families described by the kernel's YNL specs, as objects:
//
//   const ynl = require('talvorin/ynl');
//   const ethtool = await ynl.open('ethtool', { specDirs: ['linux/Documentation/netlink/specs'] });
//   const channels = await ethtool.channelsGet({ header: { devName: 'eth0' } });
//   for await (const dev of ethtool.dump.linkinfoGet()) ...
//   for await (const { name, object } of ethtool.notifications(['monitor'])) ...
//   ethtool.close();
//
// Each operation is a method in camelCase taking and returning plain
// objects in the YNL file's names: a `do` resolves with its reply (or
// undefined), a `dump` is an async iterable with toArray(). Generic netlink
// ids and groups are resolved through nlctrl once, on the protocol client,
// whose matching, windows, overruns, interrupted dumps, aborts, timeouts
// and namespaces hold for every family. A family with no spec at hand is
// opened from the kernel's own policies (./policy.js).

const { Client, constants: C, genl, NetlinkError } = require('../protocol');
const { retitle } = require('../protocol/errors');
const { NLMSG_HDRLEN } = require('../protocol/message');
const {
  align, u16At, NLA_HDRLEN, NLA_TYPE_MASK, AttributeEncoder,
} = require('../protocol/attributes');
const { camel, compile } = require('../schema');

let byNumber;
const load = require('./load');

const netnsPath = (netns) => (typeof netns === 'string' && !netns.includes('/') ? `/run/netns/${netns}` : netns);

// The objects of a dump: an async iterable with toArray(), which returns
// the objects of one complete pass (an interrupted dump is repeated).
class Listing {
  constructor(run) { this.run = run; }

  async* [Symbol.asyncIterator]() {
    for await (const objects of this.run()) yield* objects;
  }

  async toArray() {
    const all = [];
    for await (const objects of this.run(() => { all.length = 0; })) all.push(...objects);
    return all;
  }
}

// One operation's message in one direction: its fixed header and set.
// A dump may have a set of its own (a family opened from its policies).
function shape(family, op, mode) {
  const setName = mode === 'dump' && op.dumpAttributeSet !== undefined ? op.dumpAttributeSet : op.attributeSet;
  return {
    op,
    setName,
    header: op.fixedHeader === undefined ? undefined : family.struct(op.fixedHeader),
    set: setName === undefined ? undefined : family.set(setName),
  };
}

class YnlFamily {
  // `spec` is what load.read() returns; `client` a protocol Client of the
  // family's protocol; `genlFamily` what nlctrl said of it (generic only).
  // `hooks.check(engineSpec, setName, object)` checks a request before it
  // is encoded.
  constructor(spec, client, genlFamily, hooks = {}) {
    this.hooks = hooks;
    this.spec = spec;
    this.name = spec.name;
    this.client = client;
    this.genl = genlFamily;
    this.id = genlFamily?.id;
    this.engine = spec.family;
    this.consts = spec.consts;
    // Generic netlink has a 4-byte header (cmd, version, reserved) before
    // the family's own.
    this.genlHeader = genlFamily ? C.GENL_HDRLEN : 0;
    // Operations by reply number: how a message the kernel sends is read.
    this.replies = new Map();
    this.shapes = new Map();
    this.byName = new Map();
    for (const op of spec.operations) {
      this.byName.set(op.name, op);
      this.byName.set(op.key, op);
      if (op.reply !== undefined && !this.replies.has(op.reply)) this.replies.set(op.reply, op);
    }
    // By request number too, where no name is that number.
    for (const op of spec.operations) {
      if (op.request !== undefined && !this.byName.has(String(op.request))) this.byName.set(String(op.request), op);
    }
    // Sets by name with their attributes by number, for naming what the
    // kernel says is missing.
    this.rawSets = new Map(spec.engineSpec['attribute-sets'].map((s) => [s.name, new Map(s.attributes.map((a) => [a.value, a]))]));
    this.dump = {};
    for (const op of spec.operations) {
      // An operation named as a member (close, list) is reached by call(),
      // and so is one named then: a family with a then method would be a
      // thenable, which await (of open() itself) takes apart.
      if (!(op.key in this) && op.key !== 'then') {
        if (op.do) this[op.key] = (request, options) => this.doRequest(op, request, options);
        else if (op.dump) this[op.key] = (request, options) => this.dumpRequest(op, request, options);
      }
      if (op.dump) this.dump[op.key] = (request, options) => this.dumpRequest(op, request, options);
    }
  }

  // An operation's header and set, looked up once (decoding asks per message).
  shape(op, mode) {
    const key = mode === 'dump' ? 'dump' : 'do';
    let shapes = this.shapes.get(op);
    if (shapes === undefined) this.shapes.set(op, (shapes = {}));
    return (shapes[key] ??= shape(this.engine, op, key));
  }

  operation(name) {
    const op = this.byName.get(typeof name === 'number' ? String(name) : name);
    if (!op) throw new RangeError(`family ${this.name} has no operation ${JSON.stringify(name)}`);
    return op;
  }

  // The request of an operation as the protocol client takes it.
  build(op, object = {}, mode = 'do') {
    if (op.request === undefined) throw new TypeError(`${this.name} ${op.name} is not a request`);
    if (object === null || typeof object !== 'object') {
      throw new TypeError(`${op.key}: a request is an object, not ${object === null ? 'null' : typeof object}`);
    }
    const { header, set, setName } = this.shape(op, mode);
    if (this.hooks.check) this.hooks.check(this.spec.engineSpec, setName, object, '');
    let fixed;
    if (header) {
      fixed = Buffer.alloc(header.size);
      header.encode(fixed, 0, object, '', set);
    }
    const e = new AttributeEncoder(128);
    // An operation with no set (one the kernel gives no policy) takes its
    // attributes by number.
    (set ?? this.byNumber()).encode(e, object, '', header);
    const payload = e.finish();
    const headers = this.genl ? [genl.header(op.request, this.spec.version), ...(fixed ? [fixed] : [])] : fixed ? [fixed] : [];
    const headerBytes = headers.length ? Buffer.concat(headers) : undefined;
    const attributesAt = NLMSG_HDRLEN + (headerBytes ? align(headerBytes.length) : 0);
    return {
      type: this.genl ? this.id : op.request,
      header: headerBytes,
      attributes: payload,
      locate: (request, offset) => this.locate(set, request, offset, attributesAt, header),
      attributesAt,
    };
  }

  // The names of what an acknowledgement's offset points at.
  locate(set, request, offset, attributesAt, header) {
    const { buffer, offset: base, length } = request;
    if (offset < NLMSG_HDRLEN || offset >= length) return undefined;
    const fixedAt = attributesAt - (header ? align(header.size) : 0);
    if (header && offset >= fixedAt && offset < fixedAt + header.size) {
      const field = header.members.find((m) => offset - fixedAt >= m.offset && offset - fixedAt < m.offset + m.size);
      return { header: field ? field.key : offset - fixedAt };
    }
    if (offset < attributesAt) return { header: offset - NLMSG_HDRLEN };
    if (!set) return undefined;
    const names = [];
    set.locate(buffer, base + attributesAt, base + length, base + offset, names);
    return names.length ? { path: names.map((n) => n.type), names: names.map((n) => n.key) } : undefined;
  }

  // The kernel's missing attribute (and the nest it is missing from) by
  // the YNL file's names.
  nameMissing(err, op, built, mode) {
    const ack = err.ack;
    let { setName } = this.shape(op, mode);
    if (!(err instanceof NetlinkError) || !ack || ack.missingType === undefined || setName === undefined) return err;
    const keys = [];
    if (ack.missingNest !== undefined) {
      const at = ack.missingNest - built.attributesAt;
      const path = typesAt(built.attributes, 0, built.attributes.length, at);
      for (const type of path) {
        const attr = this.rawSets.get(setName)?.get(type);
        if (!attr || attr['nested-attributes'] === undefined) return err;
        keys.push(attr.name);
        setName = attr['nested-attributes'];
      }
    }
    const missing = this.rawSets.get(setName)?.get(ack.missingType);
    if (!missing) return err;
    ack.missing = [...keys, missing.name].map(camel).join('.');
    err.message = err.message.replace(/ \(missing attribute [^)]*\)$/, '') + ` (missing attribute ${ack.missing})`;
    return err;
  }

  // `options.flags` are netlink flags to add (NLM_F_CREATE, NLM_F_EXCL, ...),
  // the rest the client's (signal, timeout).
  async doRequest(op, object, options = {}) {
    const { flags, ...rest } = options;
    const built = this.build(op, object);
    if (flags !== undefined) built.flags = flags;
    let replies;
    try {
      replies = await this.client.request(built, rest);
    } catch (err) {
      throw this.nameMissing(err, op, built, 'do');
    }
    const reply = replies.find((m) => this.answers(m));
    return reply === undefined ? undefined : this.decode(reply, op);
  }

  // An operation by name (or command number) as a request: its reply.
  call(name, object, options) {
    const op = this.operation(name);
    if (!op.do) return Promise.reject(new TypeError(`${this.name} ${op.name} has no do`));
    return this.doRequest(op, object, options);
  }

  // An operation by name (or command number) as a dump: its objects.
  list(name, object, options) {
    const op = this.operation(name);
    if (!op.dump) throw new TypeError(`${this.name} ${op.name} has no dump`);
    return this.dumpRequest(op, object, options);
  }

  dumpRequest(op, object, options = {}) {
    const built = this.build(op, object, 'dump');
    const family = this;
    return new Listing(async function* run(onRestart) {
      // The caller's onRestart hears of a restart too (toArray's only drops what it has).
      const dump = family.client.dump(built, {
        ...options,
        batch: true,
        onRestart: (restarts) => {
          if (onRestart) onRestart(restarts);
          if (options.onRestart) options.onRestart(restarts);
        },
      });
      try {
        for await (const messages of dump) {
          const objects = [];
          for (const m of messages) if (family.answers(m)) objects.push(family.decode(m, op, 'dump'));
          yield objects;
        }
      } catch (err) {
        throw family.nameMissing(err, op, built, 'dump');
      }
    });
  }

  // Whether a message is one of the family's (not a control message);
  // a raw family answers with other types than it is asked with.
  answers(message) {
    return this.genl ? message.type === this.id : message.type >= C.NLMSG_MIN_TYPE;
  }

  // The plain object of a message of this family; a reply the YNL file does
  // not number is read as the request's operation has it.
  decode(message, request, mode) {
    const { buffer } = message;
    let at = message.offset + NLMSG_HDRLEN;
    const end = message.offset + message.length;
    const op = this.replies.get(this.genl ? buffer[at] : message.type) ?? request;
    at += this.genlHeader;
    const out = {};
    // A command the family does not name (a notification of a family opened
    // from its policies, or of a newer kernel): its attributes by number.
    if (!op) return this.genl ? this.byNumber().decode(buffer, at, end, out) : out;
    const { header, set } = this.shape(op, op === request ? mode : undefined);
    if (header) {
      header.decode(buffer, at, end - at, out);
      at += align(header.size);
    }
    (set ?? this.byNumber()).decode(buffer, at, end, out);
    return out;
  }

  // A set that knows no attribute: every one is kept by number.
  byNumber() {
    byNumber ??= compile({ name: 'unknown', 'attribute-sets': [{ name: 'unknown', attributes: [] }] }).set('unknown');
    return byNumber;
  }

  // The name of a message's operation; a generic command the family does
  // not name, by its number.
  operationOf(message) {
    const cmd = message.buffer[message.offset + NLMSG_HDRLEN];
    const op = this.replies.get(this.genl ? cmd : message.type);
    return op ? op.name : this.genl ? String(cmd) : undefined;
  }

  // Notifications of the multicast groups named: { name, object, message }.
  async* notifications(groups, options) {
    for (const name of groups) this.join(name);
    for await (const message of this.client.notifications(options)) {
      if (this.genl && message.type !== this.id) continue;
      const name = this.operationOf(message);
      if (name === undefined) continue;
      yield { name, object: this.decode(message), message };
    }
  }

  join(name) {
    if (this.genl) return genl.join(this.client, this.genl, name);
    const group = this.spec.groups.find((g) => g.name === name);
    if (!group || group.value === undefined) throw new RangeError(`family ${this.name} has no multicast group ${JSON.stringify(name)}`);
    this.client.join(group.value);
    return group.value;
  }

  close() { this.client.close(); }
}

// The attribute types from b[start, end) down to the one at `target`.
function typesAt(b, start, end, target) {
  const path = [];
  for (let at = start; at + NLA_HDRLEN <= end;) {
    const length = u16At(b, at);
    if (length < NLA_HDRLEN || at + length > end) break;
    if (target >= at && target < at + align(length)) {
      path.push(u16At(b, at + 2) & NLA_TYPE_MASK);
      if (target === at) return path;
      end = at + length;
      at += NLA_HDRLEN;
      continue;
    }
    at += align(length);
  }
  return path;
}

function clientOptions(options) {
  const { netns, specDirs, policy, ...rest } = options;
  return { ...rest, ...(netns === undefined ? {} : { netns: netnsPath(netns) }) };
}

// A family by name or spec path: its spec loaded, its ids resolved. Without
// a spec at hand (or with `policy: true`), a generic family is opened from
// the kernel's policies.
async function open(name, options = {}) {
  let spec;
  let unfound;
  if (options.policy !== true) {
    try {
      spec = name !== null && typeof name === 'object' && name.engineSpec ? name : load.read(name, options);
    } catch (err) {
      if (err.code !== 'ENOENT' || typeof name !== 'string' || name.includes('/')) throw err;
      unfound = err;
    }
  }
  if (spec === undefined) {
    try {
      return await require('./policy').open(name, options);
    } catch (err) {
      // Neither way opens it: say both.
      if (unfound && err instanceof NetlinkError && err.family === name) retitle(err, `${err.message}, and ${unfound.message}`);
      throw err;
    }
  }
  const protocol = spec.protocol === 'netlink-raw' ? spec.protonum : C.NETLINK_GENERIC;
  const client = new Client(protocol, clientOptions(options));
  try {
    const info = protocol === C.NETLINK_GENERIC ? await genl.resolve(client, spec.name, options) : undefined;
    return new YnlFamily(spec, client, info);
  } catch (err) {
    client.close();
    throw err;
  }
}

module.exports = {
  open, load: load.read, find: load.find, SpecError: require('./validate').SpecError, YnlFamily, Listing, clientOptions,
};
