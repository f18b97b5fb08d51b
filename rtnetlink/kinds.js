'use strict';
// What each kind of rtnetlink object needs beyond its table: the message
// types, the keys the kernel filters dumps by, the keys it only reports,
// and prepare(), which turns the forms people write (`dev: 'eth0'`,
// `address: '10.0.0.1/24'`) into the kernel's and fills in the defaults
// iproute2 uses.

const { familyOf } = require('../schema/addresses');
const { describe } = require('../protocol/attributes');
const { constants: RTM } = require('../families/rtnetlink');

const IFF_UP = 1;

// 'a.b.c.d/len' into the address and its length; 'default' is the empty prefix.
function splitPrefix(text, path) {
  if (typeof text !== 'string') return { address: text, length: undefined };
  if (text === 'default') return { address: undefined, length: 0 };
  const slash = text.indexOf('/');
  if (slash === -1) return { address: text, length: undefined };
  const length = Number(text.slice(slash + 1));
  const address = text.slice(0, slash);
  const full = familyOf(address) === 10 ? 128 : 32;
  if (!Number.isInteger(length) || length < 0 || length > full || text.slice(slash + 1) === '') {
    throw new RangeError(`${path}: ${JSON.stringify(text)} has no prefix length in [0, ${full}]`);
  }
  return { address, length };
}

// The family of the first address among `keys`, unless one is given.
function inferFamily(m, keys) {
  if (m.family !== undefined) return;
  for (const key of keys) {
    const family = familyOf(m[key]);
    if (family !== undefined) {
      m.family = family === 10 ? 'inet6' : 'inet';
      return;
    }
  }
}

// `dev` (a name or an index) into the key the kernel reads.
async function device(m, key, ctx, from = 'dev') {
  if (m[from] === undefined) return;
  const dev = m[from];
  delete m[from];
  m[key] = await ctx.rt.index(dev, from);
}

// Interface names given under keys that hold an index, into the index.
async function indexes(m, keys, ctx, path = '') {
  for (const key of keys) if (typeof m[key] === 'string') m[key] = await ctx.rt.index(m[key], path + key);
}

// A prefix key ('dst: 10.0.0.0/8') into the address and its length key.
function prefix(m, key, lengthKey) {
  if (m[key] === undefined) return;
  const { address, length } = splitPrefix(m[key], key);
  if (address === undefined) delete m[key];
  else m[key] = address;
  if (length !== undefined) m[lengthKey] ??= length;
}

const links = {
  name: 'links',
  table: 'link',
  types: { new: RTM.RTM_NEWLINK, del: RTM.RTM_DELLINK, get: RTM.RTM_GETLINK },
  getByRequest: () => true,
  // A link is changed by RTM_NEWLINK without flags (NLM_F_REPLACE is refused).
  setFlags: 0,
  dumpFilter: ['family', 'master', 'linkinfo'],
  // The kernel refuses a get with other attributes or header fields, and
  // some a link reports (netnsImmutable) in any request: a listed link is
  // asked for and deleted by these alone.
  only: {
    get: ['family', 'index', 'ifname', 'altIfname', 'extMask', 'targetNetnsid'],
    del: ['family', 'index', 'ifname', 'altIfname', 'group'],
  },
  readOnly: ['stats', 'stats64', 'operstate', 'carrierChanges', 'carrierUpCount', 'carrierDownCount', 'qdisc',
    'map', 'afSpec', 'xdp', 'permAddress', 'parentDevName', 'parentDevBusName', 'linkNetnsid', 'newNetnsid',
    'promiscuity', 'allmulti', 'carrier', 'protoDown', 'protoDownReason', 'linkmode', 'ifalias', 'propList',
    'physPortId', 'physSwitchId', 'physPortName', 'event', 'newIfindex', 'devlinkPort', 'netnsImmutable',
    'dpllPin', 'headroom', 'tailroom', 'maxPacingOffloadHorizon', 'tsoMaxSize', 'tsoMaxSegs'],
  // The same inside a kind's data, and inside the data of a port of a kind.
  readOnlyData: { bridge: ['fdbNLearned'], macvlan: ['bcQueueLenUsed', 'macaddrCount'] },
  readOnlySlaveData: { bridge: ['mcastNGroups', 'mcastEhtHostsCnt'] },
  async prepare(m, ctx) {
    m.family ??= 'unspec';
    if (m.up !== undefined) {
      const up = m.up;
      delete m.up;
      if (typeof up !== 'boolean') throw new TypeError(`up: true or false, not ${describe(up)}`);
      const flags = Array.isArray(m.flags) ? [...m.flags] : m.flags ?? [];
      if (Array.isArray(flags)) {
        const others = flags.filter((f) => f !== 'up');
        m.flags = up ? [...others, 'up'] : others;
      } else {
        m.flags = up ? flags | IFF_UP : flags & ~IFF_UP;
      }
      m.change = Array.isArray(m.change) ? [...new Set([...m.change, 'up'])] : (m.change ?? 0) | IFF_UP;
    } else if (ctx.op !== 'list' && m.flags !== undefined && m.change === undefined) {
      // Flags given alone change exactly those given, as iproute2 does.
      m.change = m.flags;
    }
    if (m.dev !== undefined) {
      // A link is named by its name or its index; renaming needs the index.
      if (typeof m.dev === 'string' && m.ifname === undefined) {
        m.ifname = m.dev;
        delete m.dev;
      } else {
        await device(m, 'index', ctx);
      }
    }
    await indexes(m, ['index', 'master', 'link'], ctx);
    if (m.netns !== undefined) {
      m.netNsFd = ctx.rt.namespaceFd(m.netns, ctx.closers);
      delete m.netns;
    }
    // A vxlan reports remcsumRx 0, and the kernel counts the bits of remote
    // checksum offload as used when the attribute is there at all, even 0:
    // beside the reserved bits it reports too, that is a refusal.
    if (ctx.op === 'new' && m.linkinfo?.kind === 'vxlan' && m.linkinfo.data?.remcsumRx === 0) {
      const { remcsumRx, ...data } = m.linkinfo.data;
      m.linkinfo = { ...m.linkinfo, data };
    }
    if (ctx.op !== 'list') {
      for (const [key, kind, reported] of [['data', 'kind', this.readOnlyData], ['slaveData', 'slaveKind', this.readOnlySlaveData]]) {
        const data = m.linkinfo?.[key];
        const keys = reported[m.linkinfo?.[kind]];
        if (!keys || !data || typeof data !== 'object' || ArrayBuffer.isView(data)) continue;
        const rest = { ...data };
        for (const name of keys) delete rest[name];
        m.linkinfo = { ...m.linkinfo, [key]: rest };
      }
    }
    const peer = m.linkinfo?.data?.peer;
    if (peer && typeof peer === 'object') {
      const p = { ...peer };
      p.family ??= 'unspec';
      if (p.netns !== undefined) {
        p.netNsFd = ctx.rt.namespaceFd(p.netns, ctx.closers, 'linkinfo.data.peer.netns');
        delete p.netns;
      }
      m.linkinfo = { ...m.linkinfo, data: { ...m.linkinfo.data, peer: p } };
    }
  },
};

const addresses = {
  name: 'addresses',
  table: 'address',
  types: { new: RTM.RTM_NEWADDR, del: RTM.RTM_DELADDR, get: RTM.RTM_GETADDR },
  dumpFilter: ['family', 'index'],
  readOnly: ['cacheinfo'],
  async prepare(m, ctx) {
    await device(m, 'index', ctx);
    await indexes(m, ['index'], ctx);
    prefix(m, 'address', 'prefixlen');
    prefix(m, 'local', 'prefixlen');
    inferFamily(m, ['local', 'address']);
    if (ctx.op !== 'list') {
      // The kernel takes IFA_LOCAL as the address, IFA_ADDRESS as the
      // peer's: for an address without a peer both are the same.
      if (m.local === undefined && m.address !== undefined) m.local = m.address;
      if (m.address === undefined && m.local !== undefined) m.address = m.local;
      if (m.family === 'inet6') delete m.broadcast;
    }
  },
};

const routes = {
  name: 'routes',
  table: 'route',
  types: { new: RTM.RTM_NEWROUTE, del: RTM.RTM_DELROUTE, get: RTM.RTM_GETROUTE },
  dumpFilter: ['family', 'table', 'protocol', 'type', 'oif'],
  readOnly: ['cacheinfo', 'expires'],
  async prepare(m, ctx) {
    await device(m, 'oif', ctx);
    await indexes(m, ['oif', 'iif'], ctx);
    if (Array.isArray(m.multipath)) {
      m.multipath = await Promise.all(m.multipath.map(async (hop, i) => {
        if (hop === null || typeof hop !== 'object') return hop;
        const { dev, ...rest } = hop;
        if (dev !== undefined) rest.ifindex = await ctx.rt.index(dev, `multipath.${i}.dev`);
        await indexes(rest, ['ifindex'], ctx, `multipath.${i}.`);
        return rest;
      }));
    }
    prefix(m, 'dst', 'dstLen');
    prefix(m, 'src', 'srcLen');
    inferFamily(m, ['dst', 'gateway', 'src', 'prefsrc']);
    if (m.family === undefined && Array.isArray(m.multipath)) {
      inferFamily(m, []);
      const hop = m.multipath.find((h) => familyOf(h?.gateway) !== undefined);
      if (hop) m.family = familyOf(hop.gateway) === 10 ? 'inet6' : 'inet';
    }
    if (ctx.op === 'list') return;
    m.family ??= 'inet';
    m.table ??= 'main';
    m.dstLen ??= 0;
    if (ctx.op === 'del') {
      m.scope ??= 'nowhere';
      return;
    }
    if (!ctx.defaults) return;
    m.protocol ??= 'boot';
    m.type ??= 'unicast';
    if (m.scope === undefined) {
      const { type } = m;
      if (type === 'local' || type === 'nat') m.scope = 'host';
      else if (type === 'broadcast' || type === 'multicast' || type === 'anycast') m.scope = 'link';
      else if ((type === 'unicast' || type === 'unspec') && m.gateway === undefined && m.via === undefined &&
        m.multipath === undefined && m.nhId === undefined) m.scope = 'link';
      else m.scope = 'universe';
    }
  },
};

const neighbours = {
  name: 'neighbours',
  table: 'neighbour',
  types: { new: RTM.RTM_NEWNEIGH, del: RTM.RTM_DELNEIGH, get: RTM.RTM_GETNEIGH },
  dumpFilter: ['family', 'ifindex', 'master'],
  readOnly: ['cacheinfo', 'probes'],
  async prepare(m, ctx) {
    await device(m, 'ifindex', ctx);
    await indexes(m, ['ifindex', 'master'], ctx);
    inferFamily(m, ['dst']);
    if (ctx.op === 'new' && ctx.defaults) m.state ??= ['permanent'];
  },
};

const rules = {
  name: 'rules',
  table: 'rule',
  types: { new: RTM.RTM_NEWRULE, del: RTM.RTM_DELRULE, get: RTM.RTM_GETRULE },
  dumpFilter: ['family'],
  readOnly: [],
  async prepare(m, ctx) {
    prefix(m, 'dst', 'dstLen');
    prefix(m, 'src', 'srcLen');
    inferFamily(m, ['dst', 'src']);
    if (ctx.op === 'list') return;
    m.family ??= 'inet';
    if (ctx.op === 'new' && ctx.defaults) {
      if (m.action === undefined) m.action = m.goto !== undefined ? 'goto' : 'toTbl';
      if (m.action === 'toTbl') m.table ??= 'main';
    }
  },
};

const nexthops = {
  name: 'nexthops',
  table: 'nexthop',
  types: { new: RTM.RTM_NEWNEXTHOP, del: RTM.RTM_DELNEXTHOP, get: RTM.RTM_GETNEXTHOP },
  getByRequest: (object) => object.id !== undefined,
  dumpFilter: ['family', 'oif', 'master', 'groups', 'fdb'],
  kernelFilter: ['master', 'groups'],
  // A get or delete carries the id and nothing else (not even the header's
  // protocol, scope or flags).
  only: { get: ['id', 'opFlags'], del: ['id'] },
  readOnly: ['opFlags', 'groupStats', 'hwStatsUsed'],
  async prepare(m, ctx) {
    await device(m, 'oif', ctx);
    await indexes(m, ['oif', 'master'], ctx);
    // The kernel marks the groups it reports with a flag it refuses to take.
    if (Array.isArray(m.opFlags)) m.opFlags = m.opFlags.filter((f) => f !== 'respGrpResvd0');
    inferFamily(m, ['gateway']);
    if (ctx.op === 'list') return;
    m.family ??= m.group !== undefined || m.blackhole ? 'unspec' : 'inet';
    if (ctx.op === 'new' && ctx.defaults) m.protocol ??= 'boot';
  },
};

module.exports = { links, addresses, routes, neighbours, rules, nexthops, splitPrefix };
