// One npm multipart parser over a body loaded into memory first; only the
// parse is timed (from handing it the body to its last event).
//   node node_peer.js busboy|fastify-busboy|formidable BODY [REPEAT] [BUDGET_S]
// Prints JSON: every run's seconds, the best, the median, and the parts and
// file bytes the parser reported (so a parser that stopped early shows).
// The modules come from NODE_PATH (the build folder's `npm ci`).
'use strict';
const fs = require('fs');

const [which, bodyPath, repeatArg, budgetArg] = process.argv.slice(2);
const repeat = Number(repeatArg || 5);
const budget = Number(budgetArg || 20);
const body = fs.readFileSync(bodyPath);
const boundary = body.subarray(2, body.indexOf('\r\n')).toString('latin1');
const headers = { 'content-type': 'multipart/form-data; boundary=' + boundary };
// No size or count limit may cut a workload short.
const limits = { fieldSize: Infinity, fields: Infinity, files: Infinity, parts: Infinity, fileSize: Infinity };

function busboyRun(resolve, reject) {
  const bb = require('busboy')({ headers, limits });
  const seen = { parts: 0, fileBytes: 0 };
  bb.on('file', (name, stream) => {
    seen.parts++;
    stream.on('data', (d) => { seen.fileBytes += d.length; });
  });
  bb.on('field', () => { seen.parts++; });
  bb.on('close', () => resolve(seen));
  bb.on('error', reject);
  bb.end(body);
}

function fastifyBusboyRun(resolve, reject) {
  const Busboy = require('@fastify/busboy');
  const bb = new Busboy({ headers, limits });
  const seen = { parts: 0, fileBytes: 0 };
  bb.on('file', (name, stream) => {
    seen.parts++;
    stream.on('data', (d) => { seen.fileBytes += d.length; });
  });
  bb.on('field', () => { seen.parts++; });
  bb.on('finish', () => resolve(seen));
  bb.on('error', reject);
  bb.end(body);
}

// formidable's own multipart parser, fed the way its form object feeds it,
// without the form object's file writes.
function formidableRun(resolve, reject) {
  const { MultipartParser } = require('formidable');
  const parser = new MultipartParser();
  parser.initWithBoundary(boundary);
  const seen = { parts: 0, fileBytes: 0 };
  let inFile = false;
  parser.on('data', ({ name, buffer, start, end }) => {
    if (name === 'partBegin') { seen.parts++; inFile = false; }
    else if (name === 'headerValue' && buffer.subarray(start, end).includes('filename=')) inFile = true;
    else if (name === 'partData' && inFile) seen.fileBytes += end - start;
  });
  parser.on('end', () => resolve(seen));
  parser.on('error', reject);
  parser.end(body);
}

const runOne = { busboy: busboyRun, 'fastify-busboy': fastifyBusboyRun, formidable: formidableRun }[which];
if (!runOne) {
  console.error('unknown peer ' + which);
  process.exit(2);
}

(async () => {
  const runs = [];
  let seen;
  const started = process.hrtime.bigint();
  for (let r = 0; r < repeat; r++) {
    const t0 = process.hrtime.bigint();
    seen = await new Promise(runOne);
    runs.push(Number(process.hrtime.bigint() - t0) / 1e9);
    if (Number(process.hrtime.bigint() - started) / 1e9 > budget) break;
  }
  const sorted = [...runs].sort((a, b) => a - b);
  const n = sorted.length;
  const median = n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  console.log(JSON.stringify({ peer: which, runs, best: sorted[0], median, parts: seen.parts, file_bytes: seen.fileBytes }));
})().catch((e) => { console.error(e); process.exit(1); });
