// The upload form's script. It lets files be dropped onto the form, lists
// the files chosen with the reason the server would refuse each (an
// extension not allowed, over the size per file or per request) and leaves
// those out unless the visitor insists, never sends a file input that holds
// no file, and posts the form with XMLHttpRequest so that progress can be
// shown and the upload cancelled. Without it the browser posts the same
// fields itself.
(function () {
  'use strict';
  var form = document.getElementById('upload');
  var input = document.getElementById('files');
  var drop = document.getElementById('drop');
  var chosen = document.getElementById('chosen');
  var notice = document.getElementById('notice');
  var sendButton = document.getElementById('send');
  var cancelButton = document.getElementById('cancel');
  var progress = document.getElementById('progress');
  var bar = document.getElementById('bar');
  var statusLine = document.getElementById('status');
  var list = document.getElementById('list');
  var insistLine = document.getElementById('insist-line');
  var insist = document.getElementById('insist');
  var texts = JSON.parse(document.getElementById('texts').textContent);
  if (!form || !window.XMLHttpRequest || !window.Blob || !window.Map) return;
  var sendLabel = sendButton.textContent;

  // The limits the server applies, as the form states them.
  var maxSize = Number(form.getAttribute('data-max-size')) || 0;
  var maxRequest = Number(form.getAttribute('data-max-request')) || 0;
  var allowText = form.getAttribute('data-allow-exts') || '';
  var allowed = allowText.replace(/ /g, '') ? allowText.replace(/ /g, '').toLowerCase().split(',') : null;

  function say(key, values) {
    return texts[key].replace(/\{(\w+)\}/g, function (_, name) { return values[name]; });
  }
  function mb(bytes) { return (bytes / 1048576).toFixed(1); }
  function show(text) { notice.textContent = text; notice.hidden = !text; }

  function kb(bytes) { return (bytes / 1024).toFixed(bytes < 1024 ? 1 : 0); }
  function human(bytes) { return bytes < 1048576 ? kb(bytes) + ' KB' : mb(bytes) + ' MB'; }
  function mib(bytes) { return String(Math.round(bytes / 1048576 * 100) / 100); }

  // Why the server would refuse the file, or '' (the component's rules: the
  // extension after the last dot, letter case aside, must be listed; the
  // size may be MaxSize at most).
  function refusal(file) {
    var name = file.name.slice(file.name.lastIndexOf('\\') + 1);
    var dot = name.lastIndexOf('.');
    var ext = dot < 0 ? '' : name.slice(dot + 1).trim().toLowerCase();
    if (allowed && (!ext || allowed.indexOf(ext) < 0)) return say('reason_ext', {exts: allowText});
    if (maxRequest && file.size > maxRequest) return say('reason_request', {max: mib(maxRequest)});
    if (maxSize && file.size > maxSize) return say('reason_size', {max: kb(maxSize)});
    return '';
  }

  // The files that will be sent: all when the visitor insists, else those
  // the server would take.
  function toSend() {
    var out = [], i;
    for (i = 0; i < input.files.length; i++) {
      if (insist.checked || !refusal(input.files[i])) out.push(input.files[i]);
    }
    return out;
  }
  function total(files) {
    var size = 0, i;
    for (i = 0; i < files.length; i++) size += files[i].size;
    return size;
  }

  function describeChoice() {
    var n = input.files.length, i, file, why, li, refused = 0;
    chosen.textContent = n ? say('chosen', {n: n, size: mb(total(input.files))}) : '';
    list.textContent = '';
    for (i = 0; i < n; i++) {
      file = input.files[i];
      why = refusal(file);
      if (why) refused++;
      li = document.createElement('li');
      li.textContent = file.name + ' \u2014 ' + human(file.size) + (why ? ': ' + why : '');
      if (why) li.className = 'no';
      list.appendChild(li);
    }
    list.hidden = !n;
    insistLine.hidden = !refused;
    var sending = toSend(), size = total(sending);
    if (!n) {
      sendButton.textContent = sendLabel;
    } else if (sending.length < n) {
      sendButton.textContent = say('send_some', {n: sending.length, size: human(size), skipped: n - sending.length});
    } else {
      sendButton.textContent = say('send_n', {n: n, size: human(size)});
    }
    show(maxRequest && size > maxRequest && !insist.checked ? say('total_over', {size: mb(size), max: mib(maxRequest)}) : '');
  }
  insist.addEventListener('change', describeChoice);

  // Dropped files join the ones already chosen, in the same input, so the
  // form posts them as the browser would.
  if (window.DataTransfer) {
    ['dragenter', 'dragover'].forEach(function (type) {
      drop.addEventListener(type, function (e) { e.preventDefault(); drop.classList.add('over'); });
    });
    drop.addEventListener('dragleave', function () { drop.classList.remove('over'); });
    drop.addEventListener('drop', function (e) {
      e.preventDefault();
      drop.classList.remove('over');
      if (!e.dataTransfer || !e.dataTransfer.files.length) return;
      var all = new DataTransfer(), i;
      for (i = 0; i < input.files.length; i++) all.items.add(input.files[i]);
      for (i = 0; i < e.dataTransfer.files.length; i++) all.items.add(e.dataTransfer.files[i]);
      input.files = all.files;
      describeChoice();
    });
  }
  input.addEventListener('change', describeChoice);

  // Text in the page's charset, as the browser posts the form. For a page in
  // another charset than UTF-8 the table of its characters is read off the
  // browser's own decoder; a character the charset lacks becomes &#NNNN;.
  var utf8 = /^utf-?8$/i.test(document.characterSet);
  var table = null;
  function buildTable() {
    var decoder = new TextDecoder(document.characterSet);
    var map = new Map(), one = new Uint8Array(1), two = new Uint8Array(2), b, lead, trail, s;
    for (b = 0x80; b <= 0xFF; b++) {
      one[0] = b; s = decoder.decode(one);
      if (s.length === 1 && s !== '\uFFFD' && !map.has(s)) map.set(s, [b]);
    }
    for (lead = 0x81; lead <= 0xFE; lead++) {
      for (trail = 0x40; trail <= 0xFE; trail++) {
        two[0] = lead; two[1] = trail; s = decoder.decode(two);
        if (s.length === 1 && s !== '\uFFFD' && !map.has(s)) map.set(s, [lead, trail]);
      }
    }
    return map;
  }
  function encode(text) {
    if (utf8) return new TextEncoder().encode(text);
    if (!table) table = buildTable();
    var out = [], i, c, cp, bytes, ref, k;
    for (i = 0; i < text.length; i++) {
      c = text.charCodeAt(i);
      if (c < 0x80) { out.push(c); continue; }
      cp = text.codePointAt(i);
      if (cp > 0xFFFF) i++;
      bytes = table.get(String.fromCodePoint(cp));
      if (bytes) { out.push.apply(out, bytes); continue; }
      ref = '&#' + cp + ';';
      for (k = 0; k < ref.length; k++) out.push(ref.charCodeAt(k));
    }
    return new Uint8Array(out);
  }
  function headerText(text) {
    return encode(text.replace(/\r\n|\r|\n/g, '\r\n').replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22'));
  }

  // The body the browser would post, less the parts of file inputs that hold no file.
  function buildBody(boundary, sending) {
    var parts = [], i, j, el, file;
    function disposition(name) {
      parts.push('--' + boundary + '\r\nContent-Disposition: form-data; name="', headerText(name), '"');
    }
    for (i = 0; i < form.elements.length; i++) {
      el = form.elements[i];
      if (!el.name || el.disabled) continue;
      if (el.type === 'file') {
        for (j = 0; j < el.files.length; j++) {
          file = el.files[j];
          if (el === input && sending.indexOf(file) < 0) continue;
          disposition(el.name);
          parts.push('; filename="', headerText(file.name), '"\r\nContent-Type: ' +
                     (file.type || 'application/octet-stream') + '\r\n\r\n', file, '\r\n');
        }
      } else if (el.type !== 'submit' && el.type !== 'button') {
        disposition(el.name);
        parts.push('\r\n\r\n', encode(el.value.replace(/\r\n|\r|\n/g, '\r\n')), '\r\n');
      }
    }
    parts.push('--' + boundary + '--\r\n');
    return new Blob(parts);
  }

  var xhr = null;
  function settle(message) {
    xhr = null;
    sendButton.disabled = false;
    cancelButton.hidden = true;
    progress.hidden = true;
    show(message);
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    if (xhr) return;
    if (!input.files.length) return show(texts.choose_first);
    var sending = toSend();
    if (!sending.length) return show(texts.nothing_to_send);
    if (maxRequest && total(sending) > maxRequest && !insist.checked) {
      return show(say('total_over', {size: mb(total(sending)), max: mib(maxRequest)}));
    }
    var boundary = '----PallunFormBoundary' + Math.random().toString(36).slice(2) + Date.now().toString(36);
    var body = buildBody(boundary, sending);
    var started = Date.now();
    xhr = new XMLHttpRequest();
    show('');
    sendButton.disabled = true;
    cancelButton.hidden = false;
    bar.value = 0;
    statusLine.textContent = '';
    progress.hidden = false;
    xhr.open('POST', form.action);
    xhr.setRequestHeader('Content-Type', 'multipart/form-data; boundary=' + boundary);
    xhr.upload.onprogress = function (e) {
      if (!e.lengthComputable || !e.total) return;
      var seconds = (Date.now() - started) / 1000;
      var rate = seconds > 0 ? e.loaded / seconds : 0;
      var left = rate > 0 ? Math.ceil((e.total - e.loaded) / rate) : null;
      bar.value = Math.floor(100 * e.loaded / e.total);
      statusLine.textContent = say('progress', {
        percent: bar.value, sent: mb(e.loaded), total: mb(e.total), rate: mb(rate),
        left: left === null ? texts.unknown_time : say('seconds', {n: left})
      });
    };
    xhr.onload = function () {
      // The result page, HTML in the page's language, replaces the form.
      document.open(); document.write(xhr.responseText); document.close();
    };
    // The server refuses a body over its limit as soon as it sees the
    // length, and closes: the browser may report only a broken upload.
    xhr.onerror = function () {
      settle(maxRequest && body.size > maxRequest ? say('too_large_sent', {max: mib(maxRequest)}) : texts.failed);
    };
    xhr.onabort = function () { settle(texts.cancelled); };
    xhr.send(body);
  });
  cancelButton.addEventListener('click', function () { if (xhr) xhr.abort(); });
})();
