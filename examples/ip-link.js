'use strict';
// Lists the network interfaces, like `ip -br link`: one RTM_GETLINK dump
// request over NETLINK_ROUTE, answered by the kernel in as many datagrams as
// it needs and ended by NLMSG_DONE.

const { NativeNetlink } = require('..');
const nl = require('./netlink');

const NETLINK_ROUTE = 0;
const SEQ = 1;
const links = [];

function onDatagram(datagram) {
  for (const message of nl.parseMessages(datagram)) {
    if (message.seq !== SEQ) continue;
    if (message.type === nl.RTM_NEWLINK) {
      links.push(nl.parseLink(message.payload));
    } else if (message.type === nl.NLMSG_ERROR) {
      fail(new Error(`the kernel refused the dump: errno ${nl.messageError(message)}`));
    } else if (message.type === nl.NLMSG_DONE) {
      this.close();
      print();
    }
  }
}

function print() {
  console.log(['INDEX', 'NAME'.padEnd(16), 'STATE'.padEnd(10), 'MTU'.padEnd(6), 'ADDRESS'.padEnd(17), 'FLAGS'].join(' '));
  for (const link of links) {
    console.log([
      String(link.index).padEnd(5),
      (link.name ?? '?').padEnd(16),
      (link.state ?? '').padEnd(10),
      String(link.mtu ?? '').padEnd(6),
      (link.address ?? '').padEnd(17),
      `<${link.flags.join(',')}>`,
    ].join(' '));
  }
}

function fail(err) {
  console.error(`ip-link: ${err.message}`);
  socket.close();
  process.exitCode = 1;
}

// Size 0: each datagram is received at its exact length, so a dump of many
// links is never cut.
const socket = new NativeNetlink(NETLINK_ROUTE, 0, onDatagram, fail);
socket.bind(0, 0);

const request = nl.encodeMessage(
  { type: nl.RTM_GETLINK, flags: nl.NLM_F_REQUEST | nl.NLM_F_DUMP, seq: SEQ },
  Buffer.concat([
    nl.ifinfomsg(),
    // Statistics are most of a link's dump and not shown here.
    nl.encodeAttribute(nl.IFLA_EXT_MASK, nl.u32(nl.RTEXT_FILTER_SKIP_STATS)),
  ]));
// Port 0 is the kernel.
socket.send(0, 0, request, (err) => {
  if (err) fail(err);
});
