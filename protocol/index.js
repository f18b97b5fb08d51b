'use strict';
// The netlink protocol on top of NativeNetlink: messages, attributes,
// requests and dumps with their errors, notifications, generic netlink.
// One assignment per export, so that ES modules get them as named imports.

const attributes = require('./attributes');
const message = require('./message');
const errors = require('./errors');

exports.constants = require('./constants');
exports.Client = require('./client').Client;
exports.genl = require('./genl');
exports.Message = message.Message;
exports.MessageEncoder = message.MessageEncoder;
exports.parse = message.parse;
exports.encodeMessage = message.encodeMessage;
exports.Attribute = attributes.Attribute;
exports.AttributeDecoder = attributes.AttributeDecoder;
exports.AttributeEncoder = attributes.AttributeEncoder;
exports.encodeAttributes = attributes.encodeAttributes;
exports.align = attributes.align;
exports.MalformedError = attributes.MalformedError;
exports.NetlinkError = errors.NetlinkError;
exports.OverrunError = errors.OverrunError;
exports.AbortError = errors.AbortError;
exports.TimeoutError = errors.TimeoutError;
exports.ClosedError = errors.ClosedError;
exports.TruncatedError = errors.TruncatedError;
exports.DumpInterruptedError = errors.DumpInterruptedError;
exports.UnknownGroupError = errors.UnknownGroupError;
exports.decodeError = errors.decodeError;
exports.decodeDone = errors.decodeDone;
exports.decodeExtendedAck = errors.decodeExtendedAck;
exports.attributePath = errors.attributePath;
