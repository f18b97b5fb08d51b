'use strict';
// Lists the generic netlink families with their operations and multicast
// groups, much like `genl ctrl list`:
//   Name: nlctrl
//     ID: 0x10  Version: 0x2  header size: 0  max attribs: 10
//     commands supported: 3 10
//     multicast groups: notify (0x10)

const { genl } = require('../protocol');

async function main() {
  const client = genl.open();
  try {
    for (const family of await genl.families(client)) {
      console.log(`Name: ${family.name}`);
      console.log(`  ID: 0x${family.id.toString(16)}  Version: 0x${family.version.toString(16)}  ` +
        `header size: ${family.hdrsize}  max attribs: ${family.maxattr}`);
      if (family.ops.length) console.log(`  commands supported: ${family.ops.map((op) => op.id).join(' ')}`);
      if (family.groups.length) {
        console.log(`  multicast groups: ${family.groups.map((g) => `${g.name} (0x${g.id.toString(16)})`).join(' ')}`);
      }
    }
  } finally {
    client.close();
  }
}

main().catch((err) => {
  console.error(`genl-families: ${err.message}`);
  process.exitCode = 1;
});
