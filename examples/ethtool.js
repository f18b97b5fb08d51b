'use strict';
// A device's settings as `ethtool` prints them, from ethtool's YNL spec:
//   node examples/ethtool.js [-l | -g | -k] DEV [--spec-dir DIR] [--netns NAME]
// -l channels, -g rings, -k features; without one, the link's settings.
// The YNL file is looked up by name in DIR and /usr/share/ynl/specs (a kernel
// tree's Documentation/netlink/specs will do).

const ynl = require('../ynl');

const PORTS = {
  tp: 'Twisted Pair', aui: 'AUI', bnc: 'BNC', mii: 'MII', fibre: 'FIBRE', da: 'Direct Attach Copper', none: 'None', other: 'Other',
};

const value = (v) => (v === undefined ? 'n/a' : String(v));
const onOff = (v) => (v ? 'on' : 'off');

function channels(dev, c) {
  return [
    `Channel parameters for ${dev}:`,
    'Pre-set maximums:',
    `RX:\t\t${value(c.rxMax)}`, `TX:\t\t${value(c.txMax)}`, `Other:\t\t${value(c.otherMax)}`, `Combined:\t${value(c.combinedMax)}`,
    'Current hardware settings:',
    `RX:\t\t${value(c.rxCount)}`, `TX:\t\t${value(c.txCount)}`, `Other:\t\t${value(c.otherCount)}`, `Combined:\t${value(c.combinedCount)}`,
  ];
}

function rings(dev, r) {
  return [
    `Ring parameters for ${dev}:`,
    'Pre-set maximums:',
    `RX:\t\t${value(r.rxMax)}`, `RX Mini:\t${value(r.rxMiniMax)}`, `RX Jumbo:\t${value(r.rxJumboMax)}`, `TX:\t\t${value(r.txMax)}`,
    'Current hardware settings:',
    `RX:\t\t${value(r.rx)}`, `RX Mini:\t${value(r.rxMini)}`, `RX Jumbo:\t${value(r.rxJumbo)}`, `TX:\t\t${value(r.tx)}`,
    `RX Buf Len:\t\t${value(r.rxBufLen)}`, `CQE Size:\t\t${value(r.cqeSize)}`, `TX Push:\t\t${onOff(r.txPush)}`,
  ];
}

// The bits of a bitset by index: a set without a mask lists the bits that
// are on; one with a mask lists every bit, with a value flag when on.
function bits(bitset) {
  const on = new Map();
  for (const bit of bitset?.bits?.bit ?? []) on.set(bit.index, bitset.nomask === true || bit.value === true);
  return on;
}

function features(dev, f) {
  const hw = bits(f.hw);
  const wanted = bits(f.wanted);
  const active = bits(f.active);
  const nochange = bits(f.nochange);
  const lines = [`Features for ${dev}:`];
  for (const bit of f.hw?.bits?.bit ?? []) {
    if (!bit.name) continue;
    const i = bit.index;
    let suffix = '';
    if (!hw.get(i) || nochange.get(i)) suffix = ' [fixed]';
    else if (Boolean(active.get(i)) !== Boolean(wanted.get(i))) suffix = ` [requested ${onOff(wanted.get(i))}]`;
    lines.push(`${bit.name}: ${onOff(active.get(i))}${suffix}`);
  }
  return lines;
}

function settings(dev, info, modes, state) {
  const speed = modes.speed === undefined || modes.speed === 0xffffffff ? 'Unknown!' : `${modes.speed}Mb/s`;
  const duplex = { half: 'Half', full: 'Full' }[modes.duplex] ?? `Unknown! (${modes.duplex})`;
  return [
    `Settings for ${dev}:`,
    `\tSpeed: ${speed}`,
    `\tDuplex: ${duplex}`,
    `\tAuto-negotiation: ${onOff(modes.autoneg)}`,
    `\tPort: ${PORTS[info.port] ?? `Unknown! (${info.port})`}`,
    `\tPHYAD: ${info.phyaddr}`,
    `\tTransceiver: ${info.transceiver === 0 ? 'internal' : 'external'}`,
    `\tLink detected: ${state.link ? 'yes' : 'no'}`,
  ];
}

async function main(argv) {
  const options = { specDirs: [] };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--spec-dir') options.specDirs.push(argv[++i]);
    else if (argv[i] === '--netns') options.netns = argv[++i];
    else rest.push(argv[i]);
  }
  const mode = rest[0]?.startsWith('-') ? rest.shift() : undefined;
  const dev = rest[0];
  if (!dev) throw new Error('usage: ethtool.js [-l | -g | -k] DEV [--spec-dir DIR] [--netns NAME]');
  const ethtool = await ynl.open('ethtool', options);
  const header = { devName: dev };
  try {
    // Without a spec the family opens from the kernel's policies, by number.
    if (ethtool.spec.fromPolicy) throw new Error('no spec of ethtool found: give --spec-dir (a kernel tree\'s Documentation/netlink/specs)');
    let lines;
    if (mode === '-l') lines = channels(dev, await ethtool.channelsGet({ header }));
    else if (mode === '-g') lines = rings(dev, await ethtool.ringsGet({ header }));
    else if (mode === '-k') lines = features(dev, await ethtool.featuresGet({ header }));
    else {
      const [info, modes, state] = await Promise.all([
        ethtool.linkinfoGet({ header }), ethtool.linkmodesGet({ header }), ethtool.linkstateGet({ header }),
      ]);
      lines = settings(dev, info, modes, state);
    }
    console.log(lines.join('\n'));
  } finally {
    ethtool.close();
  }
}

main(process.argv.slice(2)).catch((err) => {
  console.error(`ethtool: ${err.message}`);
  process.exitCode = 1;
});
