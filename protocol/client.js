'use strict';
// A request client over one NativeNetlink socket. It numbers requests,
// matches every reply by sequence number and sender, takes any number of
// requests and keeps as many in flight as the receive buffer has room to
// answer, runs dumps one at a time (the kernel runs one dump per socket and
// answers a second with EBUSY), streams them as async iterators, and hands
// multicast notifications to their own iterators. Nothing thrown while
// handling a datagram leaves the socket's read callback.

const util = require('node:util');
const { NativeNetlink } = require('..');
const C = require('./constants');
const { parseDatagram, MessageEncoder } = require('./message');
const { u32At } = require('./attributes');
const {
  NetlinkError, OverrunError, AbortError, TimeoutError, ClosedError, TruncatedError, DumpInterruptedError,
  decodeError, decodeDone, attributePath, raise, restack, callSite, atCallSite,
} = require('./errors');
const { fixedHeader, tooShort, shortHeader } = require('./headers');

const debug = util.debuglog('talvorin');
// NODE_DEBUG is read once, at start-up; its getter costs a call per datagram.
const debugging = debug.enabled;

// Dumps are datagrams of at most about 32 KiB (the kernel caps its dump
// buffers there), so a receive size of 32 KiB is never exceeded by them.
const DEFAULT_RECEIVE_SIZE = 32768;
const DEFAULT_TIMEOUT = 5000;
// `ip monitor` uses 1 MiB; bursts of changes overrun the default 208 KiB.
const DEFAULT_NOTIFICATION_BUFFER = 4 << 20;
const DEFAULT_RESTARTS = 3;
// Bytes of notifications an iterator holds for a consumer that lags behind.
const DEFAULT_BACKLOG = 8 << 20;
// Receive buffer a request's answer may take: a reply the kernel sizes at
// up to a page (its socket buffer counts about 4.6 KiB) and an
// acknowledgement. Requests may fill half the buffer; the other half stays
// for a running dump, which the kernel continues only below half, and for
// notifications.
const REPLY_ROOM = 8192;
// Requests sent in one datagram at most.
const MAX_PACKED = 64;
// The kernel counts a datagram of n bytes as the power of two that holds it
// and its shared info (320 bytes), plus its sk_buff (256): a reply of 1468
// bytes as 2304, one of 10592 as 16640; an acknowledgement as about 832.
const ACK_ROOM = 1024;
const bufferCost = (length) => 2 ** Math.ceil(Math.log2(length + 320)) + 256;
// The least it counts for one: a peer's unicast above a page takes its
// length rounded to 64 bytes, with the same shared info and sk_buff.
const leastCost = (length) => ((length + 63) & ~63) + 576;
const ENOBUFS = 105;
const MAX_TIMER = 0x7fffffff;

// Whether the kernel answers the request with a dump. rtnetlink dumps a GET
// (a type of kind 2) with either of NLM_F_ROOT and NLM_F_MATCH, and never
// dumps another type: in a NEW the same bits are NLM_F_REPLACE and
// NLM_F_EXCL. Generic netlink dumps with both (NLM_F_DUMP); sock_diag,
// netfilter, xfrm and the others with either, and a request of theirs taken
// for a dump still ends on its acknowledgement.
function dumps(protocol, type, flags) {
  if (protocol === C.NETLINK_ROUTE) return type >= 16 && (type & 3) === 2 && (flags & C.NLM_F_DUMP) !== 0;
  if (protocol === C.NETLINK_GENERIC) return (flags & C.NLM_F_DUMP) === C.NLM_F_DUMP;
  return (flags & C.NLM_F_DUMP) !== 0;
}

// The messages of an encoded datagram, for a datagram of some of them.
const pieces = (data, messages) => messages.map((m) => data.subarray(m.offset, m.offset + m.length));

const closedError = () => new ClosedError();

// First in, first out. The array is cut down once its consumed front is
// half of it, so memory follows what the queue holds, not what it has held.
class Fifo {
  constructor() {
    this.items = [];
    this.head = 0;
  }

  get length() { return this.items.length - this.head; }

  push(value) { this.items.push(value); }

  peek() { return this.items[this.head]; }

  shift() {
    const value = this.items[this.head];
    this.items[this.head++] = undefined;
    if (this.head === this.items.length) this.clear();
    else if (this.head >= 1024 && this.head * 2 >= this.items.length) {
      this.items = this.items.slice(this.head);
      this.head = 0;
    }
    return value;
  }

  // Everything still queued, in order, emptying the queue.
  drain() {
    const values = this.items.slice(this.head);
    this.clear();
    return values;
  }

  clear() {
    this.items = [];
    this.head = 0;
  }
}

// Values handed to `for await` one by one. Items queued before an end or a
// failure are still handed out first; clear() drops them. Calls of next()
// that overlap are answered in order, as an async generator answers them.
// `bytes` counts the length of the values queued for a consumer.
class AsyncQueue {
  constructor() {
    this.items = new Fifo();
    this.bytes = 0;
    // The first call waiting, and those after it (rare: calls that overlap).
    this.waiter = undefined;
    this.waiters = [];
    this.failure = undefined;
    this.ended = false;
  }

  get length() { return this.items.length; }

  next() {
    if (this.items.length > 0) {
      const value = this.items.shift();
      this.bytes -= value.length;
      return Promise.resolve({ value, done: false });
    }
    if (this.failure) {
      const err = this.failure;
      this.failure = undefined;
      return Promise.reject(err);
    }
    if (this.ended) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve, reject) => {
      if (this.waiter === undefined) this.waiter = { resolve, reject };
      else this.waiters.push({ resolve, reject });
    });
  }

  // Whether the value went straight to a waiting consumer.
  get waiting() { return this.waiter !== undefined; }

  push(value) {
    const waiter = this.waiter;
    if (waiter === undefined) {
      this.items.push(value);
      this.bytes += value.length;
      return;
    }
    this.waiter = this.waiters.length === 0 ? undefined : this.waiters.shift();
    waiter.resolve({ value, done: false });
  }

  end() {
    if (this.ended) return;
    this.ended = true;
    this.release();
  }

  // The first call waiting gets the error, the others the end.
  fail(err) {
    if (this.ended) return;
    this.ended = true;
    const waiter = this.waiter;
    this.waiter = undefined;
    if (waiter === undefined) this.failure = err;
    else waiter.reject(err);
    this.release();
  }

  release() {
    const waiters = this.waiter === undefined ? this.waiters : [this.waiter, ...this.waiters];
    this.waiter = undefined;
    this.waiters = [];
    for (const waiter of waiters) waiter.resolve({ value: undefined, done: true });
  }

  clear() {
    this.items.clear();
    this.bytes = 0;
  }

  // Ended with items still queued: they are dropped and the next call gets
  // `err` instead.
  cancel(err) {
    this.clear();
    this.failure = err;
  }
}

// One request on its way: the encoded message (for mapping an error offset
// back to its attribute), the sender its replies come from, and a timer
// that fires when nothing arrives for `timeout` ms.
class Exchange {
  constructor(client, spec, options) {
    this.client = client;
    this.spec = spec;
    this.port = options.port ?? 0;
    this.timeout = options.timeout ?? client.timeout;
    this.signal = options.signal;
    this.seq = 0;
    // The flags the request went out with, and those the client adds.
    this.flags = 0;
    this.addedFlags = 0;
    // Registered under `seq`: replies are expected.
    this.live = false;
    this.request = undefined;
    this.timer = undefined;
    // Once the timeout passed while datagrams waited unread: the client's
    // read count by the time those have all been read.
    this.lateUntil = undefined;
    this.onAbort = undefined;
    this.finished = false;
    // Where a dump was made, for the stack of its error.
    this.site = undefined;
  }

  watch() {
    if (!this.signal) return;
    this.onAbort = () => this.abort(new AbortError(this.signal.reason));
    this.signal.addEventListener('abort', this.onAbort, { once: true });
  }

  unwatch() {
    if (this.onAbort) this.signal.removeEventListener('abort', this.onAbort);
    this.onAbort = undefined;
  }

  arm() {
    this.lateUntil = undefined;
    if (this.timer) {
      this.timer.refresh();
      return;
    }
    if (!(this.timeout > 0 && this.timeout !== Infinity)) return;
    // A timer fires after 1 ms for a delay past its range (2^31 - 1 ms).
    this.timer = setTimeout(() => this.timeUp(), Math.min(this.timeout, MAX_TIMER));
    this.timer.unref();
  }

  // The timeout has passed with nothing read. With datagrams waiting unread
  // the event loop, not the peer, was late: the answer may be among them.
  timeUp() {
    if (!this.client.late(this)) this.expire();
  }

  disarm() {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  describe() { return `netlink request of type ${this.spec.type} (seq ${this.seq})`; }

  timedOut() {
    return new TimeoutError(`no reply to ${this.describe()} within ${this.timeout} ms`);
  }

  // An acknowledgement's offset mapped back to the request's attribute.
  mapped(ack) {
    if (ack && ack.offset !== undefined && this.request) {
      const { request } = this;
      // A request built from a schema is mapped by it, through nests that
      // start with a fixed header too.
      if (this.spec.locate) {
        try {
          ack.attribute = this.spec.locate(request, ack.offset);
        } catch {
          // A path is a courtesy: the error itself goes to its caller.
        }
      } else {
        if (Array.isArray(request.nests)) request.nests = new Set(request.nests);
        ack.attribute = attributePath(request, ack.offset);
      }
    }
    return ack;
  }

  // The kernel's NLMSG_ERROR as a NetlinkError.
  error(errno, ack) {
    return new NetlinkError(errno, this.mapped(ack), { type: this.spec.type, seq: this.seq, port: this.port });
  }

  abort(err) { this.fail(err); }

  // The socket refused the datagram: no answer will come.
  unsent(err) { this.fail(err); }

  // The end of a datagram that carried messages of this exchange.
  handOut() {}
}

// A request that resolves with its reply messages. With `ack` (the default)
// it ends on the kernel's acknowledgement; without, on the first reply that
// is not part of a multipart answer, or on NLMSG_DONE. It takes one place of
// the client's window while it is in flight.
class Request extends Exchange {
  constructor(client, spec, options, resolve, reject) {
    super(client, spec, options);
    this.ack = options.ack ?? true;
    this.addedFlags = this.ack ? C.NLM_F_ACK : 0;
    this.windowed = true;
    // Aborted, but its answer is still to be read.
    this.lingering = false;
    this.replies = [];
    this.resolve = resolve;
    this.reject = reject;
  }

  deliver(message) {
    const { type } = message;
    if (this.lingering) {
      if (type === C.NLMSG_ERROR || type === C.NLMSG_DONE || (!this.ack && !(message.flags & C.NLM_F_MULTI))) this.release();
      return undefined;
    }
    if (type === C.NLMSG_ERROR) {
      // The common answer, a plain acknowledgement, read in place.
      if (!(message.flags & C.NLM_F_ACK_TLVS) && message.length >= 36
        && u32At(message.buffer, message.payloadOffset) === 0) return this.done();
      const { errno, ack } = decodeError(message);
      if (errno !== 0) return this.fail(this.error(errno, ack));
      if (ack) this.replies.ack = this.mapped(ack);
      return this.done();
    }
    if (type === C.NLMSG_DONE) {
      const { errno, ack } = decodeDone(message);
      if (errno !== 0) return this.fail(this.error(errno, ack));
      return this.ack ? undefined : this.done();
    }
    this.replies.push(message);
    if (!this.ack && !(message.flags & C.NLM_F_MULTI)) this.done();
    return undefined;
  }

  expire() {
    if (this.lingering) this.release();
    else this.fail(this.timedOut());
  }

  // Aborted in flight to the kernel: its answer is on its way or queued, and
  // takes its room in the receive buffer all the same, so the request keeps
  // its place in the window until the answer has been read, an overrun
  // says it was lost, or the timeout passes.
  abort(err) {
    if (this.finished) return;
    if (!this.client.isPending(this) || this.port !== 0) {
      this.fail(err);
      return;
    }
    this.finished = true;
    this.lingering = true;
    this.unwatch();
    if (!(this.timeout > 0 && this.timeout !== Infinity)) this.timeout = DEFAULT_TIMEOUT;
    this.arm();
    this.reject(err);
  }

  unsent(err) {
    if (this.lingering) this.release();
    else this.fail(err);
  }

  release() {
    this.lingering = false;
    this.disarm();
    this.client.forget(this);
  }

  stop() {
    this.finished = true;
    this.unwatch();
    this.disarm();
    this.client.forget(this);
  }

  done() {
    if (this.finished) return;
    this.stop();
    this.resolve(this.replies);
  }

  fail(err) {
    if (this.finished) return;
    this.stop();
    this.reject(err);
  }
}

// An async iterator over `this.queue`; leaving it early (break, return(),
// throw()) drops what is queued and ends the stream with its own end().
const QueueIterator = (Base) => class extends Base {
  [Symbol.asyncIterator]() { return this; }
  next() {
    if (this.pendingRestart) this.restarted();
    return this.queue.next();
  }

  return() {
    this.queue.clear();
    this.end();
    return Promise.resolve({ value: undefined, done: true });
  }

  throw(err) {
    this.return();
    return Promise.reject(err);
  }
};

// A dump as an async iterator of messages, fed datagram by datagram. It is
// queued (seq 0), then running; when its consumer stops early (break,
// return(), abort, a failure) while the kernel is still sending, it stays
// registered as draining and swallows the rest of its datagrams up to the
// kernel's NLMSG_DONE, so that the next dump on the socket can start.
// A request() whose flags make the kernel dump is one too (`collect`): it
// ends on whichever of NLMSG_DONE or an acknowledgement arrives.
class Dump extends QueueIterator(Exchange) {
  constructor(client, spec, options, collect = false) {
    super(client, spec, options);
    const ack = options.ack ?? true;
    this.addedFlags = collect ? (ack ? C.NLM_F_ACK : 0) : C.NLM_F_DUMP;
    // Without an acknowledgement the kernel ends a request it does not
    // dump with its one reply.
    this.single = collect && !ack;
    this.interruptedMode = options.interrupted ?? 'restart';
    this.maxRestarts = options.maxRestarts ?? DEFAULT_RESTARTS;
    this.onRestart = options.onRestart;
    // Hand out the messages of each datagram as one Array: one turn of the
    // iteration per datagram instead of per message.
    this.batch = options.batch === true;
    // The messages of the datagram being read, handed out at its end.
    this.arrived = undefined;
    // true once a message of this pass carried NLM_F_DUMP_INTR.
    this.interrupted = false;
    this.restarts = 0;
    // Warnings the kernel attached to NLMSG_DONE.
    this.ack = undefined;
    this.queue = new AsyncQueue();
    this.draining = false;
    this.restarting = false;
    this.pendingRestart = false;
    // The kernel has sent its last message of this pass (or never will).
    this.kernelDone = false;
  }

  deliver(message) {
    const { type } = message;
    const last = type === C.NLMSG_DONE || type === C.NLMSG_ERROR;
    if (last) this.kernelDone = true;
    if (this.draining) {
      if (last) this.passOver();
      return;
    }
    let ack;
    if (last) {
      const decoded = type === C.NLMSG_DONE ? decodeDone(message) : decodeError(message);
      if (decoded.errno !== 0) {
        this.fail(this.error(decoded.errno, decoded.ack));
        return;
      }
      ack = decoded.ack;
    }
    // The kernel checks the dump once more as it writes NLMSG_DONE, so the
    // flag may be on NLMSG_DONE alone.
    if (message.flags & C.NLM_F_DUMP_INTR) {
      this.interrupted = true;
      if (this.interruptedMode === 'restart') {
        // Nothing of the abandoned pass reaches the consumer any more.
        this.arrived = undefined;
        this.queue.clear();
        this.restart();
        if (last && this.draining) this.passOver();
        return;
      }
    }
    if (last) {
      this.ack = this.mapped(ack);
      this.end();
      return;
    }
    if (this.arrived === undefined) this.arrived = [message];
    else this.arrived.push(message);
    if (this.single && !(message.flags & C.NLM_F_MULTI)) this.end();
  }

  // A datagram is through: its messages go to the consumer together, now
  // that no later message of it can abandon their pass. The consumer runs
  // only after the datagram, so a batch it gets is complete.
  handOut() {
    const messages = this.arrived;
    if (messages === undefined) return;
    this.arrived = undefined;
    if (this.finished) return;
    if (this.batch) {
      this.queue.push(messages);
      return;
    }
    for (let i = 0; i < messages.length; i++) this.queue.push(messages[i]);
  }

  // The kernel's view changed under the dump: the rest of the pass is
  // swallowed and the dump asked for again, up to maxRestarts times;
  // onRestart tells the consumer to drop what it has of the abandoned pass.
  restart() {
    if (this.restarts >= this.maxRestarts) {
      this.fail(new DumpInterruptedError(`the dump was interrupted by changes ${this.restarts + 1} times in a row`));
      return;
    }
    this.restarts++;
    this.draining = true;
    this.restarting = true;
  }

  // The kernel has finished a pass that was being swallowed.
  passOver() {
    this.client.forget(this);
    this.draining = false;
    if (this.restarting && !this.finished) {
      this.restarting = false;
      this.interrupted = false;
      // The consumer may not have taken in the last message of the
      // abandoned pass it was handed (the datagrams of one read come
      // together, and it may await between messages): onRestart waits for
      // its next call, unless it waits already.
      if (this.queue.waiting) {
        try {
          if (this.onRestart) this.onRestart(this.restarts);
        } catch (err) {
          this.fail(err);
          return;
        }
      } else {
        this.pendingRestart = true;
      }
      this.kernelDone = false;
      this.client.send(this);
      return;
    }
    this.disarm();
    this.client.dumpFinished(this);
  }

  // onRestart, put off until the consumer asked for the next message: no
  // message of the new pass is handed out before it.
  restarted() {
    this.pendingRestart = false;
    if (this.finished && this.queue.length === 0) return;
    try {
      if (this.onRestart) this.onRestart(this.restarts);
    } catch (err) {
      this.queue.clear();
      this.fail(err);
    }
  }

  // An abort also swallows what the kernel sent before it that still waits
  // for the consumer: the messages of the datagrams read together may all
  // be queued before the consumer runs.
  abort(err) {
    this.queue.clear();
    this.arrived = undefined;
    this.fail(err);
  }

  next() {
    // Once finished the dump no longer listens, but what waits still goes.
    if (this.finished && this.queue.length !== 0 && this.signal?.aborted) {
      this.queue.cancel(new AbortError(this.signal.reason));
    }
    return super.next();
  }

  unsent(err) {
    this.kernelDone = true;
    // Left early: nothing of it will come to swallow.
    if (this.draining) this.passOver();
    else this.fail(err);
  }

  expire() {
    // Silence: the kernel is not going to send the rest.
    this.kernelDone = true;
    if (this.draining) this.passOver();
    else this.fail(this.timedOut());
  }

  return() {
    this.arrived = undefined;
    return super.return();
  }

  end() {
    if (this.finished) return;
    this.handOut();
    this.queue.end();
    this.stop();
  }

  fail(err) {
    if (this.finished) return;
    // What arrived before the failure is handed out before it.
    this.handOut();
    this.queue.fail(atCallSite(err, this.site));
    this.stop();
  }

  // The consumer gets nothing more.
  stop() {
    this.finished = true;
    this.restarting = false;
    this.unwatch();
    if (this.draining) return;
    if (!this.kernelDone && !this.client.closed && this.client.isPending(this)) {
      this.draining = true;
      // Nobody waits for the rest, but the dumps queued behind it do: a
      // peer that falls silent must not hold them for ever.
      if (!(this.timeout > 0 && this.timeout !== Infinity)) this.timeout = DEFAULT_TIMEOUT;
      this.arm();
      return;
    }
    this.disarm();
    this.client.forget(this);
    this.client.dumpFinished(this);
  }
}

// Notifications as an async iterator of messages. It ends when the client
// closes; after an overrun (the kernel dropped notifications, or more than
// `maxBacklog` bytes of them waited for the consumer: re-synchronise with a
// dump) or a cut datagram it throws once and ends.
class Notifications extends QueueIterator(Object) {
  constructor(client, options) {
    super();
    this.client = client;
    this.queue = new AsyncQueue();
    this.maxBacklog = options.maxBacklog ?? DEFAULT_BACKLOG;
    // The client's read and datagram that pushed last, whether the consumer
    // waited as that read began, and the bytes queued before that datagram.
    this.read = -1;
    this.keepingUp = false;
    this.datagram = -1;
    this.taken = 0;
    this.signal = options.signal;
    this.onAbort = undefined;
    if (this.signal?.aborted) {
      this.queue.fail(new AbortError(this.signal.reason));
      return;
    }
    if (this.signal) {
      this.onAbort = () => this.fail(new AbortError(this.signal.reason));
      this.signal.addEventListener('abort', this.onAbort, { once: true });
    }
    client.listeners.add(this);
  }

  // Whether the iterator took the message.
  push(message) {
    const { queue, client } = this;
    // The datagrams of one read all arrive before the consumer can run. One
    // that waited as the read began takes in each datagram's messages as
    // it would between reads of their own: what the datagrams before
    // brought is not a backlog.
    if (client.reads !== this.read) {
      this.read = client.reads;
      this.keepingUp = queue.waiting;
    }
    let waiting = queue.waiting;
    if (this.keepingUp && client.datagrams !== this.datagram) {
      this.datagram = client.datagrams;
      this.taken = queue.bytes;
      waiting = true;
    }
    const behind = this.keepingUp ? queue.bytes - this.taken : queue.bytes;
    if (!waiting && behind + message.length > this.maxBacklog) {
      this.fail(new OverrunError(`notifications were lost: ${behind} bytes of them waited to be read, ` +
        `and the next would pass the iterator's maxBacklog of ${this.maxBacklog}`, 1));
      return false;
    }
    queue.push(message);
    return true;
  }

  stop() {
    this.client.listeners.delete(this);
    if (this.onAbort) this.signal.removeEventListener('abort', this.onAbort);
    this.onAbort = undefined;
  }

  end() {
    this.stop();
    this.queue.end();
  }

  fail(err) {
    this.stop();
    this.queue.fail(err);
  }
}

// Batch mode's table: 8 words per datagram; the flags say which of
// truncation, group and nsid apply.
const BATCH_ROW = 8;
const BATCH_TRUNCATED = 1;
const BATCH_GROUP = 2;
const BATCH_NSID = 4;

// A datagram's address as the per-datagram read callback gives it.
function batchAddress(table, i) {
  const port = table[i + 3];
  const groups = table[i + 4];
  const flags = table[i + 7];
  if (flags === 0) return { port, groups };
  const from = { port, groups };
  if (flags & BATCH_TRUNCATED) from.truncated = table[i + 2];
  if (flags & BATCH_GROUP) from.group = table[i + 5];
  if (flags & BATCH_NSID) from.nsid = table[i + 6] | 0;
  return from;
}

// A request's failure, with the stack of the code that awaits it.
function answerFailed(err) {
  throw restack(err, answerFailed);
}

// Options left out: read only, so one object serves every request.
const NO_OPTIONS = Object.freeze({});

class Client {
  constructor(protocol, options = {}) {
    const {
      receiveSize = DEFAULT_RECEIVE_SIZE, timeout = DEFAULT_TIMEOUT, netns, groups = [],
      extendedAck = true, capAck = true, strict = false, notificationBuffer, receiveBatches = true,
    } = options;
    this.protocol = protocol;
    this.receiveSize = receiveSize;
    this.timeout = timeout;
    // A size asked for is set as asked; the default only ever enlarges.
    this.notificationBuffer = notificationBuffer ?? DEFAULT_NOTIFICATION_BUFFER;
    this.exactBuffer = notificationBuffer !== undefined;
    this.closed = false;
    this.pending = new Map();
    // Exchanges ready to go out, in order: requests as they are made, dumps
    // as their turn comes.
    this.outbox = new Fifo();
    this.pumping = false;
    this.pumpQueued = false;
    this.refillQueued = false;
    // Requests sent and not yet answered, and how many may be.
    this.inFlight = 0;
    this.window = 1;
    this.grown = false;
    // The largest reply seen so far, and the room a request's answer takes.
    this.largestReply = 0;
    this.replyRoom = REPLY_ROOM;
    // After an overrun, nothing is sent until the receive queue has been
    // read empty: until then the kernel drops every reply to the socket.
    this.recovering = false;
    this.recoveryCheck = undefined;
    // Exchanges whose timeout passed while datagrams waited unread, the
    // bytes queued at the last look and whether it still holds, and the
    // receive buffer taken by the datagrams read while any waited.
    this.lateExchanges = new Set();
    this.lateCheck = false;
    this.lateQueued = 0;
    this.lateLook = false;
    this.lateRead = 0;
    // Reads (batches) and datagrams received so far.
    this.reads = 0;
    this.datagrams = 0;
    // Bytes queued at the last look while recovering.
    this.queued = 0;
    this.dumps = [];
    this.activeDump = undefined;
    this.listeners = new Set();
    this.groups = new Set();
    this.packetInfo = false;
    this.lastSeq = Math.floor(Math.random() * 0x7fffffff);
    this.drops = 0;
    // Datagrams nobody asked for, notifications handed to iterators and
    // those no iterator took, and how many datagrams the kernel reported
    // dropped: notifications + discarded + dropped is what reached the
    // socket or should have.
    this.stats = {
      unsolicited: 0, malformed: 0, overruns: 0, dropped: 0, notifications: 0, discarded: 0,
    };

    // One call per readable event with every datagram read in it; each is
    // a view of the batch's memory. Without batches, a call per datagram:
    // the promise jobs of one datagram's consumers then all run before the
    // next datagram is read, so consumers of several iterators see the
    // datagrams in the order the socket received them.
    const read = receiveBatches ? (data, table) => this.receiveBatch(data, table) : (data, from) => this.receive(data, from);
    const error = (err) => this.receiveError(err);
    this.socket = new NativeNetlink(protocol, receiveSize, read, error, { netns, batch: receiveBatches === true });
    try {
      this.socket.bind(0, 0);
      this.port = this.socket.address().port;
      this.setOption(C.SOL_NETLINK, C.NETLINK_EXT_ACK, extendedAck);
      this.setOption(C.SOL_NETLINK, C.NETLINK_CAP_ACK, capAck);
      if (strict) this.setOption(C.SOL_NETLINK, C.NETLINK_GET_STRICT_CHK, true);
      this.sizeWindow();
      for (const group of groups) this.join(group);
    } catch (err) {
      this.socket.close();
      throw err;
    }
  }

  setOption(level, option, value) {
    this.socket.setOption(level, option, value);
    // The window follows the receive buffer, however it is set.
    if (level === C.SOL_SOCKET && (option === C.SO_RCVBUF || option === C.SO_RCVBUFFORCE)) this.sizeWindow();
  }

  getOption(...args) { return this.socket.getOption(...args); }
  // The socket's receive buffer as the kernel counts it (twice what was set).
  getRecvBufferSize() { return this.socket.getRecvBufferSize(); }
  ref() { this.socket.ref(); return this; }
  unref() { this.socket.unref(); return this; }

  // Sends one request; resolves with its replies (an Array of Messages; its
  // `ack` property holds warnings of the acknowledgement, if any).
  request(spec, options = NO_OPTIONS) {
    let dumping = false;
    try {
      dumping = dumps(this.protocol, spec.type, spec.flags ?? 0);
    } catch {
      // An unreadable description fails the request as it is encoded.
    }
    if (dumping) return this.collect(spec, options);
    // A reaction, not an async wrapper: the same caller's stack for a
    // failure, for a third less memory per request waiting to be sent.
    return new Promise((resolve, reject) => {
      const request = new Request(this, spec, options, resolve, reject);
      if (this.begin(request)) this.send(request);
    }).then(undefined, answerFailed);
  }

  // A request the kernel answers with a dump: it waits its turn among the
  // dumps, and its replies are those of the last, complete pass.
  async collect(spec, options) {
    const replies = [];
    const { onRestart } = options;
    const dump = new Dump(this, spec, {
      ...options,
      batch: true,
      onRestart: (restarts) => {
        replies.length = 0;
        if (onRestart) onRestart(restarts);
      },
    }, true);
    this.queueDump(dump);
    try {
      for await (const batch of dump) for (const message of batch) replies.push(message);
    } catch (err) {
      throw restack(err, Client.prototype.collect);
    }
    if (dump.ack) replies.ack = dump.ack;
    return replies;
  }

  // Sends a dump request (NLM_F_DUMP); iterate the result for its messages.
  dump(spec, options = {}) {
    const dump = new Dump(this, spec, options);
    dump.site = callSite(Client.prototype.dump);
    this.queueDump(dump);
    return dump;
  }

  queueDump(dump) {
    if (!this.begin(dump)) return;
    if (this.activeDump) this.dumps.push(dump);
    else this.startDump(dump);
  }

  // Iterates the notifications of the groups joined.
  notifications(options = {}) {
    const iterator = new Notifications(this, options);
    if (this.closed) iterator.end();
    return iterator;
  }

  // Joins a multicast group by number; the first join sets the receive
  // buffer for bursts of notifications.
  join(group) {
    this.check();
    if (this.groups.size === 0) this.sizeReceiveBuffer(this.exactBuffer);
    // A datagram of a group above 32 carries no bit in the group mask: only
    // packet info tells it from a unicast (and it costs every datagram).
    if (group > 32 && !this.packetInfo) {
      this.setOption(C.SOL_NETLINK, C.NETLINK_PKTINFO, true);
      this.packetInfo = true;
    }
    this.socket.addMembership(group);
    this.groups.add(group);
  }

  leave(group) {
    this.check();
    this.socket.dropMembership(group);
    this.groups.delete(group);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.socket.close();
    this.endRecovery();
    const unsent = this.outbox.drain();
    for (const exchange of [...this.pending.values(), ...this.dumps, ...unsent]) {
      // One each: its stack names the exchange's own caller.
      exchange.fail(closedError());
      exchange.disarm();
      exchange.live = false;
    }
    this.pending.clear();
    this.inFlight = 0;
    this.dumps.length = 0;
    for (const listener of [...this.listeners]) listener.end();
  }

  check() {
    if (this.closed) throw closedError();
  }

  // Registers the exchange's signal; false when it cannot go ahead.
  begin(exchange) {
    if (this.closed) {
      exchange.fail(closedError());
      return false;
    }
    if (exchange.signal?.aborted) {
      exchange.fail(new AbortError(exchange.signal.reason));
      return false;
    }
    exchange.watch();
    return true;
  }

  startDump(dump) {
    this.activeDump = dump;
    this.send(dump);
  }

  dumpFinished(dump) {
    if (this.closed) return;
    const index = this.dumps.indexOf(dump);
    if (index !== -1) this.dumps.splice(index, 1);
    if (this.activeDump !== dump) return;
    this.activeDump = undefined;
    const next = this.dumps.shift();
    if (next) this.startDump(next);
  }

  nextSeq() {
    do this.lastSeq = (this.lastSeq + 1) >>> 0; while (this.lastSeq === 0 || this.pending.has(this.lastSeq));
    return this.lastSeq;
  }

  // Queues the exchange to go out after those before it.
  send(exchange) {
    // A dump restarted after the close (by its onRestart) ends here.
    if (this.closed) {
      exchange.fail(closedError());
      return;
    }
    this.outbox.push(exchange);
    // Requests made in the same turn go out together.
    if (this.pumpQueued) return;
    this.pumpQueued = true;
    queueMicrotask(() => {
      this.pumpQueued = false;
      this.pump();
    });
  }

  // Sends what the window and the state of the socket allow, in order.
  // Requests to the same peer that wait together go out in one datagram (the
  // kernel handles its messages one by one, each with its own answer).
  // Re-entered from a request's own description or from a failure while
  // sending, it leaves the work to the loop already running.
  pump() {
    if (this.pumping) return;
    this.pumping = true;
    try {
      const { outbox } = this;
      while (outbox.length > 0 && !this.recovering && !this.closed) {
        const next = outbox.peek();
        if (next.finished) {
          outbox.shift();
          continue;
        }
        if (!next.windowed) {
          outbox.shift();
          this.transmit([next]);
          continue;
        }
        if (this.inFlight >= this.window && !this.widen()) break;
        const batch = [outbox.shift()];
        const room = Math.min(this.window - this.inFlight, MAX_PACKED);
        while (batch.length < room && outbox.length > 0) {
          const request = outbox.peek();
          if (request.finished) outbox.shift();
          else if (request.windowed && request.port === next.port) batch.push(outbox.shift());
          else break;
        }
        this.transmit(batch);
      }
    } finally {
      this.pumping = false;
    }
  }

  // Encodes each exchange's message under a new sequence number and sends
  // those that encoded, to their one peer, in one datagram.
  transmit(exchanges) {
    const encoder = new MessageEncoder(exchanges.length > 1 ? 4096 : 256);
    const messages = [];
    for (const exchange of exchanges) {
      const message = this.encode(exchange, encoder);
      if (message !== undefined) messages.push(message);
    }
    const data = encoder.finish();
    // The descriptions may have aborted one another, or closed the client.
    const sent = [];
    for (const message of messages) {
      const { exchange } = message;
      if (exchange.finished) continue;
      if (this.closed) {
        exchange.fail(closedError());
        continue;
      }
      this.register(exchange, message, data, encoder.nests);
      sent.push(message);
    }
    if (sent.length === 0) return;
    const { port } = sent[0].exchange;
    // One datagram, unless it would pass the send buffer, which refuses it
    // whole (EMSGSIZE): then as many messages as fit in each, and one too
    // large for the buffer by itself, failing alone.
    const limit = sent.length > 1 ? this.socket.getSendBufferSize() - 32 : Infinity;
    if (sent.length === messages.length && data.length <= limit) {
      this.sendDatagram(port, data, sent);
      return;
    }
    let start = 0;
    let bytes = 0;
    for (let i = 0; i < sent.length; i++) {
      if (i > start && bytes + sent[i].length > limit) {
        const part = sent.slice(start, i);
        this.sendDatagram(port, pieces(data, part), part);
        start = i;
        bytes = 0;
      }
      bytes += sent[i].length;
    }
    const rest = start === 0 ? sent : sent.slice(start);
    this.sendDatagram(port, pieces(data, rest), rest);
  }

  // Sends one datagram of the messages `sent`; an error fails exactly their
  // exchanges.
  sendDatagram(port, payload, sent) {
    const failed = (err) => {
      if (!err) return;
      // Nothing comes back for a request that was never sent.
      for (const { exchange, seq } of sent) {
        if (exchange.seq === seq) exchange.unsent(err);
      }
    };
    try {
      this.socket.send(port, 0, payload, failed);
    } catch (err) {
      failed(err);
    }
  }

  // Appends the exchange's message under a new sequence number; undefined
  // when its description fails it, leaving nothing of it behind. Everything
  // read from the description is read here: one that throws fails its own
  // exchange, never the caller that sends it (a dump that ends starts the
  // next one from the read callback).
  encode(exchange, encoder) {
    if (exchange.finished) return undefined;
    // Aborted, but its listener has not run yet: a signal's listeners run
    // one by one, and those before it free the window for it.
    if (exchange.signal?.aborted) {
      exchange.fail(new AbortError(exchange.signal.reason));
      return undefined;
    }
    const { spec } = exchange;
    const seq = this.nextSeq();
    const offset = encoder.length;
    let flags;
    try {
      const { type } = spec;
      flags = (spec.flags ?? 0) | C.NLM_F_REQUEST | exchange.addedFlags;
      const header = fixedHeader(this.protocol, type, dumps(this.protocol, type, flags));
      encoder.message({ type, flags, seq, port: 0 }, (e) => {
        if (spec.header) e.raw(spec.header);
        const afterHeader = e.length;
        if (typeof spec.attributes === 'function') spec.attributes(e);
        else if (spec.attributes) {
          e.current.attributesAt = e.length - e.current.offset;
          e.raw(spec.attributes);
        }
        // The bytes given, not their padding: the kernel would drop it
        // without a word.
        const length = (spec.header ? spec.header.byteLength : 0) + e.length - afterHeader;
        if (header !== undefined && tooShort(header, length)) {
          throw atCallSite(raise(shortHeader(type, header, length)), exchange.site);
        }
      });
    } catch (err) {
      exchange.fail(err);
      return undefined;
    }
    const record = encoder.messages[encoder.messages.length - 1];
    return {
      exchange, seq, flags, offset, length: encoder.length - offset, attributesAt: record.attributesAt,
      nests: record.nests, nestsEnd: encoder.nests.length,
    };
  }

  register(exchange, message, data, nests) {
    const { seq, flags, offset, length, attributesAt } = message;
    exchange.seq = seq;
    exchange.flags = flags;
    // The nests become a Set only for an error that points into them.
    exchange.request = {
      buffer: data, offset, length, attributesAt, nests: nests.slice(message.nests, message.nestsEnd),
    };
    this.pending.set(seq, exchange);
    exchange.live = true;
    if (exchange.windowed) this.inFlight++;
    exchange.arm();
    if (debugging) {
      debug('send seq %d type %d flags 0x%s, %d bytes to port %d', seq, exchange.spec.type, flags.toString(16),
        length, exchange.port);
    }
  }

  isPending(exchange) { return exchange.live; }

  forget(exchange) {
    if (!exchange.live) return;
    exchange.live = false;
    this.pending.delete(exchange.seq);
    if (!exchange.windowed) return;
    this.inFlight--;
    if (this.outbox.length === 0) return;
    // Refilled a datagram's worth at a time, not one request per answer;
    // what is free once the answers read together are through goes out
    // then, as those still out may never be answered.
    if (this.inFlight === 0 || this.window - this.inFlight >= this.refill) this.pump();
    else if (!this.refillQueued) {
      this.refillQueued = true;
      // Referenced: an unreferenced immediate waits for the next event.
      setImmediate(() => {
        this.refillQueued = false;
        this.pump();
      });
    }
  }

  // The socket's read callback: it must never throw. Row i of the table
  // describes datagram i (its offset, kept and full length, sender's port
  // and groups, group, nsid and flags); the handlers of one datagram may
  // close the client, and then the rest of the batch is not delivered.
  receiveBatch(data, table) {
    this.reads++;
    for (let i = 0; i < table.length && !this.closed; i += BATCH_ROW) {
      const offset = table[i];
      const length = table[i + 1];
      this.receive(data.subarray(offset, offset + length), batchAddress(table, i));
    }
  }

  // One datagram.
  receive(data, from) {
    this.datagrams++;
    // First, while nothing has come since the read that took this datagram.
    if (this.recovering) this.checkRecovered();
    if (this.lateExchanges.size !== 0) this.lateRead += leastCost(data.length);
    try {
      this.dispatch(data, from);
    } catch (err) {
      // Only a fault of this layer gets here; it must not end the process.
      debug('dropped a datagram after an internal error: %s', err && err.stack);
      this.stats.malformed++;
    }
  }

  dispatch(data, from) {
    if (debugging) {
      debug('recv %d bytes from port %d groups 0x%s group %s%s', data.length, from.port, from.groups.toString(16),
        from.group ?? '-', from.truncated !== undefined ? ` (cut from ${from.truncated})` : '');
    }
    // The group mask of a datagram of groups 1 to 32 has that group's bit.
    const group = from.group ?? (from.groups === 0 ? 0 : 32 - Math.clz32(from.groups));
    const multicast = group !== 0 || from.groups !== 0;
    if (from.truncated !== undefined) return this.truncated(data, from, multicast);
    let messages;
    try {
      messages = parseDatagram(data);
    } catch (err) {
      return this.malformed(data, from, err, multicast);
    }
    if (debugging) {
      for (const m of messages) debug('  message type %d flags 0x%s seq %d port %d, %d bytes', m.type, m.flags.toString(16), m.seq, m.port, m.length);
    }
    let exchange;
    for (let i = 0; i < messages.length; i++) {
      const message = messages[i];
      if (exchange === undefined || exchange.seq !== message.seq || !this.isPending(exchange)) {
        if (exchange !== undefined) this.through(exchange);
        exchange = this.exchangeOf(message.seq, message.port, from.port, multicast);
        if (exchange === undefined) {
          if (multicast) this.notify(message, group, from);
          else this.unsolicited(message, from);
          continue;
        }
        if (exchange.windowed && data.length > this.largestReply) this.largerReply(data.length);
      }
      try {
        exchange.deliver(message);
      } catch (err) {
        // A reply that does not decode is that request's error.
        exchange.fail(err);
      }

      // An echo (NLM_F_ECHO) is the kernel's notification, sent to the
      // requester alone: the socket gets no copy through the group.
      if (multicast && this.groups.has(group)) this.notify(message, group, from);
    }
    if (exchange !== undefined) this.through(exchange);
    return undefined;
  }

  // A datagram has brought what it had for the exchange: its messages go to
  // the consumer, and its peer, alive, has its timeout again.
  through(exchange) {
    exchange.handOut();
    if (exchange.live) exchange.arm();
  }

  // The pending exchange a message answers: its sequence number, from the
  // exchange's peer. A multicast answers one only as the kernel's echo of
  // it, which also carries the socket's own port; the notification of a
  // change made by a request without NLM_F_ECHO carries the same.
  exchangeOf(seq, port, sender, multicast) {
    const exchange = this.pending.get(seq);
    if (exchange === undefined || exchange.port !== sender) return undefined;
    if (multicast && (port !== this.port || !(exchange.flags & C.NLM_F_ECHO))) return undefined;
    return exchange;
  }

  notify(message, group, from) {
    message.group = group;
    // 0 for the kernel; on most protocols any process may multicast.
    message.sender = from.port;
    // With NETLINK_LISTEN_ALL_NSID: the namespace it came from.
    if (from.nsid !== undefined) message.nsid = from.nsid;
    let taken = false;
    for (const listener of this.listeners) taken = listener.push(message) || taken;
    if (taken) this.stats.notifications++;
    else this.stats.discarded++;
  }

  // Traffic nobody asked for.
  unsolicited(message, from) {
    this.stats.unsolicited++;
    if (debugging) debug('dropped an unsolicited message seq %d type %d from port %d', message.seq, message.type, from.port);
  }

  // The request a broken datagram concerns, by the header of its first
  // message, if it has one and comes from the request's peer.
  owner(data, from, multicast) {
    if (data.length < 16) return undefined;
    return this.exchangeOf(u32At(data, 8), u32At(data, 12), from.port, multicast);
  }

  malformed(data, from, err, multicast) {
    this.stats.malformed++;
    debug('malformed datagram from port %d: %s', from.port, err.message);
    const exchange = this.owner(data, from, multicast);
    if (exchange) exchange.fail(err);
  }

  truncated(data, from, multicast) {
    const err = new TruncatedError(`a datagram of ${from.truncated} bytes was cut to the receive size of ` +
      `${data.length}: open the client with a receiveSize of at least ${from.truncated}, or 0`, from.truncated);
    const exchange = this.owner(data, from, multicast);
    if (exchange) {
      exchange.fail(err);
      return;
    }
    if (!multicast) {
      this.stats.unsolicited++;
      return;
    }
    if (this.listeners.size === 0) this.stats.discarded++;
    for (const listener of [...this.listeners]) listener.fail(err);
  }

  // ENOBUFS: the receive buffer overflowed and the kernel dropped datagrams,
  // replies as well as notifications, and goes on dropping every one until
  // the socket's queue has been read empty.
  receiveError(err) {
    if (err.errno !== ENOBUFS) {
      debug('receive error: %s', err.message);
      // A poll failure without a pending error closes the socket.
      if (err.syscall === undefined) this.close();
      return;
    }
    const dropped = this.readDrops();
    this.stats.overruns++;
    if (dropped !== undefined) this.stats.dropped += dropped;
    const count = dropped !== undefined ? ` and the kernel dropped ${dropped} datagrams` : '';
    // Requests made from here on, even from the handlers of the errors
    // below, wait until the kernel answers again.
    this.startRecovery();
    // The kernel queues a dump's datagrams itself, as they are read, and
    // never drops them: a running dump goes on. Any other answer of the
    // kernel's may be lost; a peer's unicast to the full socket fails back
    // to the peer instead (EAGAIN), so its requests wait on.
    for (const exchange of [...this.pending.values()]) {
      if (!exchange.windowed || exchange.port !== 0) continue;
      if (exchange.lingering) {
        // Its answer is lost, or queued and read before anything is sent.
        exchange.release();
        continue;
      }
      exchange.fail(new OverrunError(`the answer to ${exchange.describe()} may have been lost: the receive buffer ` +
        `overflowed${count}. The request may have taken effect`, dropped, err));
    }
    const overrun = new OverrunError(`notifications were lost: the receive buffer overflowed${count}`, dropped, err);
    for (const listener of [...this.listeners]) listener.fail(overrun);
  }

  startRecovery() {
    this.recovering = true;
    this.queued = Infinity;
    if (this.recoveryCheck !== undefined) return;
    // The socket reads what is queued right after this error; if that empties
    // the queue no datagram may follow to tell, so look after the read too.
    this.recoveryCheck = setInterval(() => this.checkRecovered(), 10);
    this.recoveryCheck.unref();
    // Referenced: an unreferenced immediate waits for the next event.
    setImmediate(() => this.checkRecovered());
  }

  // The kernel takes replies again once a receive has left the socket's
  // queue empty: nothing is left of it in SO_MEMINFO's receive allocation.
  // While it drops, nothing but a running dump adds to the queue, so a
  // queue that grew has been read empty in between.
  checkRecovered() {
    if (!this.recovering) return;
    // 0 once closed: nothing is waiting any more.
    const queued = this.queuedBytes();
    const dumping = this.activeDump !== undefined && this.activeDump.live;
    if (queued !== 0 && (queued <= this.queued || dumping)) {
      this.queued = queued;
      return;
    }
    this.endRecovery();
    // The kernel goes on dropping after it reports an overrun, until now.
    const dropped = this.readDrops();
    if (dropped !== undefined) this.stats.dropped += dropped;
    this.pump();
  }

  endRecovery() {
    this.recovering = false;
    clearInterval(this.recoveryCheck);
    this.recoveryCheck = undefined;
  }

  // Whether the exchange whose timeout passed waits on: while datagrams
  // waited unread in the receive queue, until those have been read (the
  // answer may be among them, however many there are), or the queue is
  // empty. A flow that never lets the queue empty ends the wait too, once
  // what was queued has gone through; the count of what was read is the
  // least the kernel may have charged for it, so the wait is never short.
  late(exchange) {
    if (!exchange.live || this.closed) return false;
    // One look at the queue for the timeouts that pass together: those of
    // one timer phase, or those checked again in one immediate. A look from
    // an earlier phase misses what came after it, before this timeout.
    if (!this.lateLook) this.lateQueued = this.queuedBytes();
    if (this.lateQueued === 0) return false;
    if (exchange.lateUntil === undefined) exchange.lateUntil = this.lateRead + this.lateQueued;
    else if (this.lateRead >= exchange.lateUntil) return false;
    this.lateExchanges.add(exchange);
    // Until the immediate, which looks anew.
    this.lateLook = true;
    if (!this.lateCheck) {
      this.lateCheck = true;
      // After the loop's next reads (referenced, so that it does not wait
      // for the next event).
      setImmediate(() => {
        this.lateCheck = false;
        this.lateLook = false;
        const late = [...this.lateExchanges];
        this.lateExchanges.clear();
        // One that got a datagram meanwhile has its timeout again.
        for (const e of late) if (e.live && e.lateUntil !== undefined) e.timeUp();
        this.lateLook = false;
      });
    }
    return true;
  }

  // Bytes waiting in the receive queue (SO_MEMINFO).
  queuedBytes() {
    try {
      return this.socket.getOption(C.SOL_SOCKET, C.SO_MEMINFO, 4 * 9).readUInt32LE(4 * C.SK_MEMINFO_RMEM_ALLOC);
    } catch {
      return 0;
    }
  }

  // The kernel's count of dropped datagrams since the last look (SO_MEMINFO).
  readDrops() {
    try {
      const info = this.socket.getOption(C.SOL_SOCKET, C.SO_MEMINFO, 4 * 9);
      const total = info.readUInt32LE(4 * C.SK_MEMINFO_DROPS);
      const dropped = (total - this.drops) >>> 0;
      this.drops = total;
      return dropped;
    } catch {
      return undefined;
    }
  }

  // Sets the receive buffer to `notificationBuffer`: past net.core.rmem_max
  // where permitted (SO_RCVBUFFORCE needs CAP_NET_ADMIN), else as far as
  // rmem_max allows. Unless `exact`, only ever enlarges it.
  sizeReceiveBuffer(exact) {
    const size = this.notificationBuffer;
    if (!(size > 0)) return;
    // The kernel reports twice the size set.
    if (!exact && this.socket.getRecvBufferSize() >= 2 * size) return;
    try {
      this.socket.setOption(C.SOL_SOCKET, C.SO_RCVBUFFORCE, size);
    } catch {
      this.socket.setRecvBufferSize(size);
    }
    this.readDrops();
    this.sizeWindow();
  }

  // As many requests in flight as half the receive buffer has room to
  // answer.
  sizeWindow() {
    this.window = Math.max(1, Math.floor(this.socket.getRecvBufferSize() / 2 / this.replyRoom));
    this.refill = Math.max(1, Math.min(MAX_PACKED, this.window >> 2));
  }

  // Replies larger than REPLY_ROOM allows for narrow the window, so that
  // the next requests' answers fit.
  largerReply(length) {
    this.largestReply = length;
    const room = bufferCost(length) + ACK_ROOM;
    if (room <= this.replyRoom) return;
    this.replyRoom = room;
    this.sizeWindow();
  }

  // The window is full: the first time, enlarge the buffer. Whether it grew.
  widen() {
    if (this.grown) return false;
    this.grown = true;
    const before = this.window;
    this.sizeReceiveBuffer(false);
    this.sizeWindow();
    return this.window > before;
  }
}

module.exports = { Client, Dump, Notifications, Fifo };
