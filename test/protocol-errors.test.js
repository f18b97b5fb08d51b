'use strict';
// What the client's errors tell: requests refused before they are sent for
// a fixed header shorter than their family's, the capability behind the
// kernel's EPERM, and the caller's own code in the stack of every error
// of a request, however late it comes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { NETLINK_USERSOCK, withoutCapabilities } = require('./helpers');
const { protocol, C, scriptedPeer } = require('./protocol-helpers');

const { Client, genl } = protocol;
const rt = require('../examples/rtnetlink');

function client(t, protocolNumber, options) {
  const c = new Client(protocolNumber, options);
  t.after(() => c.close());
  return c;
}

test('a request or dump shorter than its family\'s fixed header is refused before it is sent', async (t) => {
  const route = client(t, C.NETLINK_ROUTE);
  const generic = client(t, C.NETLINK_GENERIC);
  const cases = [
    // [client, spec, what the TypeError says, whether as a request alone]
    [route, { type: rt.RTM_GETLINK }, /type 18 .*16 bytes.*, not 0/],
    [route, { type: rt.RTM_GETLINK, header: Buffer.alloc(4) }, /type 18 .*16 bytes.*, not 4/, true],
    [route, { type: 38 /* RTM_GETQDISC */, header: Buffer.alloc(4) }, /type 38 .*20 bytes.*, not 4/],
    [route, { type: rt.RTM_NEWROUTE, header: Buffer.alloc(8) }, /type 24 .*12 bytes.*, not 8/],
    [route, { type: 20 /* RTM_NEWADDR */ }, /type 20 .*8 bytes/],
    [route, { type: 36 /* RTM_NEWQDISC */, header: Buffer.alloc(12) }, /type 36 .*20 bytes/],
    [route, { type: 104 /* RTM_NEWNEXTHOP */ }, /type 104 .*8 bytes/],
    // A type the table does not know still needs the family byte.
    [route, { type: 200 }, /type 200 .*1 byte/],
    [generic, { type: C.GENL_ID_CTRL }, /type 16 .*4 bytes.*, not 0/],
    [generic, { type: 30, header: Buffer.alloc(2) }, /type 30 .*4 bytes.*, not 2/],
  ];
  for (const [c, spec, message, requestOnly] of cases) {
    for (const call of [() => c.request(spec), () => c.dump(spec).next()].slice(0, requestOnly ? 1 : 2)) {
      await assert.rejects(call(), (err) => {
        assert.ok(err instanceof TypeError, err);
        assert.match(err.message, message);
        return true;
      });
    }
  }
  // Nothing of them went out: no sequence number is waiting.
  assert.equal(route.pending.size + generic.pending.size, 0);
  // Attributes count as what follows the header; control types and other
  // families have none to check.
  assert.equal((await route.request({ type: rt.RTM_GETLINK, header: rt.ifinfomsg(1) })).length, 1);
  const peer = scriptedPeer((request, reply) => reply({ type: C.NLMSG_ERROR, seq: request.seq, payload: Buffer.alloc(20) }));
  t.after(() => peer.close());
  const usersock = client(t, NETLINK_USERSOCK);
  assert.deepEqual(await usersock.request({ type: 18 }, { port: peer.port }), []);
  assert.ok(!((await route.request({ type: C.NLMSG_NOOP }).catch((e) => e)) instanceof TypeError));
});

// Their dumps read only the family byte (struct rtgenmsg), as C programs
// and iproute2 have long sent them, unless the socket checks strictly.
test('a dump of links, addresses, routes and the like with the family byte alone is sent and answered', async (t) => {
  const route = client(t, C.NETLINK_ROUTE);
  const full = await route.request({ type: rt.RTM_GETLINK, flags: C.NLM_F_DUMP, header: rt.ifinfomsg() });
  const legacy = [
    [rt.RTM_GETLINK, rt.AF_UNSPEC], [22 /* RTM_GETADDR */, rt.AF_INET], [26 /* RTM_GETROUTE */, rt.AF_INET6],
    [30 /* RTM_GETNEIGH */, rt.AF_UNSPEC], [34 /* RTM_GETRULE */, rt.AF_INET], [58 /* RTM_GETMULTICAST */, rt.AF_INET6],
    [62 /* RTM_GETANYCAST */, rt.AF_INET6], [66 /* RTM_GETNEIGHTBL */, rt.AF_UNSPEC],
    [74 /* RTM_GETADDRLABEL */, rt.AF_INET6], [86 /* RTM_GETMDB */, 7 /* AF_BRIDGE */],
  ];
  for (const [type, family] of legacy) {
    for (const header of [Buffer.from([family]), Buffer.from([family, 0, 0, 0])]) {
      const replies = await route.request({ type, flags: C.NLM_F_DUMP, header });
      if (type === rt.RTM_GETLINK) assert.equal(replies.length, full.length);
      let n = 0;
      for await (const m of route.dump({ type, header })) n += m.type === replies[0]?.type ? 1 : 0;
      assert.equal(n, replies.length, `type ${type}`);
    }
  }
  // A strict socket is answered with the kernel's own refusal.
  const strict = client(t, C.NETLINK_ROUTE, { strict: true });
  await assert.rejects(strict.request({ type: rt.RTM_GETLINK, flags: C.NLM_F_DUMP, header: Buffer.from([0]) }),
    { code: 'EINVAL' });
});

test('the kernel\'s EPERM names the capability it wants', () => {
  const script = `
    const { Client, constants: C } = require(process.argv[1]);
    const client = new Client(C.NETLINK_ROUTE);
    client.request({ type: 16, flags: C.NLM_F_CREATE | C.NLM_F_EXCL, header: Buffer.alloc(16) })
      .catch((err) => console.log(JSON.stringify({ code: err.code, message: err.message })))
      .finally(() => client.close());
  `;
  const [command, ...args] = withoutCapabilities(process.execPath, '-e', script, path.join(__dirname, '..', 'protocol'));
  const child = spawnSync(command, args, { encoding: 'utf8', env: process.env });
  assert.equal(child.status, 0, child.stderr);
  const { code, message } = JSON.parse(child.stdout);
  assert.equal(code, 'EPERM');
  assert.match(message, /EPERM.*CAP_NET_ADMIN/);
});

// Each case makes its request from a function of its own name, which the
// stack of its error must show, below the error's message.
test('the error of a request has the caller in its stack', async (t) => {
  const silent = scriptedPeer(() => {});
  t.after(() => silent.close());
  const route = client(t, C.NETLINK_ROUTE);
  const generic = client(t, C.NETLINK_GENERIC);
  const closing = new Client(NETLINK_USERSOCK);
  t.after(() => closing.close());
  const usersock = client(t, NETLINK_USERSOCK, { timeout: 30 });
  const cases = {
    async refusedByTheKernel() {
      await route.request({ type: rt.RTM_NEWLINK, flags: C.NLM_F_CREATE | C.NLM_F_EXCL, header: rt.ifinfomsg() });
    },
    async dumpRefusedByTheKernel() {
      for await (const m of route.dump({ type: 99 /* RTM_GETCACHEREPORT */, header: Buffer.alloc(4) })) void m;
    },
    async familyNotFound() {
      await genl.resolve(generic, 'no-such-family');
    },
    // Replacement patterns of String.prototype.replace, taken as text.
    async familyNamedWithDollars() {
      await genl.resolve(generic, "no$'such$&family");
    },
    async timedOut() {
      await usersock.request({ type: 100 }, { port: silent.port });
    },
    async closedMeanwhile() {
      const pending = closing.request({ type: 100 }, { port: silent.port });
      setImmediate(() => closing.close());
      await pending;
    },
    async headerTooShort() {
      await route.request({ type: rt.RTM_GETLINK });
    },
  };
  for (const [name, run] of Object.entries(cases)) {
    const err = await run().then(() => assert.fail(`${name} did not fail`), (e) => e);
    const lines = err.stack.split('\n');
    assert.equal(lines[0], `${err.name}: ${err.message}`.split('\n')[0], name);
    assert.ok(lines.some((line) => new RegExp(`^ {4}at (async )?(Object\\.)?${name} `).test(line)),
      `${name}: ${err.stack}`);
  }
});

test('the client\'s errors are classes with a code, exported for instanceof', () => {
  const expected = {
    TimeoutError: 'ERR_NETLINK_TIMEOUT',
    ClosedError: 'ERR_NETLINK_CLOSED',
    TruncatedError: 'ERR_NETLINK_TRUNCATED',
    DumpInterruptedError: 'ERR_NETLINK_DUMP_INTERRUPTED',
    UnknownGroupError: 'ERR_NETLINK_NO_GROUP',
    OverrunError: 'ENOBUFS',
    AbortError: 'ABORT_ERR',
    MalformedError: 'ERR_NETLINK_MALFORMED',
  };
  for (const [name, code] of Object.entries(expected)) {
    const Class = protocol[name];
    assert.equal(typeof Class, 'function', name);
    const err = Reflect.construct(Class, ['x']);
    assert.ok(err instanceof Error);
    assert.deepEqual([err.name, err.code], [name, code]);
  }
});
