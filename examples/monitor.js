'use strict';
// Prints link changes as the kernel announces them to the RTNLGRP_LINK
// multicast group of NETLINK_ROUTE, until interrupted:
//   new 7 veth0 DOWN mtu 1500 8a:1f:0c:54:e2:10 <BROADCAST,MULTICAST>
//   del 7 veth0

const { NativeNetlink } = require('..');
const nl = require('./netlink');

const NETLINK_ROUTE = 0;

function onDatagram(datagram) {
  for (const message of nl.parseMessages(datagram)) {
    if (message.type !== nl.RTM_NEWLINK && message.type !== nl.RTM_DELLINK) continue;
    const link = nl.parseLink(message.payload);
    if (message.type === nl.RTM_DELLINK) {
      console.log(`del ${link.index} ${link.name}`);
    } else {
      console.log(`new ${link.index} ${link.name} ${link.state} mtu ${link.mtu} ` +
        `${link.address ?? '-'} <${link.flags.join(',')}>`);
    }
  }
}

// A burst of changes can overrun the receive buffer: the kernel then drops
// messages and the socket reports ENOBUFS once, and receiving goes on.
function onError(err) {
  console.error(`monitor: ${err.message}`);
  if (err.code !== 'ENOBUFS') process.exitCode = 1;
}

const socket = new NativeNetlink(NETLINK_ROUTE, 0, onDatagram, onError);
socket.bind(0, 0);
socket.addMembership(nl.RTNLGRP_LINK);
console.log(`listening for link changes as port ${socket.address().port}`);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => socket.close());
}
