// Drives the resumable road of pallun serve with tus-js-client in Node.
//   node tus_client.mjs ENDPOINT SCENARIO FILE [NAME]
// Uploads FILE (as NAME) the way the scenario says and prints one JSON line:
// {"ok": true, "url": ..., ...} or {"ok": false, "error": ...}.
import fs from 'node:fs';
import { Readable } from 'node:stream';
import tusPkg from 'tus-js-client';

const { Upload } = tusPkg;
const [endpoint, scenario, file, name = 'upload.bin'] = process.argv.slice(2);
const size = fs.statSync(file).size;

function done(result) {
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(result.ok ? 0 : 1);
}

// One upload to its end; resolves with the upload's URL.
function run(options, input = fs.createReadStream(file)) {
  return new Promise((resolve, reject) => {
    const upload = new Upload(input, {
      endpoint,
      metadata: { filename: name, filetype: 'application/octet-stream' },
      retryDelays: null,
      ...options,
      onError: reject,
      onSuccess: () => resolve(upload.url),
    });
    upload.start();
  });
}

async function main() {
  switch (scenario) {
    case 'creation-with-upload': {
      const url = await run({ uploadSize: size, uploadDataDuringCreation: true, chunkSize: size + 1 });
      return done({ ok: true, url });
    }
    case 'chunks': {
      // Several PATCHes of 64 KiB each.
      const url = await run({ uploadSize: size, chunkSize: 65536 });
      return done({ ok: true, url });
    }
    case 'defer-length': {
      // A stream of unknown length (a plain Readable: this client reads a
      // file stream by its path and takes the chunk size for the last
      // chunk's length); the length comes with the last PATCH.
      const data = fs.readFileSync(file);
      const stream = Readable.from((function* pieces() {
        for (let at = 0; at < data.length; at += 65536) yield data.subarray(at, at + 65536);
      })());
      const url = await run({ uploadLengthDeferred: true, chunkSize: 300007 }, stream);
      return done({ ok: true, url });
    }
    case 'parallel': {
      // Three partial uploads at once, joined by a final one.
      const url = await run({ parallelUploads: 3 }, fs.readFileSync(file));
      return done({ ok: true, url });
    }
    case 'terminate': {
      // Half an upload, then terminated.
      const url = await new Promise((resolve, reject) => {
        const upload = new Upload(fs.createReadStream(file), {
          endpoint, uploadSize: size, chunkSize: Math.ceil(size / 2), retryDelays: null,
          metadata: { filename: name },
          onError: reject,
          onChunkComplete: () => { upload.abort().then(() => resolve(upload.url)); },
        });
        upload.start();
      });
      await Upload.terminate(url, { retryDelays: null });
      return done({ ok: true, url });
    }
    case 'cut-and-resume': {
      // One PATCH for the whole file, sent slowly and cut off (the request
      // aborted) once a third of it is sent; then a new client resumes from
      // the offset the host kept.
      let cutAt = 0;
      const data = fs.readFileSync(file);
      const slow = Readable.from((async function* pieces() {
        for (let at = 0; at < data.length; at += 65536) {
          yield data.subarray(at, at + 65536);
          await new Promise((r) => setTimeout(r, 5));
        }
      })());
      const url = await new Promise((resolve, reject) => {
        let aborted = false;
        const upload = new Upload(slow, {
          endpoint, uploadSize: size, chunkSize: size, retryDelays: null,
          metadata: { filename: name },
          onError: reject,
          onProgress: (sent) => {
            if (!aborted && sent >= size / 3) {
              aborted = true;
              cutAt = sent;
              upload.abort().then(() => setTimeout(() => resolve(upload.url), 300));
            }
          },
          onSuccess: () => reject(new Error('the upload was not cut')),
        });
        upload.start();
      });
      const head = await fetch(url, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } });
      const offsetAfterCut = Number(head.headers.get('upload-offset'));
      let resumedFrom = null;
      await run({
        uploadUrl: url, uploadSize: size,
        onProgress: (sent) => { if (resumedFrom === null) resumedFrom = sent; },
      });
      return done({ ok: true, url, cutAt, offsetAfterCut, resumedFrom });
    }
    default:
      return done({ ok: false, error: 'unknown scenario ' + scenario });
  }
}

main().catch((error) => done({ ok: false, error: String(error && error.message || error) }));
