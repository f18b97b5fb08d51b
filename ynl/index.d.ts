/// <reference types="node" />
// Families of the kernel's YNL specs: require('talvorin/ynl').

import type { Message, NetlinkError } from '../protocol';

/** Options of a family: where its spec is, and the protocol client's own. */
export interface OpenOptions {
  /** Directories searched by family name before /usr/share/ynl/specs. */
  specDirs?: string[];
  /** A namespace by name (/run/netns/NAME) or path. */
  netns?: string;
  /** Open the family from the kernel's policies even when a spec is at hand. */
  policy?: boolean;
  timeout?: number;
  receiveSize?: number;
  [option: string]: unknown;
}

export interface RequestOptions {
  signal?: AbortSignal;
  timeout?: number;
  /** Netlink flags added to a request (NLM_F_CREATE, NLM_F_EXCL, ...). */
  flags?: number;
  /** A dump interrupted by changes is asked for again: drop what the abandoned pass gave. */
  onRestart?: (restarts: number) => void;
}

/** A spec read, checked and numbered. */
export interface LoadedSpec {
  name: string;
  protocol: 'genetlink' | 'genetlink-c' | 'genetlink-legacy' | 'netlink-raw';
  protonum: number;
  version: number;
  file?: string;
  consts: Record<string, number>;
  operations: Array<{
    name: string; key: string; request?: number; reply?: number; attributeSet?: string; fixedHeader?: string;
    notify?: string; mcgrp?: string;
  }>;
  groups: Array<{ name: string; value?: number }>;
  /** Set when the family was opened from the kernel's policies. */
  fromPolicy?: true;
}

/** The objects of a dump. */
export interface Listing<T> extends AsyncIterable<T> {
  /** Every object of one complete pass (an interrupted dump is repeated). */
  toArray(): Promise<T[]>;
}

export interface Notification<T = Record<string, unknown>> {
  /** The YNL name of the notification (or reply) operation; a generic netlink command it does not name (or a family opened from its policies) by its number, with the attributes by number. */
  name: string;
  object: T;
  message: Message;
}

/** A family opened: each operation is also a camelCase method of its own. */
export interface YnlFamily<Ops = Record<string, any>> {
  readonly name: string;
  /** The generic netlink family id (undefined for netlink-raw). */
  readonly id: number | undefined;
  readonly spec: LoadedSpec;
  readonly consts: Record<string, number>;
  /** Every operation that has a dump, by its camelCase name. */
  readonly dump: Record<string, (request?: any, options?: RequestOptions) => Listing<any>>;
  /** An operation by name (or command number) as a request. */
  call(name: string | number, request?: object, options?: RequestOptions): Promise<Record<string, unknown> | undefined>;
  /** An operation by name (or command number) as a dump. */
  list(name: string | number, request?: object, options?: RequestOptions): Listing<Record<string, unknown>>;
  notifications(groups: string[], options?: { signal?: AbortSignal }): AsyncIterableIterator<Notification>;
  join(group: string): number;
  decode(message: Message): Record<string, unknown>;
  close(): void;
}

/** A spec refused: its file, line and key path. */
export declare class SpecError extends Error {
  readonly code: 'ERR_YNL_SPEC';
  readonly file: string;
  readonly line: number | undefined;
  readonly keyPath: Array<string | number>;
}

/** Opens a family by name, spec path, { text, file } or a loaded spec. */
export declare function open<F = YnlFamily & Record<string, any>>(
  spec: string | { text: string; file?: string } | LoadedSpec, options?: OpenOptions): Promise<F>;
/** Reads, checks and numbers a spec; throws a SpecError. */
export declare function load(spec: string | { text: string; file?: string }, options?: { specDirs?: string[] }): LoadedSpec;
/** The file of a family's spec. */
export declare function find(name: string, specDirs?: string[]): string;

export type { NetlinkError };
