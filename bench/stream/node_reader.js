// The Node.js peer of the stream benchmark: spawn `sh -c 'cat FILE'`, decode stdout as UTF-8
// (the stream decoder keeps characters whole across chunks) and JSON.stringify one event per
// chunk, as a Node-based desktop bridge would. Prints MB/s of child output.
'use strict';
const { spawn } = require('child_process');
const { statSync } = require('fs');

const file = process.argv[2];
const size = statSync(file).size;
const quoted = "'" + file.replace(/'/g, "'\\''") + "'";
const start = process.hrtime.bigint();
const child = spawn('/bin/sh', ['-c', 'cat ' + quoted], { stdio: ['ignore', 'pipe', 'pipe'] });
let produced = 0;
for (const [stream, type] of [[child.stdout, 'stdout'], [child.stderr, 'stderr']]) {
  stream.setEncoding('utf8');
  stream.on('data', (data) => {
    produced += JSON.stringify({ type, data }).length;
  });
}
child.on('close', (code) => {
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (code !== 0 || produced === 0) process.exit(1);
  console.log((size / 1e6 / seconds).toFixed(1));
});
