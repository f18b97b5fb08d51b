/// <reference types="node" />
// The netlink protocol layer of talvorin: require('talvorin/protocol').

import type { NativeNetlink } from '../index';

/** The core netlink numbers: NLM_F_*, NLMSG_*, NLMSGERR_ATTR_*, options, protocols, nlctrl. */
export declare const constants: {
  readonly NETLINK_ROUTE: 0;
  readonly NETLINK_UNUSED: 1;
  readonly NETLINK_USERSOCK: 2;
  readonly NETLINK_FIREWALL: 3;
  readonly NETLINK_SOCK_DIAG: 4;
  readonly NETLINK_NFLOG: 5;
  readonly NETLINK_XFRM: 6;
  readonly NETLINK_SELINUX: 7;
  readonly NETLINK_ISCSI: 8;
  readonly NETLINK_AUDIT: 9;
  readonly NETLINK_FIB_LOOKUP: 10;
  readonly NETLINK_CONNECTOR: 11;
  readonly NETLINK_NETFILTER: 12;
  readonly NETLINK_IP6_FW: 13;
  readonly NETLINK_DNRTMSG: 14;
  readonly NETLINK_KOBJECT_UEVENT: 15;
  readonly NETLINK_GENERIC: 16;
  readonly NETLINK_SCSITRANSPORT: 18;
  readonly NETLINK_ECRYPTFS: 19;
  readonly NETLINK_RDMA: 20;
  readonly NETLINK_CRYPTO: 21;
  readonly NETLINK_SMC: 22;
  readonly NLMSG_ALIGNTO: 4;
  readonly NLMSG_HDRLEN: 16;
  readonly NLA_HDRLEN: 4;
  readonly NLM_F_REQUEST: 1;
  readonly NLM_F_MULTI: 2;
  readonly NLM_F_ACK: 4;
  readonly NLM_F_ECHO: 8;
  readonly NLM_F_DUMP_INTR: 16;
  readonly NLM_F_DUMP_FILTERED: 32;
  readonly NLM_F_ROOT: 256;
  readonly NLM_F_MATCH: 512;
  readonly NLM_F_ATOMIC: 1024;
  readonly NLM_F_DUMP: 768;
  readonly NLM_F_REPLACE: 256;
  readonly NLM_F_EXCL: 512;
  readonly NLM_F_CREATE: 1024;
  readonly NLM_F_APPEND: 2048;
  readonly NLM_F_NONREC: 256;
  readonly NLM_F_BULK: 512;
  readonly NLM_F_CAPPED: 256;
  readonly NLM_F_ACK_TLVS: 512;
  readonly NLMSG_NOOP: 1;
  readonly NLMSG_ERROR: 2;
  readonly NLMSG_DONE: 3;
  readonly NLMSG_OVERRUN: 4;
  readonly NLMSG_MIN_TYPE: 16;
  readonly NLMSGERR_ATTR_UNUSED: 0;
  readonly NLMSGERR_ATTR_MSG: 1;
  readonly NLMSGERR_ATTR_OFFS: 2;
  readonly NLMSGERR_ATTR_COOKIE: 3;
  readonly NLMSGERR_ATTR_POLICY: 4;
  readonly NLMSGERR_ATTR_MISS_TYPE: 5;
  readonly NLMSGERR_ATTR_MISS_NEST: 6;
  readonly NL_POLICY_TYPE_ATTR_TYPE: 1;
  readonly NL_POLICY_TYPE_ATTR_MIN_VALUE_S: 2;
  readonly NL_POLICY_TYPE_ATTR_MAX_VALUE_S: 3;
  readonly NL_POLICY_TYPE_ATTR_MIN_VALUE_U: 4;
  readonly NL_POLICY_TYPE_ATTR_MAX_VALUE_U: 5;
  readonly NL_POLICY_TYPE_ATTR_MIN_LENGTH: 6;
  readonly NL_POLICY_TYPE_ATTR_MAX_LENGTH: 7;
  readonly NL_POLICY_TYPE_ATTR_POLICY_IDX: 8;
  readonly NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE: 9;
  readonly NL_POLICY_TYPE_ATTR_BITFIELD32_MASK: 10;
  readonly NL_POLICY_TYPE_ATTR_PAD: 11;
  readonly NL_POLICY_TYPE_ATTR_MASK: 12;
  readonly NLA_F_NESTED: 32768;
  readonly NLA_F_NET_BYTEORDER: 16384;
  readonly NLA_TYPE_MASK: 16383;
  readonly SOL_SOCKET: 1;
  readonly SO_RCVBUF: 8;
  readonly SO_RCVBUFFORCE: 33;
  readonly SO_MEMINFO: 55;
  readonly SK_MEMINFO_RMEM_ALLOC: 0;
  readonly SK_MEMINFO_DROPS: 8;
  readonly SOL_NETLINK: 270;
  readonly NETLINK_ADD_MEMBERSHIP: 1;
  readonly NETLINK_DROP_MEMBERSHIP: 2;
  readonly NETLINK_PKTINFO: 3;
  readonly NETLINK_BROADCAST_ERROR: 4;
  readonly NETLINK_NO_ENOBUFS: 5;
  readonly NETLINK_LISTEN_ALL_NSID: 8;
  readonly NETLINK_LIST_MEMBERSHIPS: 9;
  readonly NETLINK_CAP_ACK: 10;
  readonly NETLINK_EXT_ACK: 11;
  readonly NETLINK_GET_STRICT_CHK: 12;
  readonly GENL_HDRLEN: 4;
  readonly GENL_ID_CTRL: 16;
  readonly GENL_ADMIN_PERM: 1;
  readonly GENL_CMD_CAP_DO: 2;
  readonly GENL_CMD_CAP_DUMP: 4;
  readonly GENL_CMD_CAP_HASPOL: 8;
  readonly GENL_UNS_ADMIN_PERM: 16;
  readonly CTRL_CMD_NEWFAMILY: 1;
  readonly CTRL_CMD_DELFAMILY: 2;
  readonly CTRL_CMD_GETFAMILY: 3;
  readonly CTRL_CMD_NEWOPS: 4;
  readonly CTRL_CMD_DELOPS: 5;
  readonly CTRL_CMD_GETOPS: 6;
  readonly CTRL_CMD_NEWMCAST_GRP: 7;
  readonly CTRL_CMD_DELMCAST_GRP: 8;
  readonly CTRL_CMD_GETMCAST_GRP: 9;
  readonly CTRL_CMD_GETPOLICY: 10;
  readonly CTRL_ATTR_FAMILY_ID: 1;
  readonly CTRL_ATTR_FAMILY_NAME: 2;
  readonly CTRL_ATTR_VERSION: 3;
  readonly CTRL_ATTR_HDRSIZE: 4;
  readonly CTRL_ATTR_MAXATTR: 5;
  readonly CTRL_ATTR_OPS: 6;
  readonly CTRL_ATTR_MCAST_GROUPS: 7;
  readonly CTRL_ATTR_POLICY: 8;
  readonly CTRL_ATTR_OP_POLICY: 9;
  readonly CTRL_ATTR_OP: 10;
  readonly CTRL_ATTR_OP_ID: 1;
  readonly CTRL_ATTR_OP_FLAGS: 2;
  readonly CTRL_ATTR_MCAST_GRP_NAME: 1;
  readonly CTRL_ATTR_MCAST_GRP_ID: 2;
};

/** Rounds a length up to netlink's 4-byte alignment. */
export declare function align(length: number): number;

/** Thrown for malformed input: names the offset of the fault. */
export declare class MalformedError extends Error {
  name: 'MalformedError';
  code: 'ERR_NETLINK_MALFORMED';
  /** Offset of the fault in the buffer being decoded. */
  offset: number;
}

/** Typed, length-checked reads of one attribute's value. */
export declare abstract class AttributeView {
  /** The type without its flag bits. */
  type: number;
  /** NLA_F_NESTED and NLA_F_NET_BYTEORDER, as given. */
  flags: number;
  buffer: Buffer;
  /** Where the value begins in `buffer`. */
  offset: number;
  /** The value's length in bytes. */
  length: number;
  readonly nested: boolean;
  readonly netByteOrder: boolean;
  u8(): number;
  u16(): number;
  u32(): number;
  u64(): bigint;
  s8(): number;
  s16(): number;
  s32(): number;
  s64(): bigint;
  be16(): number;
  be32(): number;
  flag(): true;
  /** A view of the value, not a copy. */
  bytes(): Buffer;
  /** The value up to its first NUL. */
  string(): string;
  /** The attributes inside this one. */
  attributes(): AttributeDecoder;
}

/** One attribute, kept. */
export declare class Attribute extends AttributeView {
  constructor(buffer: Buffer, type: number, flags: number, offset: number, length: number);
}

/** A cursor over attributes: next() moves on, the accessors read the current one. */
export declare class AttributeDecoder extends AttributeView {
  constructor(buffer: ArrayBufferView | ArrayBuffer, start?: number, end?: number);
  position: number;
  end: number;
  /** Moves to the next attribute; false at the end. Throws MalformedError. */
  next(): boolean;
  /** The current attribute as an object of its own. */
  attribute(): Attribute;
  toArray(): Attribute[];
  find(type: number): Attribute | undefined;
}

/**
 * Appends attributes to one growing buffer; every method but finish() chains.
 * A `type` is an integer up to 0x3fff, with NLA_F_NESTED and NLA_F_NET_BYTEORDER
 * added if wanted. A value that would be written as other bytes throws a
 * TypeError or RangeError, and nothing of it is written.
 */
export declare class AttributeEncoder {
  constructor(size?: number);
  buffer: Buffer;
  length: number;
  /** Offsets of the nests written. */
  nests: number[];
  raw(bytes: ArrayBufferView | ArrayBuffer): this;
  attr(type: number, value: ArrayBufferView | ArrayBuffer): this;
  flag(type: number): this;
  u8(type: number, value: number): this;
  u16(type: number, value: number): this;
  u32(type: number, value: number): this;
  /** A BigInt, or a safe integer Number. */
  u64(type: number, value: bigint | number): this;
  s8(type: number, value: number): this;
  s16(type: number, value: number): this;
  s32(type: number, value: number): this;
  /** A BigInt, or a safe integer Number. */
  s64(type: number, value: bigint | number): this;
  be16(type: number, value: number): this;
  be32(type: number, value: number): this;
  /** Written NUL-terminated: no NUL inside, no lone surrogate. */
  string(type: number, value: string): this;
  /** A nested attribute whose contents `fill` adds; flags (NLA_F_* bits only) default to NLA_F_NESTED. */
  nest(type: number, fill: (encoder: this) => void, flags?: number): this;
  /** The bytes written (a view of the encoder's buffer). */
  finish(): Buffer;
}

export declare function encodeAttributes(fill: (encoder: AttributeEncoder) => void): Buffer;

export interface MessageHeader {
  type: number;
  flags?: number;
  seq?: number;
  /** The nlmsg_pid field. */
  port?: number;
}

/**
 * A payload: bytes of any kind (the message counts their own length), or a
 * function that adds a fixed header and attributes.
 */
export type Payload = ArrayBufferView | ArrayBuffer | ((encoder: MessageEncoder) => void);

/** Builds one datagram of one or more messages. */
export declare class MessageEncoder extends AttributeEncoder {
  messages: { offset: number; attributesAt: number; nests: number }[];
  message(header: MessageHeader, fill?: Payload): this;
}

export declare function encodeMessage(header: MessageHeader, fill?: Payload): Buffer;

/** One message of a datagram, as a view into it. */
export declare class Message {
  constructor(buffer: Buffer, offset: number, length: number);
  /** The whole datagram. */
  buffer: Buffer;
  /** Where the message begins in `buffer`. */
  offset: number;
  length: number;
  type: number;
  flags: number;
  seq: number;
  port: number;
  /** The multicast group of a notification; 0 for a unicast. */
  group: number;
  /** With NETLINK_LISTEN_ALL_NSID, a notification's namespace id, when not the socket's own. */
  nsid?: number;
  /** The port a notification came from: 0 for the kernel. */
  sender?: number;
  readonly payloadOffset: number;
  readonly payloadLength: number;
  /** A view of the payload. */
  readonly payload: Buffer;
  /** The attributes after a fixed header of `skip` bytes. */
  attributes(skip?: number): AttributeDecoder;
  /** The message in memory of its own, with every field it has (group too). */
  copy(): this;
}

/** Every message of a datagram; throws MalformedError. */
export declare function parse(datagram: ArrayBufferView | ArrayBuffer): Message[];

/** What an extended acknowledgement said; every part is optional. */
export interface ExtendedAck {
  message?: string;
  /** Offset into the request the kernel points at. */
  offset?: number;
  /** The attribute `offset` falls in, outermost type first, or a place in the fixed header. */
  attribute?: { path: number[]; names?: Array<string | number> } | { header: number | string };
  cookie?: Buffer;
  policy?: Policy;
  missingType?: number;
  missingNest?: number;
}

export interface Policy {
  type?: string | number;
  minValue?: bigint;
  maxValue?: bigint;
  minLength?: number;
  maxLength?: number;
  policyIndex?: number;
  policyMaxType?: number;
  bitfield32Mask?: number;
  mask?: bigint;
}

/** A request the kernel refused. */
export declare class NetlinkError extends Error {
  name: 'NetlinkError';
  /** Positive, as in C's errno. */
  errno: number;
  /** The errno's name, such as "EINVAL". */
  code: string;
  ack: ExtendedAck;
  request?: { type: number; seq: number; port: number };
  /** genl.resolve: the family name looked for. */
  family?: string;
}

/** Node's AbortError: `cause` is the signal's reason. */
export declare class AbortError extends Error {
  name: 'AbortError';
  code: 'ABORT_ERR';
}

/**
 * Messages lost in a receive overrun (the kernel's ENOBUFS, or an iterator's
 * own `maxBacklog`). A request it fails may have taken effect.
 */
export declare class OverrunError extends Error {
  name: 'OverrunError';
  code: 'ENOBUFS';
  errno: 105;
  /** Datagrams the kernel dropped since the last look (1 for an iterator's backlog). */
  dropped: number | undefined;
}

/** No reply within the exchange's `timeout`. */
export declare class TimeoutError extends Error {
  name: 'TimeoutError';
  code: 'ERR_NETLINK_TIMEOUT';
}

/** The client was closed before the exchange ended, or before it began. */
export declare class ClosedError extends Error {
  constructor(message?: string);
  name: 'ClosedError';
  code: 'ERR_NETLINK_CLOSED';
}

/** A datagram longer than the client's `receiveSize`. */
export declare class TruncatedError extends Error {
  constructor(message: string, size: number);
  name: 'TruncatedError';
  code: 'ERR_NETLINK_TRUNCATED';
  /** The whole length of the datagram that was cut. */
  size: number;
}

/** A dump interrupted by changes (NLM_F_DUMP_INTR) more often in a row than `maxRestarts`. */
export declare class DumpInterruptedError extends Error {
  name: 'DumpInterruptedError';
  code: 'ERR_NETLINK_DUMP_INTERRUPTED';
}

/** `genl.join` of a group the family does not have. */
export declare class UnknownGroupError extends Error {
  name: 'UnknownGroupError';
  code: 'ERR_NETLINK_NO_GROUP';
}

/** What every error of the client has: a code, and the properties of some. */
export interface ClientError extends Error {
  code: string;
  /** ERR_NETLINK_TRUNCATED: the full size of the datagram that was cut. */
  size?: number;
  /** ENOBUFS: datagrams the kernel dropped since the last look. */
  dropped?: number;
}

export declare function decodeError(message: Message): {
  errno: number;
  request: { length: number; type: number; flags: number; seq: number; port: number };
  ack?: ExtendedAck;
};
export declare function decodeDone(message: Message): { errno: number; ack?: ExtendedAck };
export declare function decodeExtendedAck(buffer: Buffer, start: number, end: number): ExtendedAck;
export declare function attributePath(
  request: { buffer: Buffer; offset: number; length: number; attributesAt: number; nests: Set<number> },
  offset: number,
): ExtendedAck['attribute'] | undefined;

/** What to send: the header, the family's fixed header and the attributes. */
export interface RequestSpec {
  type: number;
  /** NLM_F_REQUEST, and NLM_F_ACK or NLM_F_DUMP, are added. */
  flags?: number;
  header?: Uint8Array;
  attributes?: Uint8Array | ((encoder: MessageEncoder) => void);
  /**
   * Names what an acknowledgement's offset points at in the request as sent
   * (the message is request.buffer[request.offset, + request.length)), in
   * place of the client's own mapping: schema-built requests pass their
   * family's locate().
   */
  locate?(request: { buffer: Buffer; offset: number; length: number }, offset: number): ExtendedAck['attribute'] | undefined;
}

export interface ExchangeOptions {
  /** The peer: its port id, 0 (the kernel) by default. Replies from others are dropped. */
  port?: number;
  /** Milliseconds without a reply before the exchange fails; 0 or Infinity: none. */
  timeout?: number;
  signal?: AbortSignal;
}

export interface RequestOptions extends ExchangeOptions {
  /** Ask for an acknowledgement (NLM_F_ACK) and resolve on it; default true. */
  ack?: boolean;
}

export interface DumpOptions extends ExchangeOptions {
  /** On NLM_F_DUMP_INTR: ask again (default) or hand out the flagged messages. */
  interrupted?: 'restart' | 'flag';
  /** Restarts before giving up; default 3. */
  maxRestarts?: number;
  /** Called before a restarted pass: drop what the abandoned pass gave. */
  onRestart?: (restarts: number) => void;
  /** Hand out the messages of each datagram as one Array. */
  batch?: boolean;
}

export type Replies = Message[] & { ack?: ExtendedAck };

/** A dump's messages as they arrive (with `batch`, an Array per datagram). */
export interface Dump<T = Message> extends AsyncIterableIterator<T> {
  /** A message of this pass carried NLM_F_DUMP_INTR. */
  readonly interrupted: boolean;
  readonly restarts: number;
  /** Warnings on the final NLMSG_DONE. */
  readonly ack?: ExtendedAck;
}

export interface ClientOptions {
  /** Bytes per received datagram: 0 sizes each exactly; default 32768. */
  receiveSize?: number;
  /** Default timeout of requests and dumps in ms; default 5000. */
  timeout?: number;
  /** Network namespace: a path such as /run/netns/NAME, or a descriptor. */
  netns?: string | number;
  /** Groups to join at once. */
  groups?: number[];
  /** NETLINK_EXT_ACK; default true. */
  extendedAck?: boolean;
  /** NETLINK_CAP_ACK; default true. */
  capAck?: boolean;
  /** NETLINK_GET_STRICT_CHK; default false. */
  strict?: boolean;
  /**
   * Receive buffer set on the first join (the kernel reports twice it), and
   * the most the client enlarges it to for requests; default 4 MiB. Given,
   * it is set as asked; the default only enlarges the buffer. 0: never set.
   */
  notificationBuffer?: number;
  /**
   * Receive every datagram of a readable event in one batch (the default),
   * or one at a time, so that the consumers of several iterators (a dump
   * and notifications) run between two datagrams and see them in the order
   * the socket received them.
   */
  receiveBatches?: boolean;
}

export declare class Client {
  constructor(protocol: number, options?: ClientOptions);
  readonly protocol: number;
  /** The socket's port id. */
  readonly port: number;
  readonly socket: NativeNetlink;
  readonly closed: boolean;
  readonly stats: {
    unsolicited: number; malformed: number; overruns: number; dropped: number;
    /** Notifications handed to iterators, and those no iterator took. */
    notifications: number; discarded: number;
  };
  request(spec: RequestSpec, options?: RequestOptions): Promise<Replies>;
  dump(spec: RequestSpec, options: DumpOptions & { batch: true }): Dump<Message[]>;
  dump(spec: RequestSpec, options?: DumpOptions & { batch?: false }): Dump;
  /** `batch` known only at run time: a Message or an Array of them. */
  dump(spec: RequestSpec, options?: DumpOptions): Dump<Message | Message[]>;
  /** `maxBacklog`: bytes held for a consumer before the iterator fails with an OverrunError; default 8 MiB. */
  notifications(options?: { signal?: AbortSignal; maxBacklog?: number }): AsyncIterableIterator<Message>;
  join(group: number): void;
  leave(group: number): void;
  /** A number (a C int), a boolean, or the bytes of any typed array or DataView. */
  setOption(level: number, option: number, value: number | boolean | ArrayBufferView): void;
  getOption(level: number, option: number): number;
  getOption(level: number, option: number, length: number): Buffer;
  /** The receive buffer as the kernel counts it. */
  getRecvBufferSize(): number;
  ref(): this;
  unref(): this;
  close(): void;
}

export declare namespace genl {
  const GENL_HDRLEN: 4;
  class Family {
    id: number;
    name: string;
    version: number;
    hdrsize: number;
    maxattr: number;
    ops: { id: number; flags: number }[];
    groups: { name: string; id: number }[];
    group(name: string): number | undefined;
    attributes(message: Message): AttributeDecoder;
  }
  interface GenlSpec {
    version?: number;
    flags?: number;
    /** The family's own fixed header, after the generic netlink header: bytes of any kind. */
    header?: ArrayBufferView | ArrayBuffer;
    attributes?: RequestSpec['attributes'];
  }
  function open(options?: ClientOptions): Client;
  function header(cmd: number, version?: number): Buffer;
  function command(message: Message): { cmd: number; version: number };
  function decodeFamily(message: Message): Family;
  function resolve(client: Client, name: string, options?: RequestOptions): Promise<Family>;
  function families(client: Client, options?: DumpOptions): Promise<Family[]>;
  function request(client: Client, family: Family, cmd: number, spec?: GenlSpec, options?: RequestOptions): Promise<Replies>;
  function dump(client: Client, family: Family, cmd: number, spec?: GenlSpec, options?: DumpOptions): Dump;
  function join(client: Client, family: Family, name: string): number;
}
