// The run of one upload object for the upload page: the road a page takes
// (OnStartPage, the settings, GetInfo, SaveAll, OnEndPage), the host's checks
// of the written files between GetInfo and saving, and the result model it
// leaves (page_result.h).
#include <sys/xattr.h>

#include <map>

#include "host/page_context.h"
#include "host/page_result.h"
#include "host/serve_checks.h"
#include "host/serve_files.h"

namespace pallun::host::serve {

namespace {

using posix::FromUtf8;
using posix::ToUtf8;

// The temporary files the object still holds once its page has ended: its
// clean-up could not remove them.
void AddFilesLeft(const upload& object, std::vector<std::string>& lines) {
  if (object.TempFiles().empty()) return;
  std::string line = "pallun serve: " + std::to_string(object.TempFiles().size()) +
                     " temporary file(s) could not be removed at the page's end:";
  std::size_t shown = 0;
  for (const Text& path : object.TempFiles()) {
    if (++shown > 20) {
      line += " ...";
      break;
    }
    line += " " + ToUtf8(path);
  }
  lines.push_back(std::move(line));
}

// --check-content: the media type of each file written, by its first bytes;
// the first file whose type its extension does not accept refuses the request.
std::optional<PageRefusal> CheckContents(upload& object, const CheckingPlatform& checking,
                                         std::map<Text, std::string>& media_types) {
  const FieldTable& table = object.Table();
  for (std::size_t i = 0; i + 1 < table.rows(); ++i) {
    const Field field = table.At(i);
    if (!field.is_file || field.temp_path.empty()) continue;
    const Text temp(field.temp_path);
    const WrittenFile* written = checking.Written(temp);
    if (!written) continue;
    const ContentVerdict verdict = CheckContent(written->head, ToUtf8(field.extension), written->size);
    media_types[temp] = verdict.media_type;
    if (verdict.matches) continue;
    const std::string name = ToUtf8(LastPart(Text(field.file_name)));
    return PageRefusal{422,
                       "content_mismatch",
                       "content_mismatch",
                       {{"name", name}, {"type", verdict.media_type}, {"ext", ToUtf8(field.extension)}}};
  }
  return std::nullopt;
}

// --clamd: the daemon's verdict on each file written. An infected file
// refuses the request (422 infected, the signature's name in the message); a
// scan that failed refuses it too (503 scanner_unavailable), unless the scan
// is optional: then the file is saved and the log says it went unscanned.
std::optional<PageRefusal> CheckScans(upload& object, const CheckingPlatform& checking, const ClamdSettings& clamd,
                                      std::vector<std::string>& log_lines) {
  const FieldTable& table = object.Table();
  std::optional<PageRefusal> unavailable;
  for (std::size_t i = 0; i + 1 < table.rows(); ++i) {
    const Field field = table.At(i);
    if (!field.is_file || field.temp_path.empty()) continue;
    const WrittenFile* written = checking.Written(Text(field.temp_path));
    if (!written || !written->scan) continue;
    const std::string name = ToUtf8(LastPart(Text(field.file_name)));
    const ScanResult& scan = *written->scan;
    if (scan.kind == ScanResult::Kind::kInfected) {
      log_lines.push_back("pallun serve: " + name + " is infected (" + scan.detail + "); the request is refused");
      return PageRefusal{422, "infected", "infected", {{"name", name}, {"signature", scan.detail}}};
    }
    if (scan.kind == ScanResult::Kind::kFailed) {
      log_lines.push_back("pallun serve: the virus scan of " + name + " failed: " + scan.detail +
                          (clamd.optional ? " (saved unscanned: --clamd-optional)" : ""));
      if (!clamd.optional && !unavailable) {
        unavailable = PageRefusal{503, "scanner_unavailable", "scanner_unavailable", {}};
      }
    }
  }
  return unavailable;
}

// A file part's Content-MD5 against the bytes stored for it: its temporary
// file's as they were written, or no bytes for a part that came empty. A
// part whose data was not stored (an extension or size refused, a write that
// failed) keeps the message it has and is not checked. A malformed
// Content-MD5 (not the base64 of 16 bytes) fails the check as a wrong one
// does: the client's digest cannot vouch for the part. The i-th file part
// told is the i-th file row: only a failed part, the last, has no row.
bool PartDigestsMatch(upload& object, const CheckingPlatform& checking) {
  if (!checking.AnyPartDigest()) return true;
  const std::vector<PartMd5>& parts = checking.PartDigests();
  const FieldTable& table = object.Table();
  std::size_t next = 0;
  for (std::size_t i = 0; i + 1 < table.rows() && next < parts.size(); ++i) {
    const Field field = table.At(i);
    if (!field.is_file) continue;
    const PartMd5& part = parts[next++];
    if (part.bad) return false;
    if (!part.expected) continue;
    if (!field.temp_path.empty()) {
      const WrittenFile* written = checking.Written(Text(field.temp_path));
      if (!written || !written->md5 || *written->md5 != *part.expected) return false;
    } else if (field.size == 0 && *part.expected != EmptyMd5()) {
      return false;
    }
  }
  return true;
}

// Each saved file's SHA-256, as its bytes were written, into its row, the
// log and the saved file's attribute (which the files API lists).
void RecordChecksums(const posix::PosixPlatform& platform, const PageSettings& settings,
                     const CheckingPlatform& checking, Result& result, std::vector<std::string>& log_lines) {
  const Text folder = FolderPrefix(settings.up_to);
  for (Row& row : result.rows) {
    if (!row.is_file || !row.saved_as || row.temp.empty()) continue;
    const WrittenFile* written = checking.Written(row.temp);
    if (!written || written->sha256.empty()) continue;
    row.sha256 = written->sha256;
    try {
      const std::string path = posix::ResolvePath(platform.settings(), folder + *row.saved_as, platform).string();
      // The file was just put there by this page; a link is never followed.
      (void)::lsetxattr(path.c_str(), kSha256Attribute, row.sha256.data(), row.sha256.size(), 0);
    } catch (const Failure&) {
      // The name resolved when it was saved; without the attribute the listing shows no checksum.
    }
    log_lines.push_back("pallun serve: saved " + ToUtf8(*row.saved_as) + " (" + std::to_string(written->size) +
                        " bytes) sha256=" + row.sha256);
  }
}

// The field table row by row, from the object's read-only view: each row as
// GetInfo stored it, the temporary file written for it and where SaveAll
// copied it. FieldName is called by index as a page would, so that a count
// beyond the table (a GetInfo that failed once it had counted the parts)
// shows as that member's failure.
void ReadRows(upload& object, const PageSettings& settings, Result& result) {
  const FieldTable& table = object.Table();
  std::vector<const Text*> copied(table.rows(), nullptr);
  for (const FieldTable::Copy& copy : table.Copies()) {
    if (copy.row < copied.size()) copied[copy.row] = &copy.destination;
  }
  const Text folder = FolderPrefix(settings.up_to);
  for (std::int32_t i = 0; i < result.fields; ++i) {
    if (!Attempt(result, "FieldName", [&] { object.FieldName(Value(i)); })) break;
    const auto index = static_cast<std::size_t>(i);
    if (index + 1 >= table.rows()) break;  // the spare row ends the table
    const Field field = table.At(index);
    Row row;
    row.name = Text(field.name);
    row.is_file = field.is_file;
    if (field.is_file) {
      row.file_name = Text(field.file_name);
      row.file_ext = Text(field.extension);
    }
    row.size = field.size;
    row.temp = Text(field.temp_path);
    if (const std::int64_t first = table.FindFirst(field.name); first >= 0 && first < i) {
      row.same_name_as = static_cast<std::int32_t>(first);
    }
    if (const Text* copy = copied[index]) {
      row.saved_as = copy->substr(0, folder.size()) == folder ? copy->substr(folder.size()) : *copy;
    }
    result.rows.push_back(std::move(row));
  }
}

// One upload object on one request, from OnStartPage to OnEndPage.
class Run {
 public:
  Run(posix::PosixPlatform& platform, const PageSettings& settings, std::shared_ptr<RequestObject> request,
      const UploadChecks& checks)
      : platform_(platform),
        settings_(settings),
        checks_(checks),
        // The files are hashed (and their first bytes kept for the content
        // check) as the component writes them; without those checks only
        // the files of parts that carry a Content-MD5 are hashed (MD5 alone).
        checking_(platform, settings.checksums || settings.check_content || settings.clamd, settings.check_content,
                  settings.clamd ? &*settings.clamd : nullptr),
        request_(std::move(request)) {
    // The body is hashed as the page reads it when the client sent its digest.
    if (checks.body_sha256) {
      hashing_ = std::make_shared<HashingRequest>(std::move(request_));
      request_ = hashing_;
    }
    // Each file part's header block goes to the platform, for its Content-MD5.
    request_ = std::make_shared<PartHeaderRequest>(std::move(request_), checking_);
  }

  void Go(UploadRun& run) {
    upload object(checking_);
    auto context =
        std::make_shared<PageContext>(std::move(request_), std::make_shared<FixedSession>(run.result.session_id));
    if (!Attempt(run.result, "OnStartPage", [&] { object.OnStartPage(context); })) {
      run.result.status = 500;
      return;
    }
    // The page ends right after SaveAll: its files are moved into place
    // rather than copied, so an upload is not written a second time.
    object.MoveOnSaveAll(true);
    object.MaxFieldSize(settings_.max_field_size);
    object.MaxHeldFiles(settings_.max_held_files);
    object.AllowExts(settings_.allow_exts);
    object.MaxSize(settings_.max_size);
    object.TempPath(settings_.temp_path);
    object.UpTo(settings_.up_to);
    object.GetInfo();
    if (auto refusal = Verdict(object, run)) return EndRefused(object, run, std::move(*refusal));
    Save(object, run);
  }

 private:
  // The refusals of the request as a whole once GetInfo has read it.
  std::optional<PageRefusal> Verdict(upload& object, UploadRun& run) {
    if (object.FieldTooLarge()) {
      // The value would be held whole: the request is refused as it
      // arrives, and the files of the parts before are removed.
      return PageRefusal{
          413, "field_too_large", "field_too_large", {{"limit", std::to_string(settings_.max_field_size)}}};
    }
    // A body that differs from the client's digest, or a file whose bytes
    // are not what its extension says, refuses the request whole: nothing
    // of it is saved.
    if (hashing_ && hashing_->Finish() != *checks_.body_sha256)
      return PageRefusal{422, "checksum_mismatch", "checksum_mismatch", {}};
    if (!PartDigestsMatch(object, checking_)) return PageRefusal{422, "checksum_mismatch", "checksum_mismatch", {}};
    std::optional<PageRefusal> refusal;
    if (settings_.clamd) refusal = CheckScans(object, checking_, *settings_.clamd, run.log_lines);
    if (!refusal && settings_.check_content) refusal = CheckContents(object, checking_, media_types_);
    if (refusal) return refusal;
    from_getinfo_ = object.ErrorEntries().size();
    if (from_getinfo_ == 0 && object.Fields() == 0) {
      // The body held no part the component could find (a boundary other
      // than the header's, an empty body, no multipart at all): nothing
      // was read, and the client is told so rather than shown success.
      run.log_lines.clear();
      return PageRefusal{400, "no_parts", "no_parts", {}, true};
    }
    return std::nullopt;
  }

  // The page ends at once: nothing of the request is saved.
  void EndRefused(upload& object, UploadRun& run, PageRefusal refusal) {
    Attempt(run.result, "OnEndPage", [&] { object.OnEndPage(); });
    AddFilesLeft(object, run.log_lines);
    run.result.status = refusal.status;
    run.refusal = std::move(refusal);
  }

  void Save(upload& object, UploadRun& run) {
    Result& result = run.result;
    if (!settings_.store) object.SaveAll(settings_.on_exists == OnExists::Overwrite);
    result.fields = object.Fields();
    Attempt(result, "Files", [&] {
      const Text files = object.Files();
      result.files = static_cast<std::int32_t>(std::stol(ToUtf8(files)));
    });
    ReadRows(object, settings_, result);
    for (Row& row : result.rows) {
      if (!row.is_file) continue;
      if (const auto type = media_types_.find(row.temp); type != media_types_.end()) row.media_type = type->second;
    }
    // The object store is written where SaveAll would have saved: not
    // after a message from the settings or GetInfo. A store that cannot
    // take the files fails the request with 503.
    StoreOutcome stored;
    if (settings_.store && from_getinfo_ == 0) {
      stored = StoreFiles(platform_, object, settings_, result);
      if (stored.unavailable) {
        run.log_lines.clear();
        EndRefused(object, run, PageRefusal{503, "store_unavailable", "store_unavailable", {}});
        run.log_lines.push_back("pallun serve: the object store did not take the upload: " + stored.error);
        return;
      }
    }
    // Renaming follows SaveAll only where SaveAll was free to save: a
    // message from the settings or GetInfo stops all saving.
    if (!settings_.store && settings_.on_exists == OnExists::Rename && from_getinfo_ == 0) {
      auto fs = platform_.CreateFileSystem();
      SaveUnderFreeNames(object, *fs, settings_, result);
    }
    End(object, run, stored);
  }

  // OnEndPage, and the messages of the error log attributed to the rows.
  void End(upload& object, UploadRun& run, const StoreOutcome& stored) {
    Result& result = run.result;
    Attempt(result, "Errors", [&] { result.errors = object.Errors(); });
    result.curr_error = object.CurrError();
    const std::vector<ErrorEntry> log = object.ErrorEntries();
    Attempt(result, "OnEndPage", [&] { object.OnEndPage(); });
    AddFilesLeft(object, run.log_lines);
    // The text values stay where GetInfo put them; the files the table
    // read file data from close now.
    result.table = std::make_unique<FieldTable>(object.TakeTable());
    result.table->ReleaseStores();
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
      if (!result.rows[i].is_file) result.rows[i].value = result.table->TextOf(i);
    }
    AttributeMessages(log, from_getinfo_, result);
    AddExistsMessages(stored, result);
    if (settings_.checksums) RecordChecksums(platform_, settings_, checking_, result, run.log_lines);
  }

  posix::PosixPlatform& platform_;
  const PageSettings& settings_;
  const UploadChecks& checks_;
  CheckingPlatform checking_;
  std::shared_ptr<RequestObject> request_;
  std::shared_ptr<HashingRequest> hashing_;
  std::map<Text, std::string> media_types_;
  std::size_t from_getinfo_ = 0;
};

}  // namespace

UploadRun RunUpload(posix::PosixPlatform& platform, const PageSettings& settings,
                    std::shared_ptr<RequestObject> request, const std::string& session_id, const UploadChecks& checks) {
  UploadRun run;
  run.result.session_id = FromUtf8(session_id);
  Run(platform, settings, std::move(request), checks).Go(run);
  return run;
}

}  // namespace pallun::host::serve
