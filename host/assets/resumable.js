// The resumable upload page: each chosen file goes to /tus/ through the
// bundled client, in pieces of 8 MiB; the client remembers each upload in
// localStorage, so choosing the same file again after a cut resumes it.
/* global tus */
'use strict';
(function () {
  const input = document.getElementById('files');
  const send = document.getElementById('send');
  const pause = document.getElementById('pause');
  const rows = document.querySelector('#uploads tbody');
  let running = [];

  function row(file) {
    const tr = document.createElement('tr');
    for (let i = 0; i < 3; i++) tr.appendChild(document.createElement('td'));
    tr.cells[0].textContent = file.name;
    rows.appendChild(tr);
    return tr;
  }

  // The outcome as the form upload's JSON gives it: saved as NAME, or the component's message.
  function outcome(tr, result) {
    const field = result.fields && result.fields[0];
    if (result.saved && field && field.savedAs) {
      tr.cells[2].textContent = 'saved as ' + field.savedAs;
      tr.className = 'ok';
    } else {
      tr.cells[2].textContent = 'not saved: ' + (result.CurrError || (result.error && result.error.message) || '?');
      tr.className = 'no';
    }
  }

  function start(file) {
    const tr = row(file);
    const upload = new tus.Upload(file, {
      endpoint: '/tus/',
      chunkSize: 8 * 1024 * 1024,
      retryDelays: [0, 1000, 3000, 5000, 10000],
      removeFingerprintOnSuccess: true,
      metadata: { filename: file.name, filetype: file.type || 'application/octet-stream' },
      onProgress(sent, total) {
        tr.cells[1].textContent = (total ? Math.floor((sent / total) * 100) : 0) + '% (' + sent + ' / ' + total + ')';
      },
      onError(error) {
        const body = error.originalResponse && error.originalResponse.getBody();
        try {
          outcome(tr, JSON.parse(body));
        } catch (e) {
          tr.cells[2].textContent = 'failed: ' + error.message;
          tr.className = 'no';
        }
      },
      onSuccess() {
        fetch(upload.url, { headers: { Accept: 'application/json' } })
          .then((r) => r.json())
          .then((result) => outcome(tr, result))
          .catch((e) => { tr.cells[2].textContent = 'saved; no outcome: ' + e.message; });
      },
    });
    // An upload of this file begun before (and cut off) goes on where it stopped.
    upload.findPreviousUploads().then((previous) => {
      if (previous.length) {
        upload.resumeFromPreviousUpload(previous[0]);
        tr.dataset.resumed = 'yes';
      }
      upload.start();
    });
    return upload;
  }

  send.addEventListener('click', () => {
    running = Array.from(input.files, start);
    pause.disabled = running.length === 0;
    pause.textContent = 'Pause';
  });
  pause.addEventListener('click', () => {
    const paused = pause.textContent === 'Pause';
    for (const upload of running) {
      if (paused) upload.abort(); else upload.start();
    }
    pause.textContent = paused ? 'Resume' : 'Pause';
  });
}());
