#include "host/serve_page.h"

#include <cstdio>
#include <map>
#include <unordered_map>

#include "component/upload.h"
#include "host/json_text.h"
#include "host/page_context.h"
#include "storage/paths.h"

namespace pallun::host::serve {

namespace {

using posix::FromUtf8;

// ------------------------------------------------------------------ text

Text U(std::string_view utf8) { return FromUtf8(utf8); }

Text Number(std::int64_t n) { return text::Decimal(n); }

void AppendReference(std::string& out, char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "&#%u;", static_cast<unsigned>(c));
  out += buffer;
}

// ------------------------------------------------- what the page did on disk

// The temporary files a page writes and the copies it makes, seen from the
// platform: the upload page reports what it saw for a later field of a
// repeated name.
struct DiskLog {
  std::vector<std::pair<Text, std::size_t>> written;  // temporary file, bytes
  std::vector<std::pair<Text, Text>> copied;          // source, destination
};

class ObservedFileSystem final : public FileSystem {
 public:
  ObservedFileSystem(std::shared_ptr<FileSystem> inner, DiskLog& log) : inner_(std::move(inner)), log_(log) {}
  bool FileExists(const Text& path) override { return inner_->FileExists(path); }
  void CopyFile(const Text& source, const Text& destination, bool overwrite) override {
    inner_->CopyFile(source, destination, overwrite);
    log_.copied.emplace_back(source, destination);
  }
  void DeleteFile(const Text& path, bool force) override { inner_->DeleteFile(path, force); }

 private:
  std::shared_ptr<FileSystem> inner_;
  DiskLog& log_;
};

class ObservedPlatform final : public Platform {
 public:
  ObservedPlatform(posix::PosixPlatform& inner, DiskLog& log) : inner_(inner), log_(log) {}
  const AnsiCodePage& CodePage() const override { return inner_.CodePage(); }
  Text Lowercase(TextView text) const override { return inner_.Lowercase(text); }
  Text FormatNumber2(double value) const override { return inner_.FormatNumber2(value); }
  Text ModulePath() const override { return inner_.ModulePath(); }
  std::int32_t CoerceToInt32(const Value& value) const override { return inner_.CoerceToInt32(value); }
  Text Describe(std::uint32_t code) const override { return inner_.Describe(code); }
  std::shared_ptr<FileSystem> CreateFileSystem() override {
    return std::make_shared<ObservedFileSystem>(inner_.CreateFileSystem(), log_);
  }
  void WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) override {
    inner_.WriteNewFile(path, data, replace);
    log_.written.emplace_back(path, data.size());
  }

 private:
  posix::PosixPlatform& inner_;
  DiskLog& log_;
};

// ------------------------------------------------------------ the result

struct Row {
  Text name;
  std::optional<std::int32_t> same_name_as;  // an earlier row of this name
  std::optional<bool> is_file;
  std::optional<Text> value;  // a text field's value
  std::optional<Text> file_name, file_ext;
  std::optional<std::int32_t> size;
  std::optional<Text> saved_to;
};

struct PageFailure {
  const char* member;
  std::uint32_t code;
  Text description;
};

struct Result {
  Text session_id;
  std::int32_t fields = 0;
  std::optional<Text> files;
  std::vector<Row> rows;
  bool save_all = false;
  Text errors;
  Text curr_error;
  std::vector<PageFailure> failures;
};

// The extension as the component cuts it: after the last ".", or the whole name.
Text ExtensionOf(const Text& name) {
  std::size_t dot = name.rfind(u'.');
  return dot == Text::npos ? name : name.substr(dot + 1);
}

template <class F>
bool Attempt(Result& result, const char* member, F&& call) {
  try {
    call();
    return true;
  } catch (const Failure& failure) {
    result.failures.push_back({member, failure.code(), failure.description()});
    return false;
  }
}

// The field table row by row, as the page reads it: FieldName by index, the
// rest by name. A name lookup answers from the first field of that name, so
// for a later field of the same name the host adds what it saw on disk: the
// temporary file written for it (named after its field, the session and, for
// a repeated name, "_2", "_3", ...) and the copy SaveAll made of it.
void ReadRows(upload& object, const Platform& platform, const PageSettings& settings, const DiskLog& disk,
              Result& result) {
  std::unordered_map<Text, std::int32_t> first_of;  // exact name -> row
  std::unordered_map<Text, std::int32_t> seen;      // lower-case name -> parts so far
  // What the page did to each temporary path; the latest entry of a path counts.
  std::unordered_map<TextView, std::size_t> written_bytes;
  for (const auto& [path, bytes] : disk.written) written_bytes[path] = bytes;
  std::unordered_map<TextView, const Text*> copied_to;
  for (const auto& [source, destination] : disk.copied) copied_to[source] = &destination;
  for (std::int32_t i = 0; i < result.fields; ++i) {
    Row row;
    if (!Attempt(result, "FieldName", [&] { row.name = object.FieldName(Value(i)); })) break;
    const std::int32_t occurrence = ++seen[platform.Lowercase(row.name)];
    Text temp;
    if (paths::HasTempPath(row.name)) temp = paths::TempFilePath(settings.temp_path, row.name, result.session_id, occurrence);
    std::optional<std::size_t> written;
    if (auto it = written_bytes.find(temp); !temp.empty() && it != written_bytes.end()) written = it->second;
    if (auto it = copied_to.find(temp); !temp.empty() && it != copied_to.end()) row.saved_to = *it->second;

    auto first = first_of.find(row.name);
    if (first == first_of.end()) {
      first_of.emplace(row.name, i);
      const Value value = object.Request(row.name);
      row.is_file = std::holds_alternative<Bytes>(value);
      if (const Text* text = std::get_if<Text>(&value)) row.value = *text;
      Attempt(result, "FileName", [&] { row.file_name = object.FileName(row.name); });
      row.file_ext = object.FileExt(row.name);
      row.size = object.FileSize(row.name);
    } else {
      row.same_name_as = first->second;
      if (written || row.saved_to) row.is_file = true;
      if (written) row.size = static_cast<std::int32_t>(*written);
      if (row.saved_to) {
        const std::size_t sep = row.saved_to->find_last_of(u"\\/");
        row.file_name = sep == Text::npos ? *row.saved_to : row.saved_to->substr(sep + 1);
        row.file_ext = ExtensionOf(*row.file_name);
      }
    }
    result.rows.push_back(std::move(row));
  }
}

std::string HResult(std::uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", code);
  return buffer;
}

// ------------------------------------------------------------- rendering

void Json(std::string& out, const Text& text) { AppendJsonString(out, text); }

template <class T, class F>
void JsonOptional(std::string& out, const std::optional<T>& value, F&& write) {
  if (value) {
    write(*value);
  } else {
    out += "null";
  }
}

std::string RenderJson(const Result& r) {
  std::string out = "{\"SessionID\":";
  Json(out, r.session_id);
  out += ",\"Fields\":" + std::to_string(r.fields);
  out += ",\"Files\":";
  JsonOptional(out, r.files, [&](const Text& t) { Json(out, t); });
  out += ",\"fields\":[";
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const Row& row = r.rows[i];
    if (i) out += ',';
    out += "{\"index\":" + std::to_string(i) + ",\"FieldName\":";
    Json(out, row.name);
    if (row.same_name_as) out += ",\"sameNameAs\":" + std::to_string(*row.same_name_as);
    out += ",\"isFile\":";
    JsonOptional(out, row.is_file, [&](bool b) { out += b ? "true" : "false"; });
    if (row.value) {
      out += ",\"value\":";
      Json(out, *row.value);
    }
    out += ",\"FileName\":";
    JsonOptional(out, row.file_name, [&](const Text& t) { Json(out, t); });
    out += ",\"FileExt\":";
    JsonOptional(out, row.file_ext, [&](const Text& t) { Json(out, t); });
    out += ",\"FileSize\":";
    JsonOptional(out, row.size, [&](std::int32_t n) { out += std::to_string(n); });
    out += ",\"saved\":";
    out += row.saved_to ? "true" : "false";
    if (row.saved_to) {
      out += ",\"savedTo\":";
      Json(out, *row.saved_to);
    }
    out += '}';
  }
  out += "],\"SaveAll\":";
  out += r.save_all ? "true" : "false";
  out += ",\"Errors\":";
  Json(out, r.errors);
  out += ",\"CurrError\":";
  Json(out, r.curr_error);
  out += ",\"failures\":[";
  for (std::size_t i = 0; i < r.failures.size(); ++i) {
    if (i) out += ',';
    out += "{\"member\":\"";
    out += r.failures[i].member;
    out += "\",\"hresult\":\"" + HResult(r.failures[i].code) + "\",\"description\":";
    Json(out, r.failures[i].description);
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Text, escaped: a NUL or a lone surrogate shows as U+FFFD.
Text Cell(const std::optional<Text>& text, const char16_t* unknown = u"—") {
  if (!text) return unknown;
  return EscapeHtml(*text);
}

const char16_t kStyle[] =
    u"<style>body{font-family:sans-serif;margin:2em;max-width:60em}"
    u"table{border-collapse:collapse}td,th{border:1px solid #999;padding:.3em .6em;text-align:left;"
    u"vertical-align:top}td.v{white-space:pre-wrap}.ok{color:#060}.no{color:#a00}"
    u"progress{width:24em}</style>";

Text Head(const std::string& charset, const Text& title) {
  return u"<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"" + U(charset) +
         u"\"><meta name=\"viewport\" content=\"width=device-width\"><title>" + EscapeHtml(title) + u"</title>" +
         kStyle + u"</head>\n<body>\n";
}

std::string RenderHtml(const posix::PosixPlatform& platform, const std::string& charset, const Result& r) {
  Text h = Head(charset, u"上传结果");
  h += u"<h1>上传结果</h1>\n<table id=\"fields\"><thead><tr><th>#</th><th>表单项</th><th>文本值或文件名</th>"
       u"<th>扩展名</th><th>大小（字节）</th><th>保存</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const Row& row = r.rows[i];
    h += u"<tr><td>" + Number(static_cast<std::int64_t>(i)) + u"</td><td>" + EscapeHtml(row.name) + u"</td>";
    if (row.is_file.value_or(true) == false) {
      h += u"<td class=\"v\">" + Cell(row.value) + u"</td><td></td><td>" +
           (row.size ? Number(*row.size) : Text(u"—")) + u"</td><td></td>";
    } else {
      h += u"<td>" + Cell(row.file_name) + u"</td><td>" + Cell(row.file_ext) + u"</td><td>" +
           (row.size ? Number(*row.size) : Text(u"—")) + u"</td>";
      if (row.is_file) {
        h += row.saved_to ? u"<td class=\"ok\">已保存</td>" : u"<td class=\"no\">未保存</td>";
      } else {
        h += u"<td></td>";
      }
    }
    h += u"</tr>\n";
    if (row.same_name_as && !row.is_file) {
      h += u"<tr><td></td><td colspan=\"5\">与第 " + Number(*row.same_name_as) +
           u" 项同名：按名称查询只返回第一项。</td></tr>\n";
    }
  }
  h += u"</tbody></table>\n";
  h += u"<p id=\"saveall\">SaveAll：" + Text(r.save_all ? u"全部保存" : u"未全部保存") + u"</p>\n";
  h += u"<p>CurrError：<span id=\"currerror\">" + EscapeHtml(r.curr_error) + u"</span></p>\n";
  h += u"<p>Errors：<span id=\"errors\">" + EscapeHtml(r.errors) + u"</span></p>\n";
  for (const PageFailure& f : r.failures) {
    h += u"<p class=\"no\">" + U(f.member) + u" 失败：" + U(HResult(f.code)) + u" " + EscapeHtml(f.description) +
         u"</p>\n";
  }
  h += u"<p><a href=\"/\">继续上传</a></p>\n</body></html>\n";
  return EncodeHtml(platform.CodePage(), h);
}

std::string HtmlType(const std::string& charset) { return "text/html; charset=" + charset; }

// The script of the form: on submit it builds the multipart body itself, in
// the page's charset as the browser would (XMLHttpRequest would send a
// FormData in UTF-8), and sends it with XMLHttpRequest so that upload
// progress events feed the bar. The result page then replaces the form.
// Without JavaScript the form posts normally. ASCII only: a script is not
// decoded for character references.
const char16_t kFormScript[] = uR"JS(<script>
(function () {
  var form = document.getElementById('upload');
  if (!window.XMLHttpRequest || !window.TextDecoder || !window.Blob || !window.Map) return;
  var table = null;
  // Character -> bytes of the page's charset, read off the browser's decoder.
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
  // A character the charset lacks becomes &#NNNN;, as browsers post it.
  function encode(text) {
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
  function headerName(text) {
    return encode(text.replace(/\r\n|\r|\n/g, '\r\n').replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22'));
  }
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    if (!table) table = buildTable();
    var boundary = '----PallunFormBoundary' + Math.random().toString(36).slice(2) + Date.now().toString(36);
    var parts = [], i, j, el, files;
    function disposition(name) {
      parts.push('--' + boundary + '\r\nContent-Disposition: form-data; name="', headerName(name), '"');
    }
    for (i = 0; i < form.elements.length; i++) {
      el = form.elements[i];
      if (!el.name || el.disabled) continue;
      if (el.type === 'file') {
        files = el.files.length ? Array.prototype.slice.call(el.files) : [null];
        for (j = 0; j < files.length; j++) {
          disposition(el.name);
          parts.push('; filename="', headerName(files[j] ? files[j].name : ''), '"\r\nContent-Type: ' +
                     ((files[j] && files[j].type) || 'application/octet-stream') + '\r\n\r\n');
          if (files[j]) parts.push(files[j]);
          parts.push('\r\n');
        }
      } else if (el.type !== 'submit' && el.type !== 'button') {
        disposition(el.name);
        parts.push('\r\n\r\n', encode(el.value.replace(/\r\n|\r|\n/g, '\r\n')), '\r\n');
      }
    }
    parts.push('--' + boundary + '--\r\n');
    var xhr = new XMLHttpRequest();
    var progress = document.getElementById('progress'), bar = document.getElementById('bar');
    var sent = document.getElementById('sent'), total = document.getElementById('total');
    document.getElementById('failed').hidden = true;
    form.querySelector('button').disabled = true;
    progress.hidden = false;
    xhr.open('POST', form.action);
    xhr.setRequestHeader('Content-Type', 'multipart/form-data; boundary=' + boundary);
    xhr.upload.onprogress = function (e) {
      if (!e.lengthComputable) return;
      bar.max = e.total; bar.value = e.loaded;
      sent.textContent = e.loaded; total.textContent = e.total;
    };
    xhr.onload = function () {
      document.open(); document.write(xhr.responseText); document.close();
    };
    xhr.onerror = function () {
      document.getElementById('failed').hidden = false;
      form.querySelector('button').disabled = false;
    };
    xhr.send(new Blob(parts));
  });
})();
</script>
)JS";

}  // namespace

std::optional<std::string> CharsetOf(int codepage) {
  switch (codepage) {
    case 936: return "GBK";
    case 932: return "Shift_JIS";
    case 949: return "EUC-KR";
    case 950: return "Big5";
    case 874: return "windows-874";
    case 866: return "IBM866";
    case 65001: return "UTF-8";
    default: break;
  }
  if (codepage >= 1250 && codepage <= 1258) return "windows-" + std::to_string(codepage);
  return std::nullopt;
}

Text EscapeHtml(TextView text) {
  Text out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&#39;"; break;
      case u'\0': out += u'\uFFFD'; break;
      default:
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
          out += c;
          out += text[++i];
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          out += u'\uFFFD';
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string EncodeHtml(const AnsiCodePage& codepage, TextView text) {
  // UTF-8 holds every character; a lone surrogate becomes U+FFFD.
  if (codepage.IsUtf8()) return EncodeUtf8(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      char32_t cp = 0xFFFD;
      if (c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      }
      AppendReference(out, cp);
      continue;
    }
    const std::uint16_t code = codepage.CodeOf(c);
    if (code == AnsiCodePage::kDefaultCode && c != u'?') {
      AppendReference(out, c);
    } else if (code > 0xFF) {
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else {
      out += static_cast<char>(code);
    }
  }
  return out;
}

PageOutput FormPage(const posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset) {
  Text h = Head(charset, u"PallunUP 文件上传");
  h += u"<h1>PallunUP 文件上传</h1>\n"
       u"<form id=\"upload\" method=\"post\" action=\"/upload\" enctype=\"multipart/form-data\">\n"
       u"<p><label>标题 <input type=\"text\" name=\"title\" size=\"40\"></label></p>\n"
       u"<p><label>文件 <input type=\"file\" name=\"file1\"></label></p>\n"
       u"<p><label>更多文件（可多选） <input type=\"file\" name=\"files\" multiple></label></p>\n"
       u"<p><button type=\"submit\">上传</button></p>\n"
       u"<p id=\"progress\" hidden><progress id=\"bar\" max=\"1\" value=\"0\"></progress> 已发送 "
       u"<span id=\"sent\">0</span> / <span id=\"total\">0</span> 字节</p>\n"
       u"<p id=\"failed\" class=\"no\" hidden>上传失败：连接已中断。</p>\n"
       u"</form>\n<p>允许的扩展名：";
  h += settings.allow_exts.empty() ? Text(u"全部") : EscapeHtml(settings.allow_exts);
  h += u"；每个文件最大 " + platform.FormatNumber2(settings.max_size / 1024.0) + u"KB；每次请求最大 " +
       platform.FormatNumber2(static_cast<double>(settings.max_request) / 1048576.0) + u" MiB。</p>\n";
  h += u"<p>两个文件框都要选择文件：组件把留空的文件框记为错误，此时不保存任何文件。</p>\n";
  h += kFormScript;
  h += u"</body></html>\n";
  return {HtmlType(charset), EncodeHtml(platform.CodePage(), h)};
}

PageOutput MessagePage(const posix::PosixPlatform& platform, const std::string& charset, int status,
                       const std::string& title_utf8, const std::string& text_utf8) {
  const Text title = Number(status) + u" " + U(title_utf8);
  Text h = Head(charset, title);
  h += u"<h1>" + EscapeHtml(title) + u"</h1>\n<p>" + EscapeHtml(U(text_utf8)) +
       u"</p>\n<p><a href=\"/\">返回上传页</a></p>\n</body></html>\n";
  return {HtmlType(charset), EncodeHtml(platform.CodePage(), h)};
}

PageOutput UploadPage(posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset,
                      Bytes body, const std::string& session_id, bool json) {
  DiskLog disk;
  ObservedPlatform observed(platform, disk);
  Result result;
  result.session_id = FromUtf8(session_id);
  {
    upload object(observed);
    auto context = std::make_shared<PageContext>(std::make_shared<BodyRequest>(std::move(body)),
                                                 std::make_shared<FixedSession>(result.session_id));
    if (Attempt(result, "OnStartPage", [&] { object.OnStartPage(context); })) {
      object.AllowExts(settings.allow_exts);
      object.MaxSize(settings.max_size);
      object.TempPath(settings.temp_path);
      object.UpTo(settings.up_to);
      object.GetInfo();
      result.save_all = object.SaveAll(settings.overwrite);
      result.fields = object.Fields();
      Attempt(result, "Files", [&] { result.files = object.Files(); });
      ReadRows(object, observed, settings, disk, result);
      Attempt(result, "Errors", [&] { result.errors = object.Errors(); });
      result.curr_error = object.CurrError();
      Attempt(result, "OnEndPage", [&] { object.OnEndPage(); });
    }
  }
  if (json) return {"application/json; charset=utf-8", RenderJson(result)};
  return {HtmlType(charset), RenderHtml(platform, charset, result)};
}

}  // namespace pallun::host::serve
