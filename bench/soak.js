'use strict';
// Load without loss: datagrams between two of our sockets on NETLINK_USERSOCK
// with a bounded window of outstanding sends. Every datagram must arrive
// once, in order and byte for byte, and every send callback must run once,
// in order. `npm run soak` sends 1,000,000; the test suite runs a short form.
//
//   node bench/soak.js [count] [window]

const NETLINK_USERSOCK = 2;

// Datagram `seq`: 4 bytes of sequence number, then a pattern derived from it,
// so a duplicate, a reordering or a corrupted byte is caught.
function datagramLength(seq) {
  return 8 + (seq % 193);
}

function fill(buf, seq) {
  buf.writeUInt32LE(seq, 0);
  for (let i = 4; i < buf.length; ++i) buf[i] = (seq * 31 + i) & 0xff;
  return buf;
}

function check(buf, seq) {
  if (buf.length !== datagramLength(seq)) return `length ${buf.length}`;
  if (buf.readUInt32LE(0) !== seq) return `sequence ${buf.readUInt32LE(0)}`;
  for (let i = 4; i < buf.length; ++i) {
    if (buf[i] !== ((seq * 31 + i) & 0xff)) return `byte ${i}`;
  }
  return null;
}

// Every seventh send is an Array of Buffers gathered into one datagram.
function payload(seq) {
  const buf = fill(Buffer.allocUnsafe(datagramLength(seq)), seq);
  if (seq % 7 !== 0) return buf;
  const cut = 1 + (seq % (buf.length - 1));
  return [buf.subarray(0, cut), buf.subarray(cut)];
}

function soak({ NativeNetlink, count = 1e6, window = 256, msgBufferSize = 0,
  timeoutMs = 180e3 } = {}) {
  return new Promise((resolve, reject) => {
    let sent = 0;
    let acked = 0;
    let received = 0;
    let finished = false;
    let timer = null;
    const started = process.hrtime.bigint();

    function finish(error) {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      receiver.close();
      sender.close();
      if (error) {
        error.message += ` (sent ${sent}, acked ${acked}, received ${received})`;
        reject(error);
        return;
      }
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      resolve({ count, window, seconds, rate: count / seconds });
    }

    function done() {
      if (acked === count && received === count) finish();
    }

    function pump() {
      while (!finished && sent < count && sent - acked < window) {
        const seq = sent++;
        sender.send(port, 0, payload(seq), (err, ...rest) => {
          if (finished) return;
          if (err) return finish(err);
          if (rest.length !== 0) return finish(new Error('extra callback arguments'));
          if (seq !== acked) return finish(new Error(`send callback ${seq} ran as ${acked}`));
          ++acked;
          pump();
          done();
        });
      }
    }

    const receiver = new NativeNetlink(NETLINK_USERSOCK, msgBufferSize, (buf, addr) => {
      if (finished) return;
      if (addr.truncated !== undefined) return finish(new Error('truncated datagram'));
      if (received >= count) return finish(new Error('datagram beyond the count'));
      const problem = check(buf, received);
      if (problem) return finish(new Error(`datagram ${received}: ${problem}`));
      ++received;
      done();
    }, (err) => finish(err));
    const sender = new NativeNetlink(NETLINK_USERSOCK, 0, () => {
      finish(new Error('the sender received a datagram'));
    }, (err) => finish(err));

    receiver.bind(0, 0);
    // A large receive buffer keeps the sender from meeting a full peer too
    // often; when it does, its sends wait and are retried, never lost.
    receiver.setRecvBufferSize(4 << 20);
    const port = receiver.address().port;
    timer = setTimeout(() => finish(new Error(`not done within ${timeoutMs} ms`)), timeoutMs);
    pump();
  });
}

module.exports = { soak, datagramLength, fill, check };

if (require.main === module) {
  const { NativeNetlink } = process.env.TALVORIN_TEST_ADDON
    ? require(process.env.TALVORIN_TEST_ADDON)
    : require('..');
  const count = Number(process.argv[2] || 1e6);
  const window = Number(process.argv[3] || 256);
  (async () => {
    for (const msgBufferSize of [0, 256]) {
      const r = await soak({ NativeNetlink, count, window, msgBufferSize });
      console.log(`msgBufferSize ${msgBufferSize}: ${r.count} datagrams, window ${r.window}: ` +
        `${r.seconds.toFixed(2)} s, ${Math.round(r.rate)} datagrams/s, all in order`);
    }
  })().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
