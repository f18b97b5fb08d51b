'use strict';
// Lists the IPv4 and IPv6 routes of every table, much like
// `ip route show table all`:
//   10.2.0.0/16 dev eth0 scope link
//   local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1

const { open } = require('../rtnetlink');

const SCOPES = { universe: 'global' };

function describe(route, names) {
  const words = [];
  if (route.type !== 'unicast') words.push(String(route.type));
  const full = route.family === 'inet' ? 32 : 128;
  words.push(route.dst === undefined ? 'default' : route.dstLen === full ? route.dst : `${route.dst}/${route.dstLen}`);
  if (route.gateway) words.push('via', route.gateway);
  if (route.oif) words.push('dev', names.get(route.oif) ?? `if${route.oif}`);
  if (route.table !== 'main') words.push('table', String(route.table));
  // `ip` leaves out the default protocol (boot) and scope (global).
  if (route.protocol !== 'boot') words.push('proto', String(route.protocol));
  if (route.scope !== 'universe') words.push('scope', String(SCOPES[route.scope] ?? route.scope));
  if (route.prefsrc) words.push('src', route.prefsrc);
  if (route.priority !== undefined) words.push('metric', String(route.priority));
  return words.join(' ');
}

async function main() {
  const rt = open();
  try {
    const names = new Map();
    for await (const link of rt.links.list()) names.set(link.index, link.ifname);
    const lines = [];
    for await (const route of rt.routes.list()) {
      if (route.family === 'inet' || route.family === 'inet6') lines.push(describe(route, names));
    }
    // One write: a line per console.log costs more than the listing.
    if (lines.length) process.stdout.write(`${lines.join('\n')}\n`);
  } finally {
    rt.close();
  }
}

main().catch((err) => {
  console.error(`ip-route: ${err.message}`);
  process.exitCode = 1;
});
