'use strict';
// Prints link changes as the kernel announces them to the RTNLGRP_LINK
// multicast group of NETLINK_ROUTE, until interrupted:
//   new 7 veth0 DOWN mtu 1500 8a:1f:0c:54:e2:10 <BROADCAST,MULTICAST>
//   del 7 veth0
// When the kernel drops notifications (an overrun), it re-reads every link
// with a dump and goes on.

const { Client, constants } = require('../protocol');
const rt = require('./rtnetlink');

function print(message) {
  const link = rt.parseLink(message);
  if (message.type === rt.RTM_DELLINK) {
    console.log(`del ${link.index} ${link.name}`);
  } else if (message.type === rt.RTM_NEWLINK) {
    console.log(`new ${link.index} ${link.name} ${link.state} mtu ${link.mtu} ` +
      `${link.address ?? '-'} <${link.flags.join(',')}>`);
  }
}

async function main() {
  const client = new Client(constants.NETLINK_ROUTE, { groups: [rt.RTNLGRP_LINK] });
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => client.close());
  console.log(`listening for link changes as port ${client.port}`);
  for (;;) {
    // Listen first, then re-read: nothing falls between the two.
    const notifications = client.notifications();
    try {
      for await (const message of notifications) print(message);
      return;
    } catch (err) {
      if (err.code !== 'ENOBUFS') throw err;
      console.error(`monitor: ${err.message}; re-reading the links`);
    }
    const dump = client.dump({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() });
    for await (const message of dump) print(message);
  }
}

main().catch((err) => {
  console.error(`monitor: ${err.message}`);
  process.exitCode = 1;
});
