/// <reference types="node" />
// Live caches of rtnetlink objects: rt.watch(kind, filter, options).

import { EventEmitter } from 'node:events';
import type { Client } from '../protocol';
import type {
  RTNetlink, Link, LinkInput, Address, AddressInput, Route, RouteInput, Neighbour, NeighbourInput, Rule, RuleInput,
  Nexthop, NexthopInput,
} from './index';

/** Per kind: its objects, the filter it takes, and its cache's keys. */
export interface WatchKinds {
  links: { object: Link; filter: Pick<LinkInput, 'index' | 'ifname' | 'dev'>; key: number };
  addresses: { object: Address; filter: Pick<AddressInput, 'family' | 'index' | 'dev'>; key: string };
  routes: { object: Route; filter: Pick<RouteInput, 'family' | 'table' | 'oif' | 'dev'>; key: string };
  neighbours: { object: Neighbour; filter: Pick<NeighbourInput, 'family' | 'ifindex' | 'dev'>; key: string };
  rules: { object: Rule; filter: Pick<RuleInput, 'family' | 'table'>; key: string };
  nexthops: { object: Nexthop; filter: Pick<NexthopInput, 'family' | 'oif' | 'dev'>; key: number };
}
export type WatchKind = keyof WatchKinds;

/** One change of the cache, in the order the kernel made them. */
export type Change<T = Record<string, unknown>, K = string | number> =
  | { type: 'add'; key: K; object: T }
  /** `changed`: the top-level keys whose values differ. */
  | { type: 'change'; key: K; object: T; previous: T; changed: string[] }
  /** `object`: the last the cache held. */
  | { type: 'delete'; key: K; object: T };

export interface WatchOptions {
  /** Receive buffer of the watcher's socket in bytes, set with SO_RCVBUFFORCE where permitted (default 4 MiB). */
  receiveBuffer?: number;
  /** NETLINK_NO_ENOBUFS: the kernel drops notifications silently, and the cache is not re-synchronised. */
  noEnobufs?: boolean;
  /** Closes the watcher; iterators reject with an AbortError. */
  signal?: AbortSignal;
  /** Passes asked for again in a row when each of their dumps was interrupted more than the client allows (default 4). */
  maxRestarts?: number;
  /** Keys, or nested key paths ('afSpec.inet6.stats'), whose change alone is no change: the cache takes the new object, no event (default per kind: counters, timers). */
  volatile?: string[];
}

export interface ChangesOptions {
  /** Changes held for a lagging consumer before they are coalesced per identity (default 65536). */
  maxBacklog?: number;
  signal?: AbortSignal;
}

export interface SyncedInfo {
  added: number;
  /** Dumps interrupted by changes and asked for again. */
  restarts: number;
}

export interface ResyncInfo extends SyncedInfo {
  /** What started the pass: notifications lost, or a change the kernel made without notifying. */
  reason: 'overrun' | 'link' | 'address' | 'nexthop' | 'route' | 'rule' | 'sync';
  changed: number;
  deleted: number;
}

export interface WatchStats {
  /** Notifications taken into the cache. */
  notifications: number;
  /** Notifications from a sender other than the kernel, ignored. */
  foreign: number;
  /** Notifications of other types, families or filters. */
  ignored: number;
  /** Notifications lost (the kernel's ENOBUFS, a cut datagram), each followed by a fresh pass. */
  overruns: number;
  /** Dumps run; resyncs: those after the first that completed. */
  passes: number;
  resyncs: number;
  /** Dumps interrupted (NLM_F_DUMP_INTR) and asked for again. */
  restarts: number;
  /** Passes given up as interrupted too often, and run again. */
  interrupted: number;
  /** Times a consumer lagged past its maxBacklog. */
  coalesced: number;
  /** Dump copies passed over for a notification at least as new. */
  superseded: number;
  /** Dumps the kernel refused with ENOBUFS (the receive buffer full as they began) or EBUSY (one such still running), asked for again. */
  refused: number;
  objects: number;
  /** The socket's own counts: overruns and datagrams the kernel reported dropped. */
  socketOverruns: number;
  dropped: number;
}

/** The changes from its creation on; `length` is how many wait unread. */
export interface Changes<T = Record<string, unknown>, K = string | number> extends AsyncIterableIterator<Change<T, K>> {
  readonly length: number;
}

export declare class Watcher<T = Record<string, unknown>, K = string | number> extends EventEmitter {
  readonly name: WatchKind;
  /** The cache: identity to the object as the typed layer decodes it. */
  readonly objects: Map<K, T>;
  /** Resolves once the first complete pass is in the cache. */
  readonly synced: Promise<void>;
  /** Whether a pass is running or due. */
  readonly syncing: boolean;
  readonly stats: WatchStats;
  /** The watcher's own protocol client. */
  readonly client: Client;
  readonly volatile: ReadonlySet<string>;
  /** The identity of an object of this kind: its key in `objects`. */
  key(object: T): K;
  changes(options?: ChangesOptions): Changes<T, K>;
  [Symbol.asyncIterator](): Changes<T, K>;
  close(): void;

  on(event: 'add' | 'change' | 'delete', listener: (change: Change<T, K>) => void): this;
  on(event: 'synced', listener: (info: SyncedInfo) => void): this;
  on(event: 'resync', listener: (info: ResyncInfo) => void): this;
  on(event: 'error', listener: (err: Error) => void): this;
  on(event: 'close', listener: () => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'add' | 'change' | 'delete', listener: (change: Change<T, K>) => void): this;
  once(event: 'synced', listener: (info: SyncedInfo) => void): this;
  once(event: 'resync', listener: (info: ResyncInfo) => void): this;
  once(event: 'error', listener: (err: Error) => void): this;
  once(event: 'close', listener: () => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

export type WatcherOf<Kind extends WatchKind> = Watcher<WatchKinds[Kind]['object'], WatchKinds[Kind]['key']>;

/** The identity of each kind's objects. */
export declare const identities: { readonly [Kind in WatchKind]: (object: WatchKinds[Kind]['object']) => WatchKinds[Kind]['key'] };

export declare function watch<Kind extends WatchKind>(rt: RTNetlink, kind: Kind, filter?: WatchKinds[Kind]['filter'], options?: WatchOptions): WatcherOf<Kind>;
