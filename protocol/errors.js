'use strict';
// What can go wrong in an exchange with the kernel, as Errors with a `code`:
// the kernel's NLMSG_ERROR (a NetlinkError with errno, code and the extended
// acknowledgement decoded in full), and the client's own conditions.

const util = require('node:util');
const {
  align, host, defineOwn, MalformedError, AttributeDecoder,
} = require('./attributes');
const C = require('./constants');

const NLMSG_HDRLEN = 16;
const EPERM = 1;
const ENOBUFS = 105;

// Names of the policy's attribute types (enum netlink_attribute_type).
const POLICY_TYPES = [
  'invalid', 'flag', 'u8', 'u16', 'u32', 'u64', 's8', 's16', 's32', 's64', 'binary', 'string',
  'nul-string', 'nested', 'nested-array', 'bitfield32', 'sint', 'uint',
];

function errnoName(errno) {
  try {
    const name = util.getSystemErrorName(-errno);
    return name.startsWith('Unknown') ? `E${errno}` : name;
  } catch {
    return `E${errno}`;
  }
}

// The policy the kernel checked the attribute against (NLMSGERR_ATTR_POLICY).
function decodePolicy(decoder) {
  const policy = {};
  while (decoder.next()) {
    switch (decoder.type) {
      case C.NL_POLICY_TYPE_ATTR_TYPE: {
        const type = decoder.u32();
        policy.type = POLICY_TYPES[type] ?? type;
        break;
      }
      case C.NL_POLICY_TYPE_ATTR_MIN_VALUE_S: policy.minValue = decoder.s64(); break;
      case C.NL_POLICY_TYPE_ATTR_MAX_VALUE_S: policy.maxValue = decoder.s64(); break;
      case C.NL_POLICY_TYPE_ATTR_MIN_VALUE_U: policy.minValue = decoder.u64(); break;
      case C.NL_POLICY_TYPE_ATTR_MAX_VALUE_U: policy.maxValue = decoder.u64(); break;
      case C.NL_POLICY_TYPE_ATTR_MIN_LENGTH: policy.minLength = decoder.u32(); break;
      case C.NL_POLICY_TYPE_ATTR_MAX_LENGTH: policy.maxLength = decoder.u32(); break;
      case C.NL_POLICY_TYPE_ATTR_POLICY_IDX: policy.policyIndex = decoder.u32(); break;
      case C.NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE: policy.policyMaxType = decoder.u32(); break;
      case C.NL_POLICY_TYPE_ATTR_BITFIELD32_MASK: policy.bitfield32Mask = decoder.u32(); break;
      case C.NL_POLICY_TYPE_ATTR_MASK: policy.mask = decoder.u64(); break;
      default: break;
    }
  }
  return policy;
}

// The extended acknowledgement's attributes, buffer[start, end).
function decodeExtendedAck(buffer, start, end) {
  const ack = {};
  const decoder = new AttributeDecoder(buffer, start, end);
  while (decoder.next()) {
    switch (decoder.type) {
      case C.NLMSGERR_ATTR_MSG: ack.message = decoder.string(); break;
      case C.NLMSGERR_ATTR_OFFS: ack.offset = decoder.u32(); break;
      case C.NLMSGERR_ATTR_COOKIE: ack.cookie = Buffer.from(decoder.bytes()); break;
      case C.NLMSGERR_ATTR_POLICY: ack.policy = decodePolicy(decoder.attributes()); break;
      case C.NLMSGERR_ATTR_MISS_TYPE: ack.missingType = decoder.u32(); break;
      case C.NLMSGERR_ATTR_MISS_NEST: ack.missingNest = decoder.u32(); break;
      default: break;
    }
  }
  return ack;
}

// An NLMSG_ERROR message: { errno (positive, 0 for an acknowledgement),
// request (the header of the message it answers), ack (the extended
// acknowledgement, or undefined) }.
function decodeError(message) {
  const { buffer, payloadOffset: at, payloadLength: size } = message;
  if (size < 4 + NLMSG_HDRLEN) {
    throw new MalformedError(`an error message of ${size} bytes is shorter than 20`, message.offset);
  }
  const errno = -host.s32.call(buffer, at);
  const request = {
    length: host.u32.call(buffer, at + 4),
    type: host.u16.call(buffer, at + 8),
    flags: host.u16.call(buffer, at + 10),
    seq: host.u32.call(buffer, at + 12),
    port: host.u32.call(buffer, at + 16),
  };
  let ack;
  if (message.flags & C.NLM_F_ACK_TLVS) {
    // Without NLM_F_CAPPED the whole request is echoed before the TLVs.
    const echoed = message.flags & C.NLM_F_CAPPED ? NLMSG_HDRLEN : align(request.length);
    const start = at + 4 + echoed;
    ack = decodeExtendedAck(buffer, Math.min(start, message.offset + message.length), message.offset + message.length);
  }
  return { errno, request, ack };
}

// The NLMSG_DONE of a dump: { errno, ack }; its error, if any, comes first.
function decodeDone(message) {
  const { buffer, payloadOffset: at, payloadLength: size } = message;
  if (size < 4) return { errno: 0, ack: undefined };
  const errno = -host.s32.call(buffer, at);
  const ack = message.flags & C.NLM_F_ACK_TLVS
    ? decodeExtendedAck(buffer, at + 4, message.offset + message.length)
    : undefined;
  return { errno, ack };
}

// Maps an offset into a request message back to the attribute it points
// into: { path: [outermost type, ..., innermost type] } or, for an offset in
// the fixed header before the attributes, { header: offset in the payload }.
// `request` is { buffer, offset, attributesAt, nests: Set of nest offsets }.
function attributePath(request, errorOffset) {
  const { buffer, offset: base, length } = request;
  if (errorOffset < NLMSG_HDRLEN || errorOffset >= length) return undefined;
  const attributesAt = request.attributesAt < 0 ? length : request.attributesAt;
  if (errorOffset < attributesAt) return { header: errorOffset - NLMSG_HDRLEN };
  const path = [];
  const target = base + errorOffset;
  let decoder = new AttributeDecoder(buffer, base + attributesAt, base + length);
  try {
    while (decoder.next()) {
      const start = decoder.offset - 4;
      if (target < start || target >= decoder.offset + decoder.length) continue;
      path.push(decoder.type);
      const inside = target >= decoder.offset;
      if (!inside || !(decoder.nested || request.nests.has(start))) break;
      decoder = decoder.attributes();
    }
  } catch {
    // A request we built ourselves is well-formed; a path is a courtesy.
  }
  return path.length ? { path } : undefined;
}

// A failed request: the kernel's errno and everything its acknowledgement said.
class NetlinkError extends Error {
  constructor(errno, ack = {}, request) {
    const code = errnoName(errno);
    const where = ack.attribute?.names ? ` (attribute ${ack.attribute.names.join('.')})`
      : ack.attribute?.path ? ` (attribute ${ack.attribute.path.join(' > ')})`
      : ack.missingType !== undefined ? ` (missing attribute ${ack.missingType}` +
        `${ack.missingNest !== undefined ? ` in the nest at offset ${ack.missingNest}` : ''})` : '';
    // The kernel refuses most changes to a process without CAP_NET_ADMIN
    // in the user namespace that owns the socket's network namespace.
    const hint = errno === EPERM && request?.port === 0 ? ' (this needs CAP_NET_ADMIN)' : '';
    super(`${ack.message ?? 'netlink request failed'}: ${code}${hint}${where}`);
    // `ack`: everything the kernel's extended acknowledgement said.
    defineOwn(this, { name: 'NetlinkError', errno, code, ack });
    // The header of the request it answers: { type, flags, seq, port }.
    if (request) defineOwn(this, { request });
  }
}

// An Error with a code and any other properties (`name` among them).
function withCode(message, code, extra = {}) {
  return defineOwn(new Error(message), { code, ...extra });
}

// Messages were lost in a receive overrun: the kernel's ENOBUFS (its drop
// count from SO_MEMINFO in `dropped`), or an iterator's own backlog bound.
class OverrunError extends Error {
  constructor(message, dropped, cause) {
    super(message, cause === undefined ? undefined : { cause });
    defineOwn(this, { name: 'OverrunError', code: 'ENOBUFS', errno: ENOBUFS, dropped });
  }
}

// Node's own AbortError: code ABORT_ERR, the signal's reason as `cause`.
class AbortError extends Error {
  constructor(reason) {
    super('The operation was aborted', { cause: reason });
    defineOwn(this, { name: 'AbortError', code: 'ABORT_ERR' });
  }
}

// The client's own conditions, each a class with its code.
class TimeoutError extends Error {
  constructor(message) {
    super(message);
    defineOwn(this, { name: 'TimeoutError', code: 'ERR_NETLINK_TIMEOUT' });
  }
}

class ClosedError extends Error {
  constructor(message = 'the netlink client is closed') {
    super(message);
    defineOwn(this, { name: 'ClosedError', code: 'ERR_NETLINK_CLOSED' });
  }
}

// A datagram longer than the receive size: `size` is its whole length.
class TruncatedError extends Error {
  constructor(message, size) {
    super(message);
    defineOwn(this, { name: 'TruncatedError', code: 'ERR_NETLINK_TRUNCATED', size });
  }
}

// A dump interrupted by changes more times in a row than it may restart.
class DumpInterruptedError extends Error {
  constructor(message) {
    super(message);
    defineOwn(this, { name: 'DumpInterruptedError', code: 'ERR_NETLINK_DUMP_INTERRUPTED' });
  }
}

// A multicast group name a generic netlink family does not have.
class UnknownGroupError extends Error {
  constructor(message) {
    super(message);
    defineOwn(this, { name: 'UnknownGroupError', code: 'ERR_NETLINK_NO_GROUP' });
  }
}

const OWN_ERRORS = [
  NetlinkError, OverrunError, AbortError, TimeoutError, ClosedError, TruncatedError, DumpInterruptedError,
  MalformedError,
];
// Errors of other classes this layer raised itself (a request it refuses).
const raisedHere = new WeakSet();

function raise(err) {
  raisedHere.add(err);
  return err;
}

const ownError = (err) => raisedHere.has(err) || OWN_ERRORS.some((Class) => err instanceof Class);

// An error of this layer is made in the socket's read callback or a timer,
// whose stack shows none of the caller's code. Two ways to the caller's:
// restack(), from inside the async function `at` as the failure resumes it,
// where V8's async stack trace names the callers that await it (nothing is
// captured for a request that succeeds); and, for an exchange consumed
// piece by piece, the site captured when it was made (callSite), put in
// place by atCallSite(). Errors of the caller's own code keep their stack.
function restack(err, at) {
  if (ownError(err)) Error.captureStackTrace(err, at);
  return err;
}

function callSite(above) {
  const site = {};
  Error.captureStackTrace(site, above);
  return site;
}

// The error's message, then the frames of `site`.
function atCallSite(err, site) {
  if (site === undefined || !ownError(err)) return err;
  const frames = site.stack;
  const own = err.stack;
  if (typeof frames !== 'string' || typeof own !== 'string') return err;
  const first = own.indexOf('\n    at ');
  const from = frames.indexOf('\n    at ');
  if (from === -1) return err;
  err.stack = (first === -1 ? own : own.slice(0, first)) + frames.slice(from);
  return err;
}

// A message given to an error after it was made, with its stack's header.
function retitle(err, message) {
  const { stack } = err;
  const old = err.message;
  err.message = message;
  // A function as replacement: a message's `$&` or `$'` is text.
  if (typeof stack === 'string' && stack.includes(old)) err.stack = stack.replace(old, () => message);
  return err;
}

module.exports = {
  MalformedError, NetlinkError, OverrunError, AbortError, TimeoutError, ClosedError, TruncatedError,
  DumpInterruptedError, UnknownGroupError, POLICY_TYPES,
  errnoName, decodeExtendedAck, decodeError, decodeDone, attributePath, withCode, raise, restack, callSite,
  atCallSite, retitle,
};
