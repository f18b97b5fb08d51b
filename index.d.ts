/// <reference types="node" />

/** A netlink socket address: a port id and a multicast group mask. */
export interface NetlinkAddress {
  /** The port id (0 is the kernel), 0 to 4294967295. */
  port: number;
  /** The multicast group mask: bit n - 1 stands for group n. */
  groups: number;
}

/** The sender of a received datagram. */
export interface ReceivedAddress extends NetlinkAddress {
  /**
   * Present only when the datagram was longer than the receive buffer
   * (`msgBufferSize`): its full length in bytes. The Buffer then holds only
   * the first `msgBufferSize` bytes.
   */
  truncated?: number;
  /**
   * Present only while NETLINK_PKTINFO (SOL_NETLINK 270, option 3) is on: the
   * multicast group the datagram was delivered through, 0 for a unicast.
   */
  group?: number;
  /**
   * Present only while NETLINK_LISTEN_ALL_NSID (SOL_NETLINK 270, option 8) is
   * on and the kernel tagged the datagram with the id of the network
   * namespace it came from (never for the socket's own namespace).
   */
  nsid?: number;
}

/** The constructor's options. */
export interface NativeNetlinkOptions<Batch extends boolean = boolean> {
  /**
   * The network namespace to create the socket in: a path such as
   * `/run/netns/NAME` or `/proc/PID/ns/net`, or an open descriptor of one
   * (which stays the caller's). Absent: the calling thread's own.
   */
  netns?: string | number;
  /**
   * true: batch mode. The read callback is a {@link BatchReadCallback},
   * called once per readable event with every datagram read in it.
   */
  batch?: Batch;
}

/** The Error of a failed system or libuv call. */
export interface ErrnoException extends Error {
  name: 'ErrnoException';
  /** The error number, positive (as in the C library's errno). */
  errno: number;
  /** libuv's name for the error, such as "ENOBUFS". */
  code: string;
  /**
   * The failed call, such as "bind" or "recvmsg". Absent only when the poll
   * handle itself failed ("error when polling socket").
   */
  syscall?: string;
}

/** Called once per received datagram, in the order of arrival. */
export type ReadCallback = (this: NativeNetlink, data: Buffer, address: ReceivedAddress) => void;

/**
 * Batch mode's read callback: once per readable event, in the order of
 * arrival, with every datagram read in it (at most 32). `data` holds the
 * datagrams, each starting on an 8-byte boundary; `table` has 8 words per
 * datagram: offset in `data`, bytes kept, full length (more than kept when
 * it was cut), sender's port, group mask, group (NETLINK_PKTINFO) and nsid
 * (NETLINK_LISTEN_ALL_NSID), 0xffffffff when absent, and flags (1: cut, 2:
 * group present, 4: nsid present). Both are views of one ArrayBuffer that
 * belongs to this batch alone.
 */
export type BatchReadCallback = (this: NativeNetlink<true>, data: Buffer, table: Uint32Array) => void;

/** Called with receive errors and poll errors. */
export type ErrorCallback = (this: NativeNetlink, error: ErrnoException) => void;

/** Called once per send, later and in the order of the sends. */
export type SendCallback = (this: NativeNetlink, error: ErrnoException | undefined) => void;

/**
 * The payload of one datagram: a Buffer (or any typed array or DataView,
 * whose bytes are sent), or an Array of at most 1024 of them gathered in
 * order.
 */
export type SendData = ArrayBufferView | readonly ArrayBufferView[];

/**
 * Called once per sendBatch(): `sent` datagrams were written; `error` is the
 * kernel's refusal of the next one, which ended the batch.
 */
export type SendBatchCallback = (this: NativeNetlink, error: ErrnoException | undefined, sent: number) => void;

/**
 * A raw Linux netlink socket (AF_NETLINK, SOCK_RAW). `Batch` is true for a
 * socket made with `{ batch: true }`.
 */
export declare class NativeNetlink<Batch extends boolean = false> {
  /**
   * Opens the socket.
   * @param protocol The netlink protocol, such as 0 (NETLINK_ROUTE), 2
   *   (NETLINK_USERSOCK), 15 (NETLINK_KOBJECT_UEVENT) or 16 (generic).
   * @param msgBufferSize The receive buffer per datagram in bytes; 0 sizes
   *   every datagram exactly. For dumps use 32768 or 0.
   * @param options Where to create the socket (`netns`), and whether it
   *   receives in batches (`batch`).
   */
  constructor(
    protocol: number,
    msgBufferSize: number,
    readCallback: Batch extends true ? BatchReadCallback : ReadCallback,
    errorCallback: ErrorCallback,
    options?: NativeNetlinkOptions<Batch> | null,
  );

  /** The read callback given to the constructor. */
  readonly readCallback: Batch extends true ? BatchReadCallback : ReadCallback;
  /** The error callback given to the constructor. */
  readonly errorCallback: ErrorCallback;

  /** Binds to a port id (0: chosen by the kernel) and group mask, and starts receiving. */
  bind(port: number, groups: number): void;
  /** The socket's local address, as the kernel holds it. */
  address(): NetlinkAddress;
  /** Sends one datagram to a port id and group mask. */
  send(port: number, groups: number, data: SendData, callback: SendCallback): void;
  /** Sends each view of `datagrams` (at most 1024) as a datagram of its own, with one callback. */
  sendBatch(port: number, groups: number, datagrams: readonly ArrayBufferView[], callback: SendBatchCallback): void;
  /** Closes the socket; no callback of it runs afterwards. Idempotent. */
  close(): void;
  /** Lets the socket keep the event loop alive (the default). */
  ref(): void;
  /** Stops the socket from keeping the event loop alive. */
  unref(): void;
  /** Joins a multicast group, given by its number (not a mask). */
  addMembership(group: number): void;
  /** Leaves a multicast group, given by its number (not a mask). */
  dropMembership(group: number): void;
  /** The kernel's receive buffer size in bytes (Linux reports twice what was set). */
  getRecvBufferSize(): number;
  /** Sets the kernel's receive buffer size in bytes; 0 or less asks for 32768. */
  setRecvBufferSize(size: number): void;
  /** The kernel's send buffer size in bytes (Linux reports twice what was set). */
  getSendBufferSize(): number;
  /** Sets the kernel's send buffer size in bytes; 0 or less asks for 32768. */
  setSendBufferSize(size: number): void;
  /**
   * setsockopt(level, option): a number is passed as a C int, a boolean as 1
   * or 0, a Buffer as its bytes.
   */
  setOption(level: number, option: number, value: number | boolean | ArrayBufferView): void;
  /** getsockopt(level, option) of an int. */
  getOption(level: number, option: number): number;
  /**
   * getsockopt(level, option) of up to `length` bytes: the bytes the kernel
   * wrote, as many as it reports and at most `length`.
   */
  getOption(level: number, option: number, length: number): Buffer;
  /**
   * Attaches a classic BPF program (`struct sock_filter` instructions, 8
   * bytes each, host byte order; 1 to 4096), replacing any before it.
   */
  attachFilter(program: ArrayBufferView): void;
  /** Detaches the filter; throws ENOENT when none is attached. */
  detachFilter(): void;
}
