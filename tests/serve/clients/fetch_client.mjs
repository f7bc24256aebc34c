// Node's own fetch and FormData against `pallun serve`: a form with a file,
// a form with text only, and an empty multipart body. Prints the answers as
// one JSON object: {"file": [status, body], "text": [...], "empty": [...]}.
//   node fetch_client.mjs URL
const url = process.argv[2];
const headers = { Accept: 'application/json', 'Accept-Language': 'en' };
async function post(body, extra = {}) {
  const r = await fetch(url + 'upload', { method: 'POST', body, headers: { ...headers, ...extra } });
  return [r.status, await r.json()];
}
const withFile = new FormData();
withFile.append('title', 'node');
withFile.append('files', new Blob([new Uint8Array([0, 1, 2, 255, 13, 10])]), 'node-fetch.txt');
const textOnly = new FormData();
textOnly.append('title', 'only text');
console.log(JSON.stringify({
  file: await post(withFile),
  text: await post(textOnly),
  empty: await post('', { 'Content-Type': 'multipart/form-data; boundary=x' }),
}));
