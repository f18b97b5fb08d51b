'use strict';
// Prints the kernel's uevents (device added, removed, changed) from
// NETLINK_KOBJECT_UEVENT, until interrupted:
//   change /devices/virtual/net/lo
//     ACTION=change
//     DEVPATH=/devices/virtual/net/lo
//     ...
// A uevent is not a netlink message: it is "ACTION@DEVPATH" followed by
// NUL-terminated KEY=VALUE strings, so the socket is used as it is, with the
// protocol layer's constants only.

const { NativeNetlink } = require('..');
const { constants } = require('../protocol');

// bind() takes a group mask: bit 0 is group 1, the kernel's own events
// (group 2 is udev's rebroadcast).
const KERNEL_EVENTS = 1;

function onDatagram(datagram, from) {
  // Only the kernel (port 0) sends on the kernel group.
  if (from.port !== 0) return;
  const [header, ...fields] = datagram.toString('utf8').split('\0').filter(Boolean);
  const at = header.indexOf('@');
  if (at === -1) return;
  console.log(`${header.slice(0, at)} ${header.slice(at + 1)}`);
  for (const field of fields) console.log(`  ${field}`);
}

function onError(err) {
  console.error(`uevent: ${err.message}`);
  if (err.code !== 'ENOBUFS') process.exitCode = 1;
}

const socket = new NativeNetlink(constants.NETLINK_KOBJECT_UEVENT, 0, onDatagram, onError);
socket.bind(0, KERNEL_EVENTS);
console.log(`listening for uevents as port ${socket.address().port}`);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => socket.close());
}
