'use strict';
// Shared by the tests of the protocol layer: the layer loaded over the build
// the suite runs against, namespaces of a test's own, and a scripted peer on
// NETLINK_USERSOCK that answers requests the way a test tells it to.
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// The layer loads the package's binding through its loader; point the
// loader at the build of TALVORIN_TEST_ADDON (the sanitizer run).
if (process.env.TALVORIN_TEST_ADDON) {
  process.env.TALVORIN_PREBUILD = path.resolve(process.env.TALVORIN_TEST_ADDON, '..', '..', '..');
}
const protocol = require('../protocol');
const { NativeNetlink, NETLINK_USERSOCK, noop } = require('./helpers');

const { constants: C, MessageEncoder, parse } = protocol;

// The environment without the sanitizer run's preloaded runtimes, for the
// system's own programs (ASan finds faults of iproute2's own).
function systemEnv() {
  const { LD_PRELOAD, ...env } = process.env;
  return env;
}

function ip(...args) {
  return execFileSync('ip', args, {
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 28, env: systemEnv(),
  });
}

// A network namespace named after the process, with lo up; remove() deletes it.
function netns(t) {
  const name = `tvp${process.pid}${Math.random().toString(36).slice(2, 7)}`;
  ip('netns', 'add', name);
  const remove = () => {
    try { ip('netns', 'del', name); } catch { /* gone */ }
  };
  t.after(remove);
  ip('-n', name, 'link', 'set', 'lo', 'up');
  return name;
}

// A USERSOCK socket that hands every request to `answer(message, reply)`;
// reply(...messages) sends one datagram of { type, flags, seq, payload }
// messages (or a raw Buffer) back to the sender.
// `options` go to the socket (a netns, for multicast of a test's own).
function scriptedPeer(answer, options = {}) {
  const socket = new NativeNetlink(NETLINK_USERSOCK, 0, (data, from) => {
    const reply = (...messages) => send(from.port, messages);
    for (const message of parse(data)) answer(message, reply);
  }, noop, options);
  socket.bind(0, 0);
  function send(port, messages) {
    let data;
    if (Buffer.isBuffer(messages[0])) {
      [data] = messages;
    } else {
      const encoder = new MessageEncoder();
      for (const { payload, ...header } of messages) encoder.message(header, payload);
      data = Buffer.from(encoder.finish());
    }
    socket.send(port, 0, data, noop);
  }
  return { socket, port: socket.address().port, send, close: () => socket.close() };
}

// The payload of an NLMSG_ERROR answering `request`: errno (positive; 0 for
// an acknowledgement), the request's header, and extended-ack TLVs if given.
function errorPayload(request, errno, tlvs) {
  const head = Buffer.alloc(20);
  head.writeInt32LE(-errno, 0);
  request.buffer.copy(head, 4, request.offset, request.offset + 16);
  return tlvs ? Buffer.concat([head, tlvs]) : head;
}

function ack(request, errno = 0, tlvs) {
  return {
    type: C.NLMSG_ERROR,
    flags: C.NLM_F_CAPPED | (tlvs ? C.NLM_F_ACK_TLVS : 0),
    seq: request.seq,
    port: request.port,
    payload: errorPayload(request, errno, tlvs),
  };
}

module.exports = { protocol, C, systemEnv, ip, netns, scriptedPeer, errorPayload, ack };
