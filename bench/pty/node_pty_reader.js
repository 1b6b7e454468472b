// The node-pty peer of the terminal benchmark: run `sh -c COMMAND` on a terminal, decode its output
// as UTF-8 text (node-pty's default) and count the bytes received until the exit event, as a
// Node-based bridge that ends a session on exit would. Prints "<bytes> <seconds>".
// Needs node-pty on NODE_PATH (npm install node-pty).
'use strict';
const pty = require('node-pty');

const command = process.argv[2];
const start = process.hrtime.bigint();
const child = pty.spawn('/bin/sh', ['-c', command], { name: 'xterm-256color', cols: 80, rows: 24, env: process.env });
let bytes = 0;
child.onData((data) => { bytes += Buffer.byteLength(data, 'utf8'); });
child.onExit(() => {
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`${bytes} ${seconds}`);
  process.exit(0);
});
