'use strict';
// Prints the routes of a namespace (or this one), then every change to
// them, until interrupted:
//   node examples/watch-routes.js [NETNS]
//   synced: 9 routes
//   add inet main 10.1.0.0/16 via 10.0.0.2 dev 3
//   change inet main 10.1.0.0/16 via 10.0.0.3 dev 3 (gateway)
//   delete inet main 10.1.0.0/16 via 10.0.0.3 dev 3
//   resync after overrun: 0 added, 1 changed, 2 deleted
// Overruns and interrupted dumps are the watcher's business: the changes
// it prints are the differences, whatever the kernel dropped.

const { open } = require('../rtnetlink');

const describe = (r) => `${r.family} ${r.table} ${r.dst ?? 'default'}/${r.dstLen}` +
  `${r.gateway ? ` via ${r.gateway}` : ''}${r.oif !== undefined ? ` dev ${r.oif}` : ''}`;

async function main() {
  const rt = open({ netns: process.argv[2] });
  const routes = rt.watch('routes');
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { routes.close(); rt.close(); });
  routes.on('synced', () => console.log(`synced: ${routes.objects.size} routes`));
  routes.on('resync', ({ reason, added, changed, deleted }) => {
    console.log(`resync after ${reason}: ${added} added, ${changed} changed, ${deleted} deleted`);
  });
  // From before the first sync: its routes come as adds.
  for await (const { type, object, changed } of routes) {
    console.log(`${type} ${describe(object)}${changed ? ` (${changed.join(', ')})` : ''}`);
  }
}

main().catch((err) => {
  console.error(`watch-routes: ${err.message}`);
  process.exitCode = 1;
});
