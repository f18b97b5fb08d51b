/// <reference types="node" />
// rtnetlink by name: require('talvorin/rtnetlink').

import type { Client, ClientOptions, Message } from '../protocol';
import type { Family } from '../schema';
import type * as objects from './objects';
import type { WatchKind, WatchKinds, WatchOptions, WatcherOf } from './watch';

export type { Watcher, WatcherOf, WatchKind, WatchKinds, WatchOptions, Change, Changes, ChangesOptions, WatchStats, SyncedInfo, ResyncInfo } from './watch';
export { identities } from './watch';

export type { objects };

/** An interface by name or index, wherever the kernel takes an index. */
export type Dev = string | number;
/** A network namespace: a name under /run/netns, a path, or an open descriptor. */
export type Netns = string | number;

type Peer = objects.link.LinkAttrs & objects.link.Ifinfomsg & { netns?: Netns };

/** A link as the kernel reports it, and as add/set/delete take it. */
export type Link = objects.link.LinkAttrs & objects.link.Ifinfomsg;
export type LinkInput = Omit<Link, 'linkinfo' | 'master' | 'link' | 'index'> & {
  /** The link to act on, by name or index. */
  dev?: Dev;
  index?: Dev;
  /** Sets or clears IFF_UP (and only it). */
  up?: boolean;
  /** Moves the link to this namespace. */
  netns?: Netns;
  master?: Dev;
  link?: Dev;
  linkinfo?: Omit<NonNullable<Link['linkinfo']>, 'data'> & {
    data?: NonNullable<NonNullable<Link['linkinfo']>['data']> | { peer?: Peer };
  };
};

export type Address = objects.address.AddrAttrs & objects.address.Ifaddrmsg;
export type AddressInput = Omit<Address, 'index'> & {
  /** The interface, by name or index. */
  dev?: Dev;
  index?: Dev;
  /** '10.0.0.1/24' sets the prefix length too; IPv4 gets both local and address. */
  address?: string;
};

export type Route = objects.route.RouteAttrs & objects.route.Rtmsg;
export type RouteInput = Omit<Route, 'oif' | 'iif'> & {
  /** The output interface, by name or index. */
  dev?: Dev;
  oif?: Dev;
  iif?: Dev;
  /** '10.0.0.0/8' sets dstLen too; 'default' is the empty prefix. */
  dst?: string;
};

export type Neighbour = objects.neighbour.NeighbourAttrs & objects.neighbour.Ndmsg;
export type NeighbourInput = Omit<Neighbour, 'ifindex' | 'master'> & { dev?: Dev; ifindex?: Dev; master?: Dev };

export type Rule = objects.rule.FibRuleAttrs & objects.rule.FibRuleHdr;
export type RuleInput = Rule;

export type Nexthop = objects.nexthop.NexthopAttrs & objects.nexthop.Nhmsg;
export type NexthopInput = Omit<Nexthop, 'oif' | 'master'> & { dev?: Dev; oif?: Dev; master?: Dev };

/** The objects of a dump, one by one; toArray() gives one complete pass. */
export interface Listing<T> extends AsyncIterable<T> {
  toArray(): Promise<T[]>;
}

/** One kind of object. Refusals reject with a NetlinkError; bad input with a TypeError or RangeError naming its key path. */
export interface Collection<T, Input = T> {
  /**
   * The objects whose fields equal every key of `filter`. `onRestart(n)`: the dump was
   * interrupted by changes and starts over; drop what the iteration has so far.
   */
  list(filter?: Input, options?: { onRestart?: (restarts: number) => void }): Listing<T>;
  /** One object, or undefined when there is none such. */
  get(object: Input): Promise<T | undefined>;
  /** Creates; fails with EEXIST if it is there. */
  add(object: Input): Promise<void>;
  /** Creates or replaces. */
  replace(object: Input): Promise<void>;
  /** Changes one that is there. */
  set(object: Input): Promise<void>;
  delete(object: Input): Promise<void>;
}

export interface Notification {
  kind: 'link' | 'address' | 'route' | 'neighbour' | 'rule' | 'nexthop' | 'nsid';
  /** The message's name: 'newlink', 'delroute', ... */
  type: string;
  object: Record<string, unknown>;
  message: Message;
}

export interface RTNetlinkOptions extends Omit<ClientOptions, 'netns'> {
  netns?: Netns;
}

export declare class RTNetlink {
  constructor(options?: RTNetlinkOptions);
  /** The protocol client underneath. */
  readonly client: Client;
  readonly links: Collection<Link, LinkInput>;
  readonly addresses: Collection<Address, AddressInput>;
  readonly routes: Collection<Route, RouteInput>;
  readonly neighbours: Collection<Neighbour, NeighbourInput>;
  readonly rules: Collection<Rule, RuleInput>;
  readonly nexthops: Collection<Nexthop, NexthopInput>;
  /** The index of an interface by name. */
  index(dev: Dev): Promise<number>;
  /** Joins the groups named ('link', 'ipv4-route', ...) and yields their notifications. */
  notifications(groups: string[], options?: { signal?: AbortSignal; maxBacklog?: number }): AsyncIterableIterator<Notification>;
  /** A live cache of one kind of object, on a socket of its own (watch.d.ts). */
  watch<Kind extends WatchKind>(kind: Kind, filter?: WatchKinds[Kind]['filter'], options?: WatchOptions): WatcherOf<Kind>;
  close(): void;
}

export declare function open(options?: RTNetlinkOptions): RTNetlink;

/** RTM_* message types and RTNLGRP_* groups by name. */
export declare const constants: Readonly<Record<string, number>>;

/** The tables compiled, for decoding and encoding without the collections. */
export declare const codec: {
  readonly link: Family;
  readonly address: Family;
  readonly route: Family;
  readonly neighbour: Family;
  readonly rule: Family;
  readonly nexthop: Family;
  readonly nsid: Family;
  readonly constants: Readonly<Record<string, number>>;
  /** What a message type is. */
  messageType(type: number): { kind: string; name: string; family: Family } | undefined;
  /** The plain object of any rtnetlink message. */
  decode(message: Message): Record<string, unknown>;
  /** A request's payload, as the protocol client takes it. */
  encode(type: number, object: object): { header?: Buffer; attributes: Buffer };
};
