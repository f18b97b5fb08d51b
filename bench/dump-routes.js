'use strict';
// Dumps every route through the protocol layer's Client and decodes each to
// destination, prefix, table and interface. bench/dump.js times this inside
// a running process; run as a program, it is the whole process that
// bench/dump.js times against `ip -j route show table all`:
//   node bench/dump-routes.js [/run/netns/NAME]   (prints the routes seen)
const { Client, constants: C } = require('../protocol');
const rt = require('../examples/rtnetlink');

const ipv4 = (b, o) => `${b[o]}.${b[o + 1]}.${b[o + 2]}.${b[o + 3]}`;
const address = (b, o, n) => (n === 4 ? ipv4(b, o) : rt.formatAddress(b.subarray(o, o + n)));

// What is computed from each route; the sum keeps the work from being
// optimised away.
let sink = 0;
function consume(dst, prefix, table, oif) {
  sink = (sink + dst.length + prefix + table + oif) | 0;
}

function decode(m) {
  const b = m.buffer;
  const p = m.payloadOffset;
  let table = b[p + 4];
  let dst = '';
  let oif = 0;
  const a = m.attributes(rt.RTMSG_LEN);
  while (a.next()) {
    switch (a.type) {
      case rt.RTA_DST: dst = address(a.buffer, a.offset, a.length); break;
      case rt.RTA_TABLE: table = a.u32(); break;
      case rt.RTA_OIF: oif = a.u32(); break;
      default: break;
    }
  }
  consume(dst, b[p + 1], table, oif);
}

// A message per turn of `for await`, or with `batch` the messages of a
// datagram per turn. Resolves with the number of routes.
async function dumpRoutes(netns, receiveSize = 32768, batch = false) {
  const client = new Client(C.NETLINK_ROUTE, { netns, receiveSize });
  let count = 0;
  try {
    const dump = client.dump({ type: rt.RTM_GETROUTE, header: rt.rtmsg() }, { batch });
    if (batch) {
      for await (const messages of dump) {
        for (let i = 0; i < messages.length; i++) decode(messages[i]);
        count += messages.length;
      }
    } else {
      for await (const m of dump) {
        decode(m);
        count++;
      }
    }
  } finally {
    client.close();
  }
  return count;
}

module.exports = { address, consume, decode, dumpRoutes, sink: () => sink };

if (require.main === module) {
  dumpRoutes(process.argv[2]).then((count) => {
    process.stdout.write(`${count}\n`);
  }, (err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
