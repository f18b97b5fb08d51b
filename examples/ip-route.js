'use strict';
// Lists the IPv4 and IPv6 routes of every table, much like
// `ip route show table all`: an RTM_GETLINK dump for the interface names,
// then one RTM_GETROUTE dump of all families.
//   10.2.0.0/16 dev eth0 scope link
//   local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1

const { Client, constants } = require('../protocol');
const rt = require('./rtnetlink');

function describe(route, names) {
  const words = [];
  if (route.type !== 1) words.push(rt.ROUTE_TYPES[route.type] ?? `type ${route.type}`);
  words.push(rt.destination(route));
  if (route.gateway) words.push('via', route.gateway);
  if (route.oif) words.push('dev', names.get(route.oif) ?? `if${route.oif}`);
  if (route.table !== rt.RT_TABLE_MAIN) words.push('table', rt.TABLES[route.table] ?? String(route.table));
  // `ip` leaves out the default protocol (boot) and scope (global).
  if (route.protocol !== 3) words.push('proto', rt.PROTOCOLS[route.protocol] ?? String(route.protocol));
  if (route.scope !== 0) words.push('scope', rt.SCOPES[route.scope] ?? String(route.scope));
  if (route.prefsrc) words.push('src', route.prefsrc);
  if (route.metric !== undefined) words.push('metric', String(route.metric));
  return words.join(' ');
}

async function main() {
  const client = new Client(constants.NETLINK_ROUTE);
  try {
    const names = new Map();
    for await (const message of client.dump({ type: rt.RTM_GETLINK, header: rt.ifinfomsg() })) {
      const link = rt.parseLink(message);
      names.set(link.index, link.name);
    }
    for await (const message of client.dump({ type: rt.RTM_GETROUTE, header: rt.rtmsg() })) {
      const route = rt.parseRoute(message);
      if (route.family === rt.AF_INET || route.family === rt.AF_INET6) console.log(describe(route, names));
    }
  } finally {
    client.close();
  }
}

main().catch((err) => {
  console.error(`ip-route: ${err.message}`);
  process.exitCode = 1;
});
