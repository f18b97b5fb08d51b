/// <reference types="node" />
// The schema engine: require('talvorin/schema').

import type { Message } from '../protocol';

/** A family as data, in the shape of the kernel's YNL specs. */
export interface Spec {
  name: string;
  protocol?: string;
  definitions?: Array<Record<string, unknown> & { name: string; type: 'enum' | 'flags' | 'struct' | 'const' }>;
  'attribute-sets'?: Array<{ name: string; 'subset-of'?: string; attributes: Array<Record<string, unknown> & { name: string; type: string }> }>;
  'sub-messages'?: Array<{ name: string; formats: Array<{ value: string; 'attribute-set'?: string; 'fixed-header'?: string }> }>;
  operations?: { 'fixed-header'?: string; list: Array<Record<string, unknown> & { name: string }> };
  'mcast-groups'?: { list: Array<{ name: string; value?: number }> };
}

/** Where an offset into a request points: attribute types and keys, or a header field. */
export type Location = { path: number[]; names: Array<string | number> } | { header: string | number };

export declare class Family {
  constructor(spec: Spec);
  readonly name: string;
  /** Message types: their operation's name, fixed header and attribute set. */
  readonly messages: Map<number, { name: string }>;
  /** The plain object of a message of this family. */
  decode(message: Message): Record<string, unknown>;
  decodeAs(type: number, buffer: Buffer, start: number, end: number): Record<string, unknown>;
  /** A request's payload; throws a TypeError or RangeError naming the key path of bad input. */
  encode(type: number, object: object): { header?: Buffer; attributes: Buffer };
  /** What an offset into a request of this family points at. */
  locate(request: { buffer: Buffer; offset: number; length: number }, offset: number): Location | undefined;
}

export declare function compile(spec: Spec): Family;
/** A YNL name as a key: num-tx-queues is numTxQueues. */
export declare function camel(name: string): string;
