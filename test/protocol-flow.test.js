'use strict';
// The client under load and in overruns: any number of requests at once,
// each with its own true outcome; replies the kernel dropped; requests made
// while an overrun clears; echoes; requests the kernel answers with a dump.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const { protocol, C, ip, netns: namespace, systemEnv, scriptedPeer, ack } = require('./protocol-helpers');
const { NETLINK_USERSOCK, needsRoot } = require('./helpers');

const { Client, OverrunError } = protocol;
const rt = require('../examples/rtnetlink');

const RTNLGRP_IPV4_ROUTE = 7;
const RTN_UNREACHABLE = 7;
const RTPROT_STATIC = 4;
const NLM_F_ECHO = 0x8;
const getLo = { type: rt.RTM_GETLINK, header: rt.ifinfomsg(1) };

function open(t, options) {
  const client = new Client(C.NETLINK_ROUTE, options);
  t.after(() => client.close());
  return client;
}

// An unreachable route to 10.x.y.z/32 in `table`: no device needed.
function newRoute(i, table, flags = C.NLM_F_CREATE | C.NLM_F_EXCL) {
  const header = Buffer.from([rt.AF_INET, 32, 0, 0, 0, RTPROT_STATIC, 0, RTN_UNREACHABLE, 0, 0, 0, 0]);
  return {
    type: rt.RTM_NEWROUTE, flags, header,
    attributes: (a) => a.attr(rt.RTA_DST, Buffer.from([10, (i >> 16) & 255, (i >> 8) & 255, i & 255]))
      .u32(rt.RTA_TABLE, table),
  };
}

function routesIn(ns, table) {
  return JSON.parse(ip('-n', ns, '-j', 'route', 'show', 'table', String(table))).length;
}

// Adds `count` routes to `table` with `ip -batch`, blocking the event loop
// meanwhile, as a busy process would: the client reads nothing until it ends.
function blockingAdds(ns, count, table) {
  const file = path.join(os.tmpdir(), `talvorin-routes-${process.pid}-${table}`);
  const lines = [];
  for (let i = 0; i < count; i++) lines.push(`route add unreachable 172.16.${i >> 8}.${i & 255}/32 table ${table}`);
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  try {
    execFileSync('ip', ['-n', ns, '-batch', file], { env: systemEnv() });
  } finally {
    fs.rmSync(file, { force: true });
  }
}

const within = (promise, ms) => Promise.race([promise,
  new Promise((resolve) => { setTimeout(resolve, ms, 'still pending').unref(); })]);

test('any number of requests at once each get their own outcome, whatever the receive buffer', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  for (const options of [{}, { notificationBuffer: 65536 }]) {
    const ns = namespace(t);
    const client = open(t, { ...options, netns: `/run/netns/${ns}`, timeout: 20000 });
    const links = await Promise.allSettled(Array.from({ length: 5000 }, () => client.request(getLo)));
    assert.deepEqual(links.filter((r) => r.status !== 'fulfilled'), [], JSON.stringify(options));
    assert.equal(links[4999].value.length, 1);

    // Every route added is reported added, and a second add of each EEXIST.
    const adds = await Promise.allSettled(Array.from({ length: 2000 }, (_, i) => client.request(newRoute(i, 100))));
    assert.deepEqual(adds.filter((r) => r.status !== 'fulfilled'), []);
    assert.equal(routesIn(ns, 100), 2000);
    const again = await Promise.allSettled(Array.from({ length: 2000 }, (_, i) => client.request(newRoute(i, 100))));
    assert.deepEqual(new Set(again.map((r) => r.reason?.code)), new Set(['EEXIST']));
    assert.equal(client.pending.size, 0);
    assert.equal(client.stats.unsolicited, 0);
  }
});

test('requests aborted together: those still waiting to go out never go out, though the abort frees the window', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  // The kernel, and a peer, whose requests give up their place in the window
  // at once when aborted.
  const ns = namespace(t);
  let seen = 0;
  const peer = scriptedPeer((request, reply) => {
    seen++;
    reply(ack(request));
  });
  t.after(() => peer.close());
  for (const to of ['kernel', 'peer']) {
    const client = to === 'kernel' ? open(t, { netns: `/run/netns/${ns}` }) : new Client(NETLINK_USERSOCK);
    if (to === 'peer') t.after(() => client.close());
    const port = to === 'kernel' ? 0 : peer.port;
    const controller = new AbortController();
    const made = Array.from({ length: 2000 }, (_, i) => client.request(to === 'kernel' ? newRoute(i, 105) : { type: 100 },
      { port, signal: controller.signal }));
    // Those made in one turn go out at its end, as far as the window goes.
    await null;
    const sent = client.inFlight;
    assert.ok(sent > 0);
    // Each abort listener runs before the next request's is told.
    controller.abort();
    const outcomes = await Promise.allSettled(made);
    assert.deepEqual(new Set(outcomes.map((r) => r.reason?.code)), new Set(['ABORT_ERR']));
    // Sent after them all: once it is answered the peer has seen them.
    await client.request(to === 'kernel' ? getLo : { type: 100 }, { port });
    const arrived = to === 'kernel' ? routesIn(ns, 105) : seen - 1;
    assert.ok(arrived <= sent, `${to}: ${arrived} requests arrived, ${sent} were out`);
    assert.equal(client.pending.size, 0);
  }
});

test('a receive buffer set through setOption sizes the window, smaller or larger', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const ns = namespace(t);
  for (const [option, size] of [[C.SO_RCVBUF, 16384], [C.SO_RCVBUFFORCE, 16384], [C.SO_RCVBUFFORCE, 1 << 20]]) {
    // No enlarging: the window must fit the buffer as set.
    const client = open(t, { netns: `/run/netns/${ns}`, notificationBuffer: 0, timeout: 5000 });
    client.setOption(C.SOL_SOCKET, option, size);
    const links = await Promise.allSettled(Array.from({ length: 2000 }, () => client.request(getLo)));
    assert.deepEqual(links.filter((r) => r.status !== 'fulfilled').map((r) => r.reason.code), [], `${option} ${size}`);
    assert.equal(client.stats.overruns, 0);
    assert.equal(client.window, Math.floor(client.getRecvBufferSize() / 2 / 8192));
  }
});

test('requests with large replies stay within the buffer: the window follows the largest reply seen, and aborted requests keep their place until answered', async (t) => {
  // ethtool's global string sets: a reply of about 10 KiB, which the kernel
  // counts as 16 KiB and more in the receive buffer.
  const client = protocol.genl.open({ timeout: 10000 });
  t.after(() => client.close());
  const ethtool = await protocol.genl.resolve(client, 'ethtool');
  const ETHTOOL_MSG_STRSET_GET = 1;
  const strings = (options) => protocol.genl.request(client, ethtool, ETHTOOL_MSG_STRSET_GET, {
    attributes: (a) => a.nest(1 /* ETHTOOL_A_STRSET_HEADER */, () => {}),
  }, options);
  const [first] = await strings();
  assert.ok(first.length > 8192, `a reply of ${first.length} bytes`);
  const sets = await Promise.allSettled(Array.from({ length: 5000 }, strings));
  assert.equal(sets.filter((r) => r.status !== 'fulfilled').length, 0);
  assert.equal(client.stats.overruns, 0);
  assert.equal(client.stats.unsolicited, 0);

  // Batches made and aborted one after the other: the answers to those
  // already out come all the same, and must not find the buffer full.
  for (let batch = 0; batch < 4; batch++) {
    const controller = new AbortController();
    const aborted = Array.from({ length: 1000 }, () => strings({ signal: controller.signal }).catch((e) => e.code));
    controller.abort();
    assert.deepEqual(new Set(await Promise.all(aborted)), new Set(['ABORT_ERR']));
  }
  const after = await Promise.allSettled(Array.from({ length: 500 }, strings));
  assert.equal(after.filter((r) => r.status !== 'fulfilled').length, 0);
  assert.equal(client.stats.overruns, 0);
});

test('a reply the kernel dropped in an overrun fails its request at once, and a re-read from the handler is answered', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const ns = namespace(t);
  // A buffer that a few hundred notifications overflow.
  const client = open(t, { netns: `/run/netns/${ns}`, groups: [RTNLGRP_IPV4_ROUTE], notificationBuffer: 4096, timeout: 0 });
  const events = client.notifications();
  blockingAdds(ns, 500, 101);
  // Sent while the socket is overrun: the kernel drops its reply.
  const lost = client.request(getLo).catch((e) => e);
  const reread = (async () => {
    try {
      for await (const m of events) void m;
      return 'ended';
    } catch (err) {
      assert.equal(err.code, 'ENOBUFS');
      // The natural next step: read the state again, at once.
      return client.request(getLo);
    }
  })();
  const err = await within(lost, 3000);
  assert.ok(err instanceof OverrunError, `got ${err}`);
  assert.equal(err.code, 'ENOBUFS');
  assert.equal(err.errno, 105);
  assert.ok(err.dropped > 0);
  assert.match(err.message, /may have taken effect/);
  const replies = await within(reread, 3000);
  assert.equal(replies.length, 1, `the re-read got ${replies}`);
  assert.equal(rt.parseLink(replies[0]).name, 'lo');
  assert.equal(client.stats.overruns, 1);
});

test('an echoed reply reaches its request, and the iterators of its group as the kernel\'s notification', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  for (const groups of [[], [RTNLGRP_IPV4_ROUTE]]) {
    const ns = namespace(t);
    const client = open(t, { netns: `/run/netns/${ns}`, groups, timeout: 2000 });
    const events = client.notifications();
    const replies = await client.request(newRoute(7, 102, C.NLM_F_CREATE | C.NLM_F_EXCL | NLM_F_ECHO));
    assert.equal(replies.length, 1, `groups ${groups}`);
    assert.equal(replies[0].type, rt.RTM_NEWROUTE);
    assert.equal(rt.parseRoute(replies[0]).table, 102);
    // Another process's change is a notification only.
    ip('-n', ns, 'route', 'add', 'unreachable', '10.9.9.9/32', 'table', '102');
    if (groups.length === 0) {
      assert.equal(events.queue.length, 0);
      continue;
    }
    const seen = [];
    for await (const m of events) {
      seen.push(rt.destination(rt.parseRoute(m)));
      if (seen.length === 2) break;
    }
    assert.deepEqual(seen, ['10.0.0.7', '10.9.9.9']);
    assert.equal(client.stats.unsolicited, 0);
  }
});

test('the notification of a request\'s own change is no reply to it unless the request asked for the echo', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  // The kernel multicasts it with the request's seq and the socket's port,
  // before the acknowledgement; only NLM_F_ECHO makes it a unicast reply.
  const ns = namespace(t);
  const client = open(t, { netns: `/run/netns/${ns}`, groups: [RTNLGRP_IPV4_ROUTE], timeout: 2000 });
  const events = client.notifications();
  const replies = await client.request(newRoute(8, 102));
  assert.deepEqual(replies, []);
  const { value } = await events.next();
  assert.equal(rt.destination(rt.parseRoute(value)), '10.0.0.8');
  assert.equal(value.seq, client.lastSeq);
  assert.equal(client.stats.unsolicited, 0);
});

test('requests the kernel answers with a dump wait for the dumps, and end on whichever of NLMSG_DONE or an ack comes', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const ns = namespace(t);
  ip('-n', ns, 'link', 'add', 'fl0', 'type', 'veth', 'peer', 'name', 'fl1');
  const setup = open(t, { netns: `/run/netns/${ns}` });
  await Promise.all(Array.from({ length: 3000 }, (_, i) => setup.request(newRoute(i, 103))));
  // Small datagrams: a dump takes many reads, so the two would overlap.
  const client = open(t, { netns: `/run/netns/${ns}`, receiveSize: 8192, timeout: 3000 });
  const getRoutes = { type: rt.RTM_GETROUTE, header: rt.rtmsg(rt.AF_INET) };
  const count = async (dump) => {
    let n = 0;
    for await (const m of dump) n += m.type === rt.RTM_NEWROUTE;
    return n;
  };
  for (let round = 0; round < 3; round++) {
    const [byRequest, byDump] = await Promise.all([
      client.request({ ...getRoutes, flags: C.NLM_F_DUMP }),
      count(client.dump(getRoutes)),
    ]);
    assert.equal(byRequest.length, byDump);
    assert.ok(byDump >= 3000);
  }

  // In a NEW the same bits mean NLM_F_EXCL and NLM_F_REPLACE: such requests
  // go out together, not one at a time among the dumps.
  const adds = Array.from({ length: 50 }, (_, i) => client.request(newRoute(i, 104,
    C.NLM_F_CREATE | C.NLM_F_EXCL | (i % 2 ? C.NLM_F_REPLACE : 0))));
  await null;
  assert.equal(client.pending.size, 50, `window ${client.window} grown ${client.grown} buffer ${client.getRecvBufferSize()} inFlight ${client.inFlight} outbox ${client.outbox.length}`);
  await Promise.all(adds);

  // rtnetlink dumps on either flag alone; generic netlink on both only, and
  // otherwise answers and acknowledges.
  for (const flags of [C.NLM_F_ROOT, C.NLM_F_MATCH]) {
    const links = await within(client.request({ type: rt.RTM_GETLINK, flags, header: rt.ifinfomsg() }), 4000);
    assert.deepEqual(links.map((m) => rt.parseLink(m).name).sort(), ['fl0', 'fl1', 'lo'], `flags ${flags}`);
  }
  const genl = protocol.genl.open({ timeout: 3000 });
  t.after(() => genl.close());
  const family = await within(protocol.genl.request(genl, { id: C.GENL_ID_CTRL }, C.CTRL_CMD_GETFAMILY, {
    flags: C.NLM_F_ROOT, attributes: (a) => a.string(C.CTRL_ATTR_FAMILY_NAME, 'nlctrl'),
  }), 4000);
  assert.equal(family.length, 1);
  assert.equal(protocol.genl.decodeFamily(family[0]).name, 'nlctrl');
});

test('requests made together share a datagram, and each refusal names its own request\'s attribute', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const client = open(t, { netns: `/run/netns/${namespace(t)}` });
  const IFLA_MTU = 4;
  // Every third request sets the MTU as two bytes where the policy wants four.
  const results = await Promise.allSettled(Array.from({ length: 30 }, (_, i) => client.request({
    type: rt.RTM_NEWLINK, header: rt.ifinfomsg(1),
    attributes: (a) => (i % 3 === 0 ? a.u16(IFLA_MTU, 1500) : a.u32(IFLA_MTU, 65536)),
  })));
  results.forEach((r, i) => {
    if (i % 3 !== 0) return assert.equal(r.status, 'fulfilled', `request ${i}`);
    assert.equal(r.reason.code, 'ERANGE', `request ${i}`);
    return assert.deepEqual(r.reason.ack.attribute, { path: [IFLA_MTU] });
  });
  assert.equal(client.stats.unsolicited, 0);
});

test('a dump running through an overrun goes on to its end, as the kernel drops none of it', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const ns = namespace(t);
  const setup = open(t, { netns: `/run/netns/${ns}` });
  await Promise.all(Array.from({ length: 2000 }, (_, i) => setup.request(newRoute(i, 254))));
  const client = open(t, {
    netns: `/run/netns/${ns}`, groups: [RTNLGRP_IPV4_ROUTE], notificationBuffer: 32768, receiveSize: 8192, timeout: 0,
  });
  const events = client.notifications();
  const overrun = events.next().catch((e) => e.code);
  let main = 0;
  let first = true;
  const dump = client.dump({ type: rt.RTM_GETROUTE, header: rt.rtmsg(rt.AF_INET) });
  const read = (async () => {
    for await (const m of dump) {
      if (first) blockingAdds(ns, 500, 105);
      first = false;
      main += rt.parseRoute(m).table === 254;
    }
    return main;
  })();
  assert.equal(await within(read, 5000), 2000);
  assert.equal(await overrun, 'ENOBUFS');
  assert.equal(client.stats.overruns, 1);
});

test('sock_diag, like rtnetlink, dumps on either of NLM_F_ROOT and NLM_F_MATCH: such requests wait for the dumps', async (t) => {
  const net = require('node:net');
  const server = net.createServer().listen(0, '127.0.0.1');
  t.after(() => server.close());
  await once(server, 'listening');
  const client = new Client(C.NETLINK_SOCK_DIAG, { timeout: 2000 });
  t.after(() => client.close());
  // SOCK_DIAG_BY_FAMILY with an inet_diag_req_v2: IPv4 TCP sockets in every state.
  const SOCK_DIAG_BY_FAMILY = 20;
  const header = Buffer.alloc(56);
  header[0] = rt.AF_INET;
  header[1] = 6; // IPPROTO_TCP
  header.writeUInt32LE(0xffffffff, 4);
  for (const flags of [C.NLM_F_DUMP, C.NLM_F_ROOT, C.NLM_F_MATCH]) {
    // Two at once: the second must not meet the first's dump (EBUSY).
    const both = await within(Promise.allSettled([0, 1].map(() => client.request({ type: SOCK_DIAG_BY_FAMILY, flags, header }))), 4000);
    assert.deepEqual(both.map((r) => r.reason?.code), [undefined, undefined], `flags ${flags}`);
    for (const { value } of both) assert.ok(value.length >= 1, 'the listening socket is among them');
  }
});

test('requests packed together never make a datagram the send buffer refuses, and one too large for it fails alone', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const client = open(t, { netns: `/run/netns/${namespace(t)}` });
  // An attribute rtnetlink ignores, of 17000 bytes: each request alone fits
  // the send buffer (208 KiB); the window's worth of them packed would not.
  const padded = (bytes) => ({
    ...getLo,
    attributes: (a) => {
      for (let left = bytes; left > 0; left -= 60000) a.attr(1000, Buffer.alloc(Math.min(left, 60000)));
    },
  });
  const limit = client.socket.getSendBufferSize();
  const count = Math.min(client.window, 16);
  assert.ok(count * 17000 > limit);
  const results = await Promise.allSettled([
    ...Array.from({ length: count }, () => client.request(padded(17000))),
    client.request(padded(limit)),
    client.request(getLo),
  ]);
  const outcomes = results.map((r) => (r.status === 'fulfilled' ? 'ok' : r.reason.code));
  assert.deepEqual(outcomes, [...Array(count).fill('ok'), 'EMSGSIZE', 'ok'], outcomes.join(' '));
  assert.equal(client.pending.size, 0);
});

test('an overrun under a continuous flow of notifications ends, and a re-read is answered while the flow goes on', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const { spawn } = require('node:child_process');
  const ns = namespace(t);
  const client = open(t, { netns: `/run/netns/${ns}`, groups: [RTNLGRP_IPV4_ROUTE], notificationBuffer: 4096, timeout: 0 });
  const events = client.notifications();
  const failed = events.next().catch((e) => e.code);
  // Another process adds and deletes a route over and over meanwhile.
  const file = path.join(os.tmpdir(), `talvorin-churn-${process.pid}`);
  const lines = [];
  for (let i = 0; i < 2000; i++) lines.push('route add unreachable 10.77.0.1/32 table 106', 'route del 10.77.0.1/32 table 106');
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  t.after(() => fs.rmSync(file, { force: true }));
  const churn = spawn('sh', ['-c', `while :; do ip -n ${ns} -batch ${file}; done`], { stdio: 'ignore', env: systemEnv() });
  t.after(() => churn.kill('SIGKILL'));
  blockingAdds(ns, 500, 107);
  assert.equal(await within(failed, 3000), 'ENOBUFS');
  // Room for the flow from now on: the kernel drops nothing more.
  client.setOption(C.SOL_SOCKET, C.SO_RCVBUFFORCE, 1 << 20);
  const outcomes = [];
  for (let i = 0; i < 5; i++) {
    const replies = await within(client.request(getLo), 3000);
    outcomes.push(Array.isArray(replies) ? replies.length : replies);
  }
  assert.deepEqual(outcomes, [1, 1, 1, 1, 1]);
});

test('a timeout that passes while a flow of multicasts from another process keeps the queue full still fires', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const { spawn } = require('node:child_process');
  // A namespace of its own: the storm reaches no other member of group 1.
  const ns = namespace(t);
  const silent = scriptedPeer(() => {}, { netns: `/run/netns/${ns}` });
  t.after(() => silent.close());
  const client = new Client(NETLINK_USERSOCK, { netns: `/run/netns/${ns}`, groups: [1], timeout: 300 });
  t.after(() => client.close());
  const storm = spawn('ip', ['netns', 'exec', ns, 'python3', path.join(__dirname, 'fixtures', 'multicast-storm.py'), '1', '6000'],
    { stdio: 'ignore', env: systemEnv() });
  t.after(() => storm.kill('SIGKILL'));
  // The flow has begun once something arrives (the storm's datagrams are
  // not netlink messages: each counts as malformed).
  while (client.stats.malformed === 0) await new Promise((resolve) => setTimeout(resolve, 10));
  const lost = client.request({ type: 0x30 }, { port: silent.port }).catch((e) => e.code);
  await null;
  // The timeouts pass with datagrams waiting unread; the flow never lets
  // the queue be read empty.
  execFileSync('sleep', ['0.5']);
  assert.equal(await within(lost, 3000), 'ERR_NETLINK_TIMEOUT');
  assert.equal(client.pending.size, 0);
});

test('answers queued behind more notifications than one timeout reads are read, not timed out', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const { spawn } = require('node:child_process');
  const ns = namespace(t);
  const client = open(t, { netns: `/run/netns/${ns}`, groups: [RTNLGRP_IPV4_ROUTE], notificationBuffer: 1 << 26, timeout: 100 });
  const events = client.notifications({ maxBacklog: 1 << 30 });
  let seen = 0;
  const reading = (async () => { for await (const _ of events) seen++; })().catch((e) => e.code);
  const file = path.join(os.tmpdir(), `talvorin-churn-${process.pid}-queued`);
  const lines = [];
  for (let i = 0; i < 2000; i++) lines.push('route add unreachable 10.78.0.1/32 table 108', 'route del 10.78.0.1/32 table 108');
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  t.after(() => fs.rmSync(file, { force: true }));
  const churn = spawn('sh', ['-c', `while :; do ip -n ${ns} -batch ${file}; done`], { stdio: 'ignore', env: systemEnv() });
  t.after(() => churn.kill('SIGKILL'));
  while (seen === 0) await new Promise((resolve) => setTimeout(resolve, 10));
  const outcomes = [];
  for (let i = 0; i < 3; i++) {
    const answered = client.request(getLo).then((replies) => replies.length, (e) => e.code);
    await null;
    // The answer is queued at once, behind the notifications of the
    // churn, and more pile up while the loop is blocked.
    execFileSync('sleep', ['0.3']);
    outcomes.push(await within(answered, 10000));
  }
  assert.deepEqual(outcomes, [1, 1, 1]);
  assert.equal(client.stats.unsolicited, 0);
  client.close();
  assert.equal(await reading, undefined);
});

test('an answer queued behind large unicasts of a peer, with the loop blocked past the timeout, is read, not timed out', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  // A peer's unicast above a page takes the receive buffer its length needs,
  // not a power of two: counting what was read as more would end the wait
  // before the answer behind them.
  const { spawn } = require('node:child_process');
  const readline = require('node:readline');
  const client = new Client(NETLINK_USERSOCK, { timeout: 100 });
  t.after(() => client.close());
  client.setOption(C.SOL_SOCKET, C.SO_RCVBUFFORCE, 8 << 20);
  const peer = spawn('python3', [path.join(__dirname, 'fixtures', 'large-unicasts-peer.py'), '150', '20000'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => peer.kill('SIGKILL'));
  const [line] = await once(readline.createInterface({ input: peer.stdout }), 'line');
  const answered = client.request({ type: 0x30 }, { port: Number(line) }).then((replies) => replies.length, (e) => e.code);
  await null;
  // The peer queues its unicasts and its answer meanwhile.
  execFileSync('sleep', ['0.4']);
  assert.equal(await within(answered, 3000), 0);
  assert.equal(client.stats.unsolicited, 150);
});

// Another process adding and deleting a route in `table` over and over: a
// continuous flow of RTNLGRP_IPV4_ROUTE notifications.
function churnRoutes(t, ns, table, destination) {
  const { spawn } = require('node:child_process');
  const file = path.join(os.tmpdir(), `talvorin-churn-${process.pid}-${table}`);
  const lines = [];
  for (let i = 0; i < 2000; i++) lines.push(`route add unreachable ${destination} table ${table}`, `route del ${destination} table ${table}`);
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  t.after(() => fs.rmSync(file, { force: true }));
  const churn = spawn('sh', ['-c', `while :; do ip -n ${ns} -batch ${file}; done`], { stdio: 'ignore', env: systemEnv() });
  t.after(() => churn.kill('SIGKILL'));
}

test('a request whose timeout passes while another waits late looks at the queue anew: its answer, queued since that look, is read', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const ns = namespace(t);
  const client = open(t, { netns: `/run/netns/${ns}`, groups: [RTNLGRP_IPV4_ROUTE], notificationBuffer: 1 << 26, timeout: 100 });
  const events = client.notifications({ maxBacklog: 1 << 30 });
  let seen = 0;
  const reading = (async () => { for await (const _ of events) seen++; })().catch((e) => e.code);
  churnRoutes(t, ns, 109, '10.79.0.1/32');
  while (seen === 0) await new Promise((resolve) => setTimeout(resolve, 10));
  // A socket that never answers: the first request waits late on it.
  const { NativeNetlink } = require('..');
  const silent = new NativeNetlink(C.NETLINK_ROUTE, 0, () => {}, () => {}, { netns: `/run/netns/${ns}` });
  silent.bind(0, 0);
  t.after(() => silent.close());
  const unanswered = client.request(getLo, { port: silent.address().port }).catch((e) => e.code);
  await null;
  let answered;
  // Due after the first request's timeout: it runs once that request waits
  // late. A second request goes out, and is answered at once, after the
  // loop was busy for a while, and the loop is busy again past its timeout.
  setTimeout(() => {
    setImmediate(() => {
      execFileSync('sleep', ['0.4']);
      answered = client.request(getLo).then((replies) => replies.length, (e) => e.code);
    });
    setImmediate(() => execFileSync('sleep', ['0.3']));
  }, 150);
  execFileSync('sleep', ['0.3']);
  assert.equal(await within(unanswered, 5000), 'ERR_NETLINK_TIMEOUT');
  while (answered === undefined) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(await within(answered, 5000), 1);
  assert.equal(client.stats.unsolicited, 0);
  client.close();
  assert.equal(await reading, undefined);
});
