'use strict';
// Lists the network interfaces, like `ip -br link`.

const { open } = require('../rtnetlink');

const upper = (name) => String(name).replace(/[A-Z]/g, (c) => `_${c}`).toUpperCase();

async function main() {
  const rt = open();
  try {
    console.log(['INDEX', 'NAME'.padEnd(16), 'STATE'.padEnd(10), 'MTU'.padEnd(6), 'ADDRESS'.padEnd(17), 'FLAGS'].join(' '));
    for await (const link of rt.links.list()) {
      console.log([
        String(link.index).padEnd(5),
        link.ifname.padEnd(16),
        upper(link.operstate ?? '').padEnd(10),
        String(link.mtu ?? '').padEnd(6),
        (link.address ?? '').padEnd(17),
        `<${link.flags.map(upper).join(',')}>`,
      ].join(' '));
    }
  } finally {
    rt.close();
  }
}

main().catch((err) => {
  console.error(`ip-link: ${err.message}`);
  process.exitCode = 1;
});
