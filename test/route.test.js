'use strict';
// Real requests to the kernel over NETLINK_ROUTE, built and parsed here: the
// module only carries bytes. The socket is never bound: a socket that has
// sent receives its replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const { errno } = require('node:os').constants;
const { openSender, sendAsync } = require('./fixtures/send-sockets');

const NETLINK_ROUTE = 0;
const NLMSG_ERROR = 2;
const NLMSG_DONE = 3;
const RTM_NEWLINK = 16;
const RTM_GETLINK = 18;
const NLM_F_REQUEST = 0x1;
const NLM_F_MULTI = 0x2;
const NLM_F_DUMP = 0x300;
const IFLA_IFNAME = 3;
const NLMSG_HDRLEN = 16;
const IFINFOMSG_LEN = 16;

const align4 = (n) => (n + 3) & ~3;

// nlmsghdr + ifinfomsg, in host byte order (little-endian here).
function getLink(seq, flags, index) {
  const buf = Buffer.alloc(NLMSG_HDRLEN + IFINFOMSG_LEN);
  buf.writeUInt32LE(buf.length, 0);
  buf.writeUInt16LE(RTM_GETLINK, 4);
  buf.writeUInt16LE(flags, 6);
  buf.writeUInt32LE(seq, 8);
  buf.writeUInt32LE(0, 12);
  buf.writeInt32LE(index, NLMSG_HDRLEN + 4);
  return buf;
}

function parseMessages(datagram) {
  const messages = [];
  for (let off = 0; off + NLMSG_HDRLEN <= datagram.length;) {
    const len = datagram.readUInt32LE(off);
    assert.ok(len >= NLMSG_HDRLEN && off + len <= datagram.length, `bad nlmsg_len ${len} at ${off}`);
    messages.push({
      type: datagram.readUInt16LE(off + 4),
      flags: datagram.readUInt16LE(off + 6),
      seq: datagram.readUInt32LE(off + 8),
      pid: datagram.readUInt32LE(off + 12),
      body: datagram.subarray(off + NLMSG_HDRLEN, off + len),
    });
    off += align4(len);
  }
  return messages;
}

function parseLink(body) {
  const link = { index: body.readInt32LE(4) };
  for (let off = IFINFOMSG_LEN; off + 4 <= body.length;) {
    const len = body.readUInt16LE(off);
    if (len < 4) break;
    if ((body.readUInt16LE(off + 2) & 0x3fff) === IFLA_IFNAME) {
      const value = body.subarray(off + 4, off + len);
      link.name = value.subarray(0, value.indexOf(0)).toString();
    }
    off += align4(len);
  }
  return link;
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
          assert.equal(m.pid, port);
          assert.ok(m.flags & NLM_F_MULTI);
        }
        for (const m of links) assert.equal(m.type, RTM_NEWLINK);
        const parsed = links.map((m) => parseLink(m.body));
        assert.deepEqual(parsed.find((l) => l.name === 'lo'), { index: 1, name: 'lo' });
        for (const link of parsed) assert.ok(link.index > 0 && link.name, `a link without index or name: ${JSON.stringify(link)}`);
      });

      await t.test('a request for index 1 is answered with lo alone', async () => {
        const mySeq = ++seq;
        const { messages } = await route.request(getLink(mySeq, NLM_F_REQUEST, 1), () => true);
        assert.equal(messages.length, 1);
        assert.equal(messages[0].type, RTM_NEWLINK);
        assert.equal(messages[0].seq, mySeq);
        assert.deepEqual(parseLink(messages[0].body), { index: 1, name: 'lo' });
      });

      await t.test('a request for a missing index is answered with ENODEV', async () => {
        const mySeq = ++seq;
        const { messages } = await route.request(getLink(mySeq, NLM_F_REQUEST, 0x7fffffff), () => true);
        assert.equal(messages.length, 1);
        assert.equal(messages[0].type, NLMSG_ERROR);
        assert.equal(messages[0].seq, mySeq);
        assert.equal(messages[0].body.readInt32LE(0), -errno.ENODEV);
      });
    });
  }
});
