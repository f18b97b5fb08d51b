'use strict';
// Lists the network interfaces, like `ip -br link`: one RTM_GETLINK dump
// over NETLINK_ROUTE, streamed message by message until NLMSG_DONE.

const { Client, constants } = require('../protocol');
const rt = require('./rtnetlink');

async function main() {
  const client = new Client(constants.NETLINK_ROUTE);
  const links = [];
  try {
    const dump = client.dump({
      type: rt.RTM_GETLINK,
      header: rt.ifinfomsg(),
      // Statistics are most of a link's dump and not shown here.
      attributes: (a) => a.u32(rt.IFLA_EXT_MASK, rt.RTEXT_FILTER_SKIP_STATS),
    });
    for await (const message of dump) links.push(rt.parseLink(message));
  } finally {
    client.close();
  }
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

main().catch((err) => {
  console.error(`ip-link: ${err.message}`);
  process.exitCode = 1;
});
