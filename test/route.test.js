'use strict';
// Real requests to the kernel over NETLINK_ROUTE, built and parsed with the
// message framing of the protocol layer: the module only carries bytes. The socket is
// never bound: a socket that has sent receives its replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const { errno } = require('node:os').constants;
const { NETLINK_ROUTE, sendAsync } = require('./helpers');
const { openSender } = require('./fixtures/send-sockets');
const { protocol } = require('./protocol-helpers');
const { RTM_NEWLINK, RTM_GETLINK, ifinfomsg, parseLink: parseLinkFully } = require('../examples/rtnetlink');

const { encodeMessage, parse: parseMessages } = protocol;
const { NLMSG_ERROR, NLMSG_DONE, NLM_F_REQUEST, NLM_F_MULTI, NLM_F_DUMP } = protocol.constants;

// An RTM_GETLINK request: nlmsghdr + ifinfomsg for `index`.
function getLink(seq, flags, index) {
  return encodeMessage({ type: RTM_GETLINK, flags, seq }, ifinfomsg(index));
}

// The index and name of a link.
function parseLink(message) {
  const { index, name } = parseLinkFully(message);
  return { index, name };
}

// A route socket whose read callback gathers replies until `done` says a
// message ends the answer.
function openRouteSocket(msgBufferSize) {
  let answer = null;
  const sock = openSender(NETLINK_ROUTE, msgBufferSize, (datagram, addr) => {
    assert.ok(answer, 'a datagram came with no request outstanding');
    assert.equal(addr.truncated, undefined);
    answer.senders.push(addr);
    for (const message of parseMessages(datagram)) {
      answer.messages.push(message);
      if (answer.done(message)) answer.resolve(answer);
    }
  });
  return {
    sock,
    async request(data, done) {
      const replied = new Promise((resolve) => { answer = { messages: [], senders: [], done, resolve }; });
      assert.equal(await sendAsync(sock, 0, 0, data), undefined);
      const result = await replied;
      answer = null;
      return result;
    },
  };
}

test('link requests to the kernel are answered through the read callback', { timeout: 30e3 }, async (t) => {
  for (const msgBufferSize of [0, 65536]) {
    await t.test(`msgBufferSize ${msgBufferSize}`, async (t) => {
      const route = openRouteSocket(msgBufferSize);
      t.after(() => route.sock.close());
      let seq = 100;

      await t.test('a dump of every link ends with NLMSG_DONE and lists lo as index 1', async () => {
        const mySeq = ++seq;
        const { messages, senders } = await route.request(
          getLink(mySeq, NLM_F_REQUEST | NLM_F_DUMP, 0), (m) => m.type === NLMSG_DONE || m.type === NLMSG_ERROR);
        const port = route.sock.address().port;
        assert.deepEqual(new Set(senders.map((a) => `${a.port}/${a.groups}`)), new Set(['0/0']));
        assert.equal(messages.at(-1).type, NLMSG_DONE);
        const links = messages.slice(0, -1);
        assert.ok(links.length >= 1);
        for (const m of messages) {
          assert.equal(m.seq, mySeq);
          assert.equal(m.port, port);
          assert.ok(m.flags & NLM_F_MULTI);
        }
        for (const m of links) assert.equal(m.type, RTM_NEWLINK);
        const parsed = links.map(parseLink);
        assert.deepEqual(parsed.find((l) => l.name === 'lo'), { index: 1, name: 'lo' });
        for (const link of parsed) assert.ok(link.index > 0 && link.name, `a link without index or name: ${JSON.stringify(link)}`);
      });

      await t.test('a request for index 1 is answered with lo alone', async () => {
        const mySeq = ++seq;
        const { messages } = await route.request(getLink(mySeq, NLM_F_REQUEST, 1), () => true);
        assert.equal(messages.length, 1);
        assert.equal(messages[0].type, RTM_NEWLINK);
        assert.equal(messages[0].seq, mySeq);
        assert.deepEqual(parseLink(messages[0]), { index: 1, name: 'lo' });
      });

      await t.test('a request for a missing index is answered with ENODEV', async () => {
        const mySeq = ++seq;
        const { messages } = await route.request(getLink(mySeq, NLM_F_REQUEST, 0x7fffffff), () => true);
        assert.equal(messages.length, 1);
        assert.equal(messages[0].type, NLMSG_ERROR);
        assert.equal(messages[0].seq, mySeq);
        assert.equal(messages[0].payload.readInt32LE(0), -errno.ENODEV);
      });
    });
  }
});
