'use strict';
// The request client: requests and acknowledgements, the kernel's errors
// with their extended acknowledgements, requests in flight together, dumps
// and their cancellation, notifications, hostile peers, timeouts and close.
const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const { NativeNetlink, NETLINK_USERSOCK, noop, sendAsync, turns, needsRoot } = require('./helpers');
const { protocol, C, netns: namespace, scriptedPeer, ack } = require('./protocol-helpers');

const { Client, NetlinkError, MalformedError, encodeMessage } = protocol;
const rt = require('../examples/rtnetlink');

const RTM_NEWLINK = 16;
const RTM_NEWROUTE = 24;
const IFLA_MTU = 4;

function route(t, options) {
  const client = new Client(C.NETLINK_ROUTE, options);
  t.after(() => client.close());
  return client;
}

function usersock(t, options) {
  const client = new Client(NETLINK_USERSOCK, options);
  t.after(() => client.close());
  return client;
}

const getLo = { type: rt.RTM_GETLINK, header: rt.ifinfomsg(1) };

test('requests in flight together each resolve with their own reply and acknowledgement', async (t) => {
  const client = route(t);
  const names = await Promise.all(Array.from({ length: 40 }, async () => {
    const replies = await client.request(getLo);
    assert.equal(replies.length, 1);
    return rt.parseLink(replies[0]).name;
  }));
  assert.deepEqual(new Set(names), new Set(['lo']));
  // Without an acknowledgement the single reply ends the request.
  const [reply] = await client.request(getLo, { ack: false });
  assert.equal(rt.parseLink(reply).index, 1);
  assert.equal(client.pending.size, 0);
});

// Requests that would change something go to a namespace of the test's own.
function isolated(t) {
  return route(t, { netns: `/run/netns/${namespace(t)}` });
}

test('a refused request rejects with a NetlinkError carrying errno and code', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const client = isolated(t);
  const err = await client.request({ type: RTM_NEWLINK, flags: C.NLM_F_CREATE | C.NLM_F_EXCL, header: rt.ifinfomsg() })
    .catch((e) => e);
  assert.ok(err instanceof NetlinkError);
  assert.equal(err.errno, 95);
  assert.equal(err.code, errCode(95));
  assert.equal(err.request.type, RTM_NEWLINK);
  assert.equal(err.ack.message, 'Unknown device type');
  assert.match(err.message, /^Unknown device type: /);
});

function errCode(errno) { return require('node:util').getSystemErrorName(-errno); }

test('the extended acknowledgement names the kernel\'s reason and the attribute it means', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const client = isolated(t);
  // A gateway that no route of link scope reaches.
  const rtmsg = Buffer.from([rt.AF_INET, 24, 0, 0, 254, 4, 0, 1, 0, 0, 0, 0]);
  const offLink = await client.request({
    type: RTM_NEWROUTE, flags: C.NLM_F_CREATE | C.NLM_F_EXCL, header: rtmsg,
    attributes: (a) => a.attr(rt.RTA_DST, Buffer.from([198, 51, 100, 0])).attr(rt.RTA_GATEWAY, Buffer.from([203, 0, 113, 1]))
      .u32(rt.RTA_OIF, 1),
  }).catch((e) => e);
  assert.equal(offLink.code, 'ENETUNREACH');
  assert.equal(offLink.ack.message, 'Nexthop has invalid gateway');

  // An MTU of two bytes where the policy wants four: the offset points at it.
  const badMtu = await client.request({
    type: RTM_NEWLINK, header: rt.ifinfomsg(1), attributes: (a) => a.u16(IFLA_MTU, 1500),
  }).catch((e) => e);
  assert.equal(badMtu.code, 'ERANGE');
  assert.deepEqual(badMtu.ack.attribute, { path: [IFLA_MTU] });
  assert.deepEqual(badMtu.ack.policy, { type: 'u32', minValue: 0n, maxValue: 4294967295n });
  assert.equal(badMtu.message, 'Attribute failed policy validation: ERANGE (attribute 4)');
});

test('a nested attribute the policy refuses is found by its path, with the policy', async (t) => {
  const client = protocol.genl.open();
  t.after(() => client.close());
  const ethtool = await protocol.genl.resolve(client, 'ethtool');
  const ETHTOOL_MSG_LINKINFO_GET = 2;
  // The header's flags (a u32 with a mask) given as a u16.
  const err = await protocol.genl.request(client, ethtool, ETHTOOL_MSG_LINKINFO_GET, {
    attributes: (a) => a.nest(1, (h) => h.u32(1, 1).u16(3, 1)),
  }).catch((e) => e);
  assert.equal(err.code, 'EINVAL');
  assert.equal(err.ack.message, 'invalid attribute length');
  assert.deepEqual(err.ack.attribute, { path: [1, 3] });
  assert.equal(err.ack.policy.type, 'u32');
  assert.equal(typeof err.ack.policy.mask, 'bigint');

  // A required attribute left out is named by type.
  const netdev = await protocol.genl.resolve(client, 'netdev');
  const missing = await protocol.genl.request(client, netdev, 1, {}).catch((e) => e);
  assert.equal(missing.code, 'EINVAL');
  assert.equal(missing.ack.missingType, 1);
});

test('dumps on one socket run one at a time, while requests go on', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  // Links of a namespace of its own: nobody adds or removes any meanwhile.
  const client = isolated(t);
  for (let i = 0; i < 3; i++) {
    await client.request({ type: RTM_NEWLINK, flags: C.NLM_F_CREATE | C.NLM_F_EXCL, header: rt.ifinfomsg(), attributes: (a) => a
      .string(rt.IFLA_IFNAME, `va${i}`).nest(18, (info) => info.string(1, 'veth')) });
  }
  const reference = [];
  for await (const m of client.dump({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() })) reference.push(rt.parseLink(m).name);
  const collect = async (iterable) => {
    const names = [];
    for await (const m of iterable) names.push(rt.parseLink(m).name);
    return names;
  };
  const results = await Promise.all([
    ...Array.from({ length: 5 }, () => collect(client.dump({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() }))),
    client.request(getLo).then((r) => [rt.parseLink(r[0]).name]),
  ]);
  assert.deepEqual(results, [reference, reference, reference, reference, reference, ['lo']]);
});

test('with strict checking a bad dump request ends in NLMSG_DONE carrying the error', async (t) => {
  const client = route(t, { strict: true });
  const header = rt.ifinfomsg();
  header.writeUInt32LE(1, 8); // ifi_flags: not a filter of link dumps
  const err = await (async () => { for await (const m of client.dump({ type: rt.RTM_GETLINK, header })) void m; })()
    .catch((e) => e);
  assert.ok(err instanceof NetlinkError);
  assert.equal(err.code, 'EINVAL');
  assert.match(err.ack.message, /header/i);
  // The client goes on with the next dump.
  const names = [];
  for await (const m of client.dump({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() })) names.push(rt.parseLink(m).name);
  assert.ok(names.includes('lo'));
});

// A peer that answers dumps the way a kernel would: `datagrams` datagrams
// of `perDatagram` messages, then NLMSG_DONE, or whatever `done` says.
function dumpServer({ datagrams = 5, perDatagram = 4, flags = () => 0, done } = {}) {
  const seen = [];
  const peer = scriptedPeer((request, reply) => {
    seen.push(request);
    if (!(request.flags & C.NLM_F_DUMP)) return reply(ack(request));
    let n = 0;
    for (let d = 0; d < datagrams; d++) {
      const messages = [];
      for (let i = 0; i < perDatagram; i++, n++) {
        const payload = Buffer.alloc(4);
        payload.writeUInt32LE(n);
        messages.push({ type: 100, flags: C.NLM_F_MULTI | flags(n, seen.length), seq: request.seq, payload });
      }
      reply(...messages);
    }
    const last = done ? done(request, seen.length) : { payload: Buffer.alloc(4) };
    return reply({ type: C.NLMSG_DONE, flags: C.NLM_F_MULTI, seq: request.seq, ...last });
  });
  return { ...peer, seen };
}

const numbers = async (dump, stopAt = Infinity) => {
  const out = [];
  for await (const m of dump) {
    out.push(m.payload.readUInt32LE(0));
    if (out.length >= stopAt) break;
  }
  return out;
};

test('break, abort and timeout end a dump and swallow the rest of it, leaving the others intact', async (t) => {
  const server = dumpServer();
  t.after(() => server.close());
  const client = usersock(t);
  const to = { port: server.port };
  const all = Array.from({ length: 20 }, (_, i) => i);
  const aborter = new AbortController();
  const aborted = (async () => {
    const out = [];
    for await (const m of client.dump({ type: 100 }, { ...to, signal: aborter.signal })) {
      out.push(m);
      aborter.abort(new Error('enough'));
    }
    return out;
  })();
  const results = await Promise.all([
    numbers(client.dump({ type: 100 }, to), 3),
    aborted.catch((err) => err),
    numbers(client.dump({ type: 100 }, to)),
    client.request({ type: 100 }, to).then((r) => r.length),
    numbers(client.dump({ type: 100 }, to)),
  ]);
  assert.deepEqual(results[0], [0, 1, 2]);
  assert.equal(results[1].name, 'AbortError');
  assert.equal(results[1].code, 'ABORT_ERR');
  assert.equal(results[1].cause.message, 'enough');
  assert.deepEqual(results.slice(2), [all, 0, all]);
  assert.equal(client.stats.unsolicited, 0);

  // A peer that never answers: the dump times out, and the next one runs.
  const silent = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  silent.bind(0, 0);
  t.after(() => silent.close());
  const timedOut = numbers(client.dump({ type: 100 }, { port: silent.address().port, timeout: 50 })).catch((e) => e);
  const after = numbers(client.dump({ type: 100 }, to));
  assert.equal((await timedOut).code, 'ERR_NETLINK_TIMEOUT');
  assert.ok((await timedOut) instanceof protocol.TimeoutError);
  assert.match((await timedOut).message, /no reply to netlink request of type 100 \(seq \d+\) within 50 ms/);
  assert.deepEqual(await after, all);
  assert.equal(client.pending.size, 0);
});

// Waits turn by turn until `done()` holds.
async function until(done) {
  while (!done()) await new Promise((resolve) => setImmediate(resolve));
}

test('a consumer slower than its dump: onRestart follows what it was handed, and an abort swallows what waits for it', async (t) => {
  const server = dumpServer({ flags: (n, pass) => (pass === 1 && n === 5 ? C.NLM_F_DUMP_INTR : 0) });
  t.after(() => server.close());
  const client = usersock(t);
  const all = Array.from({ length: 20 }, (_, i) => i);
  let collected = [];
  const dump = client.dump({ type: 100 }, { port: server.port, onRestart: () => { collected = []; } });
  for await (const m of dump) {
    // The first pass is over and the second asked for before this message
    // of the first is taken in.
    if (collected.length === 0) await until(() => dump.restarts === 1 && !dump.draining);
    collected.push(m.payload.readUInt32LE(0));
  }
  assert.deepEqual(collected, all);

  const aborter = new AbortController();
  const taken = [];
  const slow = client.dump({ type: 100 }, { port: server.port, signal: aborter.signal });
  const err = await (async () => {
    for await (const m of slow) {
      // The whole dump has arrived and waits for the consumer.
      await until(() => slow.finished);
      taken.push(m.payload.readUInt32LE(0));
      aborter.abort(new Error('enough'));
    }
  })().catch((e) => e);
  assert.equal(err?.name, 'AbortError');
  assert.equal(err.cause.message, 'enough');
  assert.deepEqual(taken, [0]);
  assert.deepEqual(await numbers(client.dump({ type: 100 }, { port: server.port })), all);
});

test('a batched dump hands out the messages of each datagram as one Array', async (t) => {
  const server = dumpServer();
  t.after(() => server.close());
  const client = usersock(t);
  const batches = [];
  for await (const batch of client.dump({ type: 100 }, { port: server.port, batch: true })) {
    batches.push(batch.map((m) => m.payload.readUInt32LE(0)));
  }
  assert.deepEqual(batches, Array.from({ length: 5 }, (_, d) => [0, 1, 2, 3].map((i) => d * 4 + i)));
});

test('NLMSG_DONE with an error rejects the dump with the kernel\'s message', async (t) => {
  const tlvs = protocol.encodeAttributes((a) => a.string(C.NLMSGERR_ATTR_MSG, 'Invalid header for dump'));
  const server = dumpServer({
    datagrams: 1,
    done: () => ({ flags: C.NLM_F_MULTI | C.NLM_F_ACK_TLVS, payload: Buffer.concat([Buffer.from([0xea, 0xff, 0xff, 0xff]), tlvs]) }),
  });
  t.after(() => server.close());
  const client = usersock(t);
  const seen = [];
  const err = await (async () => { for await (const m of client.dump({ type: 100 }, { port: server.port })) seen.push(m); })()
    .catch((e) => e);
  assert.equal(seen.length, 4, 'the messages before the error are handed out');
  assert.ok(err instanceof NetlinkError);
  assert.equal(err.code, 'EINVAL');
  assert.equal(err.message, 'Invalid header for dump: EINVAL');
});

test('an interrupted dump is restarted a bounded number of times, or reported', async (t) => {
  // The first pass is interrupted at its sixth message.
  const server = dumpServer({ flags: (n, pass) => (pass === 1 && n === 5 ? C.NLM_F_DUMP_INTR : 0) });
  t.after(() => server.close());
  const client = usersock(t);
  const restarts = [];
  let collected = [];
  const dump = client.dump({ type: 100 }, { port: server.port, onRestart: (n) => { restarts.push(n); collected = []; } });
  for await (const m of dump) collected.push(m.payload.readUInt32LE(0));
  assert.deepEqual(collected, Array.from({ length: 20 }, (_, i) => i));
  assert.deepEqual(restarts, [1]);
  assert.equal(dump.restarts, 1);
  assert.notEqual(server.seen[0].seq, server.seen[1].seq);

  const flagged = client.dump({ type: 100 }, { port: server.port, interrupted: 'flag' });
  const flags = [];
  for await (const m of flagged) flags.push(m.flags & C.NLM_F_DUMP_INTR);
  assert.equal(flags.length, 20);
  assert.equal(flagged.interrupted, false, 'later passes are not interrupted');

  const always = dumpServer({ flags: () => C.NLM_F_DUMP_INTR });
  t.after(() => always.close());
  const given = await numbers(client.dump({ type: 100 }, { port: always.port, maxRestarts: 2 })).catch((e) => e);
  assert.equal(given.code, 'ERR_NETLINK_DUMP_INTERRUPTED');
  assert.ok(given instanceof protocol.DumpInterruptedError);
  assert.equal(always.seen.length, 3);
  const kept = client.dump({ type: 100 }, { port: always.port, interrupted: 'flag' });
  assert.equal((await numbers(kept)).length, 20);
  assert.equal(kept.interrupted, true);
});

test('the warning of a successful acknowledgement is kept on the replies', async (t) => {
  const tlvs = protocol.encodeAttributes((a) => a.string(C.NLMSGERR_ATTR_MSG, 'this attribute is deprecated')
    .u32(C.NLMSGERR_ATTR_OFFS, 20));
  const server = scriptedPeer((request, reply) => reply(
    { type: 120, seq: request.seq, payload: Buffer.from('data') },
    ack(request, 0, tlvs),
  ));
  t.after(() => server.close());
  const client = usersock(t);
  const replies = await client.request({ type: 120, header: Buffer.alloc(4), attributes: (a) => a.u32(7, 1) },
    { port: server.port });
  assert.equal(replies.length, 1);
  assert.equal(replies[0].payload.toString(), 'data');
  assert.deepEqual(replies.ack, { message: 'this attribute is deprecated', offset: 20, attribute: { path: [7] } });
});

test('a place freed in a full window is taken, though the requests still out may never be answered', async (t) => {
  const silent = scriptedPeer(() => {});
  t.after(() => silent.close());
  const answering = scriptedPeer((request, reply) => reply(ack(request)));
  t.after(() => answering.close());
  // No enlarging and no timeout: only an abort or a close frees a place.
  const client = usersock(t, { notificationBuffer: 0, timeout: 0 });
  for (const way of ['abort', 'timeout']) {
    const controllers = Array.from({ length: client.window - client.inFlight }, () => new AbortController());
    const stuck = controllers.map((c, i) => client.request({ type: 100 }, {
      port: silent.port, signal: c.signal, timeout: way === 'timeout' && i === 0 ? 20 : 0,
    }).catch((e) => e.code));
    const waiting = client.request({ type: 100 }, { port: answering.port });
    await null;
    assert.equal(client.inFlight, client.window);
    if (way === 'abort') controllers[0].abort();
    const outcome = await Promise.race([waiting.then(() => 'answered'),
      new Promise((resolve) => { setTimeout(resolve, 1000, 'never sent'); })]);
    assert.equal(outcome, 'answered', way);
    for (const c of controllers) c.abort();
    await Promise.all(stuck);
  }
  assert.equal(client.pending.size, 0);
});

test('a hostile peer cannot break, spoof or stall the requests of others', async (t) => {
  const client = usersock(t, { timeout: 2000 });
  const liar = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  liar.bind(0, 0);
  t.after(() => liar.close());
  let answered = 0;
  const server = scriptedPeer((request, reply) => {
    answered++;
    if (request.type === 200) {
      // A header whose length runs past the datagram's end, for this request.
      const bad = encodeMessage({ type: 100, seq: request.seq });
      bad.writeUInt32LE(4096, 0);
      return reply(bad);
    }
    if (request.type === 201) return reply(Buffer.from([1, 2, 3]));
    // The liar answers first, with the right sequence number but from the
    // wrong port; then the server's own acknowledgement arrives.
    liar.send(client.port, 0, encodeMessage(ack(request, 1)), noop);
    return setTimeout(() => reply(ack(request)), 20);
  });
  t.after(() => server.close());
  const to = { port: server.port };

  const results = await Promise.allSettled([
    client.request({ type: 200 }, to),
    client.request({ type: 300 }, to),
    client.request({ type: 201 }, { ...to, timeout: 100 }),
    client.request({ type: 300 }, to),
  ]);
  assert.equal(results[0].status, 'rejected');
  assert.ok(results[0].reason instanceof MalformedError);
  assert.match(results[0].reason.message, /offset 0: message length 4096 runs past/);
  assert.deepEqual(results[1], { status: 'fulfilled', value: [] });
  // Three bytes name no request: dropped and counted; that request times out.
  assert.equal(results[2].reason.code, 'ERR_NETLINK_TIMEOUT');
  assert.deepEqual(results[3], { status: 'fulfilled', value: [] });
  assert.equal(answered, 4);
  assert.equal(client.stats.unsolicited, 2, 'the spoofed acknowledgements');
  assert.equal(client.stats.malformed, 2, 'the cut header and the three bytes');

  // Garbage sprayed at the client's port while a request is out.
  const pending = client.request({ type: 300 }, to);
  for (let i = 0; i < 50; i++) await sendAsync(liar, client.port, 0, Buffer.alloc(1 + i * 7, i));
  assert.deepEqual(await pending, []);
});

test('a datagram cut by the receive size is the error of its request, naming the size needed', async (t) => {
  const client = route(t, { receiveSize: 64 });
  const err = await client.request(getLo).catch((e) => e);
  assert.equal(err.code, 'ERR_NETLINK_TRUNCATED');
  assert.ok(err instanceof protocol.TruncatedError);
  assert.ok(err.size > 64);
  assert.match(err.message, new RegExp(`receiveSize of at least ${err.size}`));
  // With room for it the same request succeeds.
  const roomy = route(t, { receiveSize: err.size });
  assert.equal((await roomy.request(getLo)).length, 1);
});

test('notifications of a group reach their iterators, and replies never mix with them', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const GROUP = 5;
  // Multicast groups of NETLINK_USERSOCK are shared within a namespace.
  const netns = `/run/netns/${namespace(t)}`;
  const client = usersock(t, { groups: [GROUP], netns });
  assert.ok(client.socket.getRecvBufferSize() >= 4 << 20, 'a notification socket gets a large buffer');
  const server = scriptedPeer((request, reply) => {
    // A multicast carrying the request's own sequence number, then the ack.
    server.socket.send(0, 1 << (GROUP - 1), encodeMessage({ type: 150, seq: request.seq }), noop);
    setTimeout(() => reply(ack(request)), 20);
  }, { netns });
  t.after(() => server.close());
  const events = client.notifications();
  const second = client.notifications();
  assert.deepEqual(await client.request({ type: 300 }, { port: server.port }), []);
  const { value } = await events.next();
  assert.deepEqual([value.type, value.group], [150, GROUP]);
  assert.equal((await second.next()).value.type, 150);
  // A reply is never a notification: the iterators have nothing more.
  await turns();
  assert.equal(events.queue.items.length, 0);

  // A signal ends one with an AbortError, the other goes on.
  const controller = new AbortController();
  const third = client.notifications({ signal: controller.signal });
  const aborted = third.next();
  controller.abort(new Error('stop'));
  assert.equal((await aborted.catch((e) => e)).name, 'AbortError');
  assert.equal(client.listeners.size, 2);

  // close() ends them.
  const ending = events.next();
  client.close();
  assert.deepEqual(await ending, { value: undefined, done: true });
  assert.deepEqual(await second.next(), { value: undefined, done: true });
});

test('an overrun ends the notification iterators with ENOBUFS and the kernel\'s drop count', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const GROUP = 3;
  const netns = `/run/netns/${namespace(t)}`;
  // No large buffer: the flood below must overflow it.
  const client = usersock(t, { groups: [GROUP], notificationBuffer: 0, netns });
  client.socket.setRecvBufferSize(4096);
  const sender = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop, { netns });
  sender.bind(0, 0);
  t.after(() => sender.close());
  const events = client.notifications();
  const message = encodeMessage({ type: 150 }, Buffer.alloc(1000));
  for (let i = 0; i < 200; i++) sender.send(0, 1 << (GROUP - 1), message, noop);
  let received = 0;
  const err = await (async () => { for await (const m of events) received += m.type === 150; })().catch((e) => e);
  assert.equal(err.code, 'ENOBUFS');
  assert.equal(err.name, 'OverrunError');
  assert.ok(received < 200);
  assert.ok(err.dropped > 0, `dropped ${err.dropped}`);
  assert.equal(client.stats.overruns, 1);
  // A new iterator goes on receiving.
  const again = client.notifications();
  sender.send(0, 1 << (GROUP - 1), message, noop);
  assert.equal((await again.next()).value.type, 150);
});

test('an overrun fails only the requests the kernel answers: a peer\'s reply to a full socket comes back to the peer, not lost', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const GROUP = 3;
  const netns = `/run/netns/${namespace(t)}`;
  const client = usersock(t, { groups: [GROUP], notificationBuffer: 0, netns, timeout: 5000 });
  client.setOption(C.SOL_SOCKET, C.SO_RCVBUF, 4096);
  const flood = encodeMessage({ type: 150 }, Buffer.alloc(1000));
  // The peer overruns the client through the group, then acknowledges.
  const peer = scriptedPeer((request, reply) => {
    for (let i = 0; i < 200; i++) peer.socket.send(0, 1 << (GROUP - 1), flood, noop);
    reply(ack(request));
  }, { netns });
  t.after(() => peer.close());
  const events = client.notifications();
  const replies = await client.request({ type: 300 }, { port: peer.port }).catch((e) => e);
  assert.deepEqual(replies, []);
  assert.equal(client.stats.overruns, 1);
  await assert.rejects((async () => { for await (const m of events) void m; })(), { code: 'ENOBUFS' });
});

test('close rejects every pending request and dump and ends every iterator', async (t) => {
  const silent = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop);
  silent.bind(0, 0);
  t.after(() => silent.close());
  const client = new Client(NETLINK_USERSOCK, { timeout: 0 });
  const to = { port: silent.address().port };
  const request = client.request({ type: 1 }, to).catch((e) => e);
  const running = numbers(client.dump({ type: 1 }, to)).catch((e) => e);
  const queued = numbers(client.dump({ type: 1 }, to)).catch((e) => e);
  const events = client.notifications();
  const waiting = events.next();
  await turns();
  client.close();
  for (const err of await Promise.all([request, running, queued])) {
    assert.equal(err.code, 'ERR_NETLINK_CLOSED');
    assert.ok(err instanceof protocol.ClosedError);
  }
  assert.deepEqual(await waiting, { value: undefined, done: true });
  assert.equal((await client.request({ type: 1 }, to).catch((e) => e)).code, 'ERR_NETLINK_CLOSED');
  assert.throws(() => client.join(1), protocol.ClosedError);
  client.close();
});

test('an aborted signal rejects at once, and an unreferenced client lets the process end', async (t) => {
  const client = route(t);
  const reason = new Error('not today');
  const err = await client.request(getLo, { signal: AbortSignal.abort(reason) }).catch((e) => e);
  assert.equal(err.name, 'AbortError');
  assert.equal(err.cause, reason);
  assert.equal(client.pending.size, 0);

  const { spawn } = require('node:child_process');
  const script = `const { Client } = require(${JSON.stringify(require.resolve('../protocol'))});
    const c = new Client(0); c.unref(); c.request({ type: 18, header: Buffer.alloc(16) }).catch(() => {});`;
  const child = spawn(process.execPath, ['-e', script], { stdio: 'inherit', env: process.env });
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});

test('an exchange aborted after it went out, whose datagram the socket then refused, holds no place: nothing of it can come back', async (t) => {
  const client = route(t, { timeout: 0 });
  // More than the send buffer takes (EMSGSIZE), reported after the abort.
  const huge = (spec) => ({
    ...spec,
    attributes: (a) => {
      for (let left = client.socket.getSendBufferSize(); left > 0; left -= 60000) a.attr(1000, Buffer.alloc(60000));
    },
  });
  for (const kind of ['request', 'dump']) {
    const controller = new AbortController();
    const aborted = kind === 'request'
      ? client.request(huge(getLo), { signal: controller.signal })
      : client.dump(huge({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() }), { signal: controller.signal }).next();
    await null;
    assert.equal(client.pending.size, 1, `${kind} went out`);
    controller.abort();
    await assert.rejects(aborted, { code: 'ABORT_ERR' });
    await new Promise((resolve) => { setTimeout(resolve, 50); });
    assert.equal(client.pending.size, 0, kind);
    assert.equal(client.inFlight, 0, kind);
    // The dumps after it do not wait for it.
    const next = await Promise.race([numbersOf(client.dump({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() })),
      new Promise((resolve) => { setTimeout(resolve, 1000, 'still waiting'); })]);
    assert.ok(next > 0, `${kind}: the next dump is ${next}`);
  }
});

test('groups above 32 are joined by number and their notifications told by group', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const RTNLGRP_TUNNEL = 35;
  const RTM_NEWTUNNEL = 120;
  const ns = namespace(t);
  const { ip } = require('./protocol-helpers');
  ip('-n', ns, 'link', 'add', 'vx0', 'type', 'vxlan', 'dstport', '4789', 'external', 'vnifilter');
  const client = route(t, { netns: `/run/netns/${ns}`, groups: [rt.RTNLGRP_LINK, RTNLGRP_TUNNEL] });
  const events = client.notifications();
  // A VXLAN VNI is announced to RTNLGRP_TUNNEL, a change of MTU to RTNLGRP_LINK.
  require('node:child_process').execFileSync('bridge', ['-n', ns, 'vni', 'add', 'vni', '100', 'dev', 'vx0']);
  ip('-n', ns, 'link', 'set', 'vx0', 'mtu', '1400');
  const seen = new Set();
  for await (const m of events) {
    seen.add(`${m.group}:${m.type}`);
    if (seen.has(`${RTNLGRP_TUNNEL}:${RTM_NEWTUNNEL}`) && seen.has(`${rt.RTNLGRP_LINK}:${rt.RTM_NEWLINK}`)) break;
  }
  assert.equal(client.stats.unsolicited, 0);
  assert.equal(client.listeners.size, 0, 'break removes the iterator');
});

test('a dump whose spec cannot be encoded fails alone, and the dumps after it still run', async (t) => {
  const client = route(t, { timeout: 2000 });
  const getLinks = { type: rt.RTM_GETLINK, header: rt.ifinfomsg() };
  const unreadable = [null, { type: rt.RTM_GETLINK, flags: 1n },
    { type: rt.RTM_GETLINK, get flags() { throw new Error('flags getter'); } }];
  for (const spec of unreadable) {
    // Sent at once, and queued behind a running dump (sent from the read
    // callback when that one ends).
    const first = client.dump(spec);
    const running = client.dump(getLinks);
    const queued = client.dump(spec);
    for (const dump of [first, queued]) await assert.rejects(dump.next(), Error);
    assert.ok((await numbersOf(running)) > 0);
    assert.ok((await numbersOf(client.dump(getLinks))) > 0, 'the next dump is not stuck behind it');
  }
});

async function numbersOf(dump) {
  let n = 0;
  for await (const m of dump) n += m.type === rt.RTM_NEWLINK ? 1 : 0;
  return n;
}

test('an interruption flagged only on NLMSG_DONE counts as an interruption', async (t) => {
  // The kernel checks the dump's consistency once more as it writes
  // NLMSG_DONE: a change after the last data leaves the flag there alone.
  const server = dumpServer({
    datagrams: 1,
    done: (request, pass) => ({ flags: C.NLM_F_MULTI | (pass === 1 ? C.NLM_F_DUMP_INTR : 0), payload: Buffer.alloc(4) }),
  });
  t.after(() => server.close());
  const client = usersock(t);
  const restarts = [];
  let collected = [];
  const dump = client.dump({ type: 100 }, { port: server.port, onRestart: (n) => { restarts.push(n); collected = []; } });
  for await (const m of dump) collected.push(m.payload.readUInt32LE(0));
  assert.deepEqual(collected, [0, 1, 2, 3]);
  assert.deepEqual(restarts, [1]);
  assert.equal(server.seen.length, 2);

  server.seen.length = 0;
  const flagged = client.dump({ type: 100 }, { port: server.port, interrupted: 'flag' });
  assert.equal((await numbers(flagged)).length, 4);
  assert.equal(flagged.interrupted, true);
});

test('a close from onRestart ends the dump as closed', async (t) => {
  const server = dumpServer({ flags: (n, pass) => (pass === 1 && n === 0 ? C.NLM_F_DUMP_INTR : 0) });
  t.after(() => server.close());
  // Without a timeout, nothing but the close can end it.
  const client = usersock(t, { timeout: 0 });
  const dump = client.dump({ type: 100 }, { port: server.port, onRestart: () => client.close() });
  const settled = await Promise.race([numbers(dump).catch((e) => e.code),
    new Promise((resolve) => { setTimeout(resolve, 1000, 'still pending'); })]);
  assert.equal(settled, 'ERR_NETLINK_CLOSED');
});

test('answers that wait unread while the event loop is busy past the timeout are read, not timed out', async (t) => {
  const { execFileSync } = require('node:child_process');
  const client = route(t, { timeout: 200 });
  const answered = client.request(getLo);
  const dump = client.dump({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() });
  const links = numbersOf(dump);
  // Both go out now; the kernel answers at once, and nothing reads it.
  await null;
  assert.equal(client.pending.size, 2);
  execFileSync('sleep', ['0.5']);
  assert.equal((await answered).length, 1);
  assert.ok((await links) > 0);
  assert.equal(client.stats.unsolicited, 0);
});

test('a timeout beyond the range of a timer waits instead of firing at once', async (t) => {
  const silent = scriptedPeer(() => {});
  t.after(() => silent.close());
  const client = usersock(t);
  for (const timeout of [2 ** 31, 1e10]) {
    const outcome = await Promise.race([
      client.request({ type: 100 }, { port: silent.port, timeout }).then(() => 'resolved', (e) => e.code),
      new Promise((resolve) => { setTimeout(resolve, 200, 'waiting'); })]);
    assert.equal(outcome, 'waiting', `timeout ${timeout}`);
  }
});

test('next() called again before the last one settled gets the following message, and the end reaches every call', async (t) => {
  const server = dumpServer({ datagrams: 1, perDatagram: 2 });
  t.after(() => server.close());
  const client = usersock(t);
  const dump = client.dump({ type: 100 }, { port: server.port });
  const calls = [dump.next(), dump.next(), dump.next(), dump.next()];
  const settled = await Promise.race([Promise.all(calls),
    new Promise((resolve) => { setTimeout(resolve, 1000, 'still pending'); })]);
  assert.notEqual(settled, 'still pending');
  assert.deepEqual(settled.map((r) => (r.done ? 'done' : r.value.payload.readUInt32LE(0))), [0, 1, 'done', 'done']);
});

test('a request flagged NLM_F_DUMP resolves at NLMSG_DONE, as the kernel acknowledges no dump', async (t) => {
  const client = route(t, { timeout: 2000 });
  const replies = await client.request({ type: rt.RTM_GETLINK, flags: C.NLM_F_DUMP, header: rt.ifinfomsg() });
  assert.ok(replies.some((m) => rt.parseLink(m).name === 'lo'));
  assert.ok(replies.every((m) => m.type === rt.RTM_NEWLINK));
});

test('a dump left early without a timeout does not hold the dumps after it for ever when its peer falls silent', async (t) => {
  // Two messages of a dump, then nothing: the peer is gone.
  const gone = scriptedPeer((request, reply) => reply(
    { type: 100, flags: C.NLM_F_MULTI, seq: request.seq, payload: Buffer.alloc(4) },
    { type: 100, flags: C.NLM_F_MULTI, seq: request.seq, payload: Buffer.alloc(4) },
  ));
  t.after(() => gone.close());
  const server = dumpServer({ datagrams: 1 });
  t.after(() => server.close());
  const client = usersock(t, { timeout: 0 });
  for await (const m of client.dump({ type: 100 }, { port: gone.port })) break; // eslint-disable-line no-unused-vars
  const next = await Promise.race([numbers(client.dump({ type: 100 }, { port: server.port })),
    new Promise((resolve) => { setTimeout(resolve, 8000, 'never started'); })]);
  assert.deepEqual(next, [0, 1, 2, 3]);
});

test('an exchange aborted while its attributes are encoded is never sent, and the next dump runs alone', async (t) => {
  const client = route(t);
  const abortingSpec = (controller, header) => ({ type: rt.RTM_GETLINK, header, attributes: () => controller.abort() });
  const first = new AbortController();
  await assert.rejects(client.request(abortingSpec(first, rt.ifinfomsg(1)), { signal: first.signal }), { code: 'ABORT_ERR' });
  const second = new AbortController();
  const aborted = client.dump(abortingSpec(second, rt.ifinfomsg()), { signal: second.signal });
  const next = client.dump({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() });
  await assert.rejects(aborted.next(), { code: 'ABORT_ERR' });
  assert.ok((await numbersOf(next)) > 0);
  assert.equal(client.pending.size, 0);
});

test('a request whose spec names no type is refused instead of going out as NLMSG_NOOP and being acknowledged', async (t) => {
  const client = route(t);
  await assert.rejects(client.request({ typ: rt.RTM_GETLINK, header: rt.ifinfomsg(1) }), TypeError);
  await assert.rejects(client.dump({ type: 'RTM_GETLINK' }).next(), TypeError);
});

test('after onRestart the consumer sees only the new pass, whatever shares a datagram with the interruption', async (t) => {
  // Each pass is one datagram: two messages and NLMSG_DONE. The first pass
  // is interrupted, flagged on its second message or on NLMSG_DONE alone.
  for (const batch of [false, true]) {
    for (const flaggedOn of ['message', 'done']) {
      let pass = 0;
      const server = scriptedPeer((request, reply) => {
        pass++;
        const flag = (where) => (pass === 1 && flaggedOn === where ? C.NLM_F_DUMP_INTR : 0);
        const m = (n, flags) => ({ type: 100, flags: C.NLM_F_MULTI | flags, seq: request.seq, payload: Buffer.from([pass, n, 0, 0]) });
        reply(m(0, 0), m(1, flag('message')), { type: C.NLMSG_DONE, flags: C.NLM_F_MULTI | flag('done'), seq: request.seq, payload: Buffer.alloc(4) });
      });
      t.after(() => server.close());
      const client = usersock(t);
      let collected = [];
      const dump = client.dump({ type: 100 }, { port: server.port, batch, onRestart: () => { collected = []; } });
      for await (const item of dump) {
        for (const m of batch ? item : [item]) collected.push(`${m.payload[0]}.${m.payload[1]}`);
      }
      assert.deepEqual(collected, ['2.0', '2.1'], `batch ${batch}, flagged on ${flaggedOn}`);
    }
  }
});

// A group of NETLINK_USERSOCK in a namespace of the test's own, and a sender.
function multicastGroup(t, clientOptions) {
  const GROUP = 4;
  const netns = `/run/netns/${namespace(t)}`;
  const client = usersock(t, { groups: [GROUP], netns, ...clientOptions });
  const sender = new NativeNetlink(NETLINK_USERSOCK, 0, noop, noop, { netns });
  sender.bind(0, 0);
  t.after(() => sender.close());
  const send = (count, bytes) => {
    const message = encodeMessage({ type: 150 }, Buffer.alloc(bytes));
    for (let i = 0; i < count; i++) sender.send(0, 1 << (GROUP - 1), message, noop);
  };
  const received = () => client.stats.notifications + client.stats.discarded;
  return { client, send, received };
}

async function until(condition, ms = 5000) {
  for (const end = Date.now() + ms; !condition(); await new Promise((resolve) => { setTimeout(resolve, 5); })) {
    if (Date.now() > end) throw new Error(`still waiting after ${ms} ms`);
  }
}

test('an iterator nobody reads is bounded: past its backlog it fails as an overrun, and every notification is counted', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const { client, send, received } = multicastGroup(t);
  // Nobody listens yet: received and counted as discarded.
  send(20, 100);
  await until(() => received() === 20);
  assert.deepEqual([client.stats.notifications, client.stats.discarded], [0, 20]);

  const unread = client.notifications({ maxBacklog: 10 * 1016 });
  const read = client.notifications();
  send(100, 1000);
  await until(() => received() === 120);
  // The reader took them all, so none was discarded.
  assert.deepEqual([client.stats.notifications, client.stats.discarded], [100, 20]);
  let kept = 0;
  const err = await (async () => { for await (const m of unread) kept += m.type === 150; })().catch((e) => e);
  assert.equal(kept, 10);
  assert.ok(err instanceof protocol.OverrunError);
  assert.equal(err.code, 'ENOBUFS');
  assert.ok(err.dropped >= 1);
  assert.equal(client.listeners.size, 1);
  assert.equal(read.queue.length, 100);
});

test('a consumer that keeps up is never behind its backlog, however many datagrams one read brings', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  // Eight datagrams of 1016 bytes come in one read; the consumer takes each
  // message as soon as it can run.
  for (const receiveSize of [0, 32768]) {
    const { client, send } = multicastGroup(t, { receiveSize });
    const events = client.notifications({ maxBacklog: 2 * 1016 });
    let taken = 0;
    let failure;
    const reading = (async () => { for await (const m of events) if (m.type === 150 && ++taken === 16) return; })()
      .catch((err) => { failure = err; });
    send(8, 1000);
    await until(() => taken === 8 || failure);
    send(8, 1000);
    await reading;
    assert.equal(failure, undefined);
    assert.equal(taken, 16);
  }
});

test('under repeated overruns, what iterators got, what none took and what the kernel dropped add up to what was sent', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const { client, send, received } = multicastGroup(t, { notificationBuffer: 4096 });
  let consumed = 0;
  let overruns = 0;
  let stop = false;
  const monitor = (async () => {
    while (!stop) {
      const events = client.notifications();
      try {
        for await (const m of events) consumed += m.type === 150;
      } catch (err) {
        assert.equal(err.code, 'ENOBUFS');
        overruns++;
      }
    }
  })();
  for (let burst = 0; burst < 10; burst++) {
    send(200, 200);
    await until(() => !client.recovering && received() + client.stats.dropped === 200 * (burst + 1));
  }
  stop = true;
  client.close();
  await monitor;
  assert.ok(overruns > 0 && client.stats.dropped > 0, `${overruns} overruns, ${client.stats.dropped} dropped`);
  assert.equal(client.stats.notifications, consumed);
  assert.equal(consumed + client.stats.discarded + client.stats.dropped, 2000);
});

test('a consumer that stays a little behind holds memory for its backlog, not for the history', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const { client } = multicastGroup(t);
  const events = client.notifications();
  const message = { type: 150, length: 16 };
  globalThis.gc();
  const before = process.memoryUsage().heapUsed;
  let next;
  for (let i = 0; i < 1_000_000; i++) {
    events.push(message);
    if (i >= 1000) next = events.next();
  }
  await next;
  globalThis.gc();
  const grown = process.memoryUsage().heapUsed - before;
  assert.ok(grown < 2 << 20, `the heap grew by ${grown} bytes for a backlog of 1000`);
});

test('notificationBuffer is the receive buffer set, smaller or larger than the one the socket has', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  for (const size of [65536, 1 << 20, 8 << 20]) {
    const { client } = multicastGroup(t, { notificationBuffer: size });
    assert.equal(client.getRecvBufferSize(), 2 * size);
  }
  // The default only enlarges it.
  const { client } = multicastGroup(t);
  assert.ok(client.getRecvBufferSize() >= 8 << 20);
});

test('with NETLINK_LISTEN_ALL_NSID a notification from another namespace says which', { skip: needsRoot('it joins groups, sets SO_RCVBUFFORCE or changes links in namespaces of its own') }, async (t) => {
  const { ip } = require('./protocol-helpers');
  const here = namespace(t);
  const there = namespace(t);
  ip('-n', here, 'netns', 'set', there, '7');
  const client = route(t, { netns: `/run/netns/${here}`, groups: [rt.RTNLGRP_LINK] });
  client.setOption(C.SOL_NETLINK, C.NETLINK_LISTEN_ALL_NSID, true);
  const events = client.notifications();
  ip('-n', there, 'link', 'add', 'ns0', 'type', 'veth', 'peer', 'name', 'ns1');
  ip('-n', here, 'link', 'set', 'lo', 'mtu', '60000');
  const seen = new Map();
  for await (const m of events) {
    seen.set(rt.parseLink(m).name, m.nsid);
    if (seen.has('lo')) break;
  }
  assert.equal(seen.get('ns0'), 7);
  assert.equal(seen.get('lo'), undefined);
});
