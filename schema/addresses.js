'use strict';
// Addresses as `ip` prints them and reads them: IPv4 dotted, IPv6 as
// RFC 5952 writes it, link-layer addresses lower-case with colons.

function ipv4(bytes, at = 0) {
  return `${bytes[at]}.${bytes[at + 1]}.${bytes[at + 2]}.${bytes[at + 3]}`;
}

function ipv6(bytes, at = 0) {
  const words = new Array(8);
  for (let i = 0; i < 8; i++) words[i] = (bytes[at + 2 * i] << 8) | bytes[at + 2 * i + 1];
  // The longest run of two or more zero words becomes "::" (the first, on a tie).
  let best = -1;
  let bestLength = 1;
  for (let i = 0; i < 8;) {
    if (words[i] !== 0) { i++; continue; }
    let j = i;
    while (j < 8 && words[j] === 0) j++;
    if (j - i > bestLength) { best = i; bestLength = j - i; }
    i = j;
  }
  // IPv4-mapped and IPv4-compatible addresses keep their dotted tail, as
  // inet_ntop (and so ip) writes them.
  if (best === 0 && bestLength === 5 && words[5] === 0xffff) return `::ffff:${ipv4(bytes, at + 12)}`;
  if (best === 0 && bestLength === 6) return `::${ipv4(bytes, at + 12)}`;
  const text = (from, to) => words.slice(from, to).map((w) => w.toString(16)).join(':');
  return best === -1 ? text(0, 8) : `${text(0, best)}::${text(best + bestLength, 8)}`;
}

function mac(bytes, at = 0, length = bytes.length - at) {
  let text = '';
  for (let i = 0; i < length; i++) {
    const b = bytes[at + i];
    text += (i ? ':' : '') + (b < 16 ? '0' : '') + b.toString(16);
  }
  return text;
}

// An IPv4 or IPv6 address by its length; other lengths as hex pairs.
function ip(bytes, at, length) {
  if (length === 4) return ipv4(bytes, at);
  if (length === 16) return ipv6(bytes, at);
  return mac(bytes, at, length);
}

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

function parseIpv4(text) {
  if (typeof text !== 'string') return undefined;
  const m = IPV4.exec(text);
  if (!m) return undefined;
  const bytes = Buffer.allocUnsafe(4);
  for (let i = 0; i < 4; i++) {
    const part = m[i + 1];
    // 010 is octal to inet_aton and decimal to others: refuse it.
    if (part.length > 1 && part[0] === '0') return undefined;
    const n = Number(part);
    if (n > 255) return undefined;
    bytes[i] = n;
  }
  return bytes;
}

function parseIpv6(text) {
  if (typeof text !== 'string' || !text.includes(':')) return undefined;
  let head = text;
  let tail4;
  const lastColon = text.lastIndexOf(':');
  if (text.indexOf('.', lastColon) !== -1) {
    tail4 = parseIpv4(text.slice(lastColon + 1));
    if (!tail4) return undefined;
    head = `${text.slice(0, lastColon + 1)}0:0`;
  }
  const halves = head.split('::');
  if (halves.length > 2) return undefined;
  const words = (part) => (part === '' ? [] : part.split(':'));
  const left = words(halves[0]);
  const right = halves.length === 2 ? words(halves[1]) : [];
  const missing = 8 - left.length - right.length;
  if (halves.length === 2 ? missing < 1 : missing !== 0) return undefined;
  const all = [...left, ...new Array(halves.length === 2 ? missing : 0).fill('0'), ...right];
  const bytes = Buffer.allocUnsafe(16);
  for (let i = 0; i < 8; i++) {
    if (!/^[0-9a-fA-F]{1,4}$/.test(all[i])) return undefined;
    bytes.writeUInt16BE(parseInt(all[i], 16), 2 * i);
  }
  if (tail4) tail4.copy(bytes, 12);
  return bytes;
}

// A link-layer address: hex pairs separated by colons (or none).
function parseMac(text) {
  if (typeof text !== 'string' || !/^[0-9a-fA-F]{2}(:?[0-9a-fA-F]{2})*$/.test(text)) return undefined;
  return Buffer.from(text.replace(/:/g, ''), 'hex');
}

function parseIp(text) {
  if (typeof text !== 'string') return undefined;
  return parseIpv4(text) ?? parseIpv6(text);
}

// The address family of an address in text: 2 (AF_INET), 10 (AF_INET6) or undefined.
function familyOf(text) {
  if (typeof text !== 'string') return undefined;
  if (parseIpv4(text)) return 2;
  if (parseIpv6(text)) return 10;
  return undefined;
}

module.exports = { ipv4, ipv6, mac, ip, parseIpv4, parseIpv6, parseMac, parseIp, familyOf };
