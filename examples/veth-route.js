'use strict';
// A veth pair in a namespace of its own, an address, a route through it,
// read back and taken down again: rtnetlink by name.
const { execFileSync } = require('node:child_process');
const { open } = require('../rtnetlink');

async function main() {
  execFileSync('ip', ['netns', 'add', 'veth-route-example']);
  const rt = open({ netns: 'veth-route-example' });
  try {
    await rt.links.add({ ifname: 'v0', linkinfo: { kind: 'veth', data: { peer: { ifname: 'v1' } } } });
    await rt.addresses.add({ dev: 'v0', address: '10.0.0.1/24' });
    await rt.links.set({ dev: 'v0', up: true });
    await rt.links.set({ dev: 'v1', up: true });
    await rt.routes.add({ dst: '10.1.0.0/16', gateway: '10.0.0.2', dev: 'v0' });
    const [route] = await rt.routes.list({ dst: '10.1.0.0/16' }).toArray();
    console.log(route);
    await rt.links.delete({ dev: 'v0' });
  } finally {
    rt.close();
    execFileSync('ip', ['netns', 'del', 'veth-route-example']);
  }
}

main().catch((err) => {
  console.error(`veth-route: ${err.message}`);
  process.exitCode = 1;
});
