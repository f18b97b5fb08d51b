'use strict';
// Prints link changes as the kernel announces them, until interrupted:
//   new 7 veth0 DOWN mtu 1500 8a:1f:0c:54:e2:10 <BROADCAST,MULTICAST>
//   del 7 veth0
// When the kernel drops notifications (an overrun), it re-reads every link
// and goes on.

const { open } = require('../rtnetlink');

const upper = (name) => String(name).replace(/[A-Z]/g, (c) => `_${c}`).toUpperCase();

function print(type, link) {
  if (type === 'dellink') {
    console.log(`del ${link.index} ${link.ifname}`);
  } else {
    console.log(`new ${link.index} ${link.ifname} ${upper(link.operstate)} mtu ${link.mtu} ` +
      `${link.address ?? '-'} <${link.flags.map(upper).join(',')}>`);
  }
}

async function main() {
  const rt = open();
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => rt.close());
  const changes = rt.notifications(['link']);
  console.log(`listening for link changes as port ${rt.client.port}`);
  for (;;) {
    try {
      for await (const { type, object } of changes) print(type, object);
      return;
    } catch (err) {
      if (err.code !== 'ENOBUFS') throw err;
      console.error(`monitor: ${err.message}; re-reading the links`);
    }
    for await (const link of rt.links.list()) print('newlink', link);
  }
}

main().catch((err) => {
  console.error(`monitor: ${err.message}`);
  process.exitCode = 1;
});
