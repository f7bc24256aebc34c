#include "host/tus_finish.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "component/names.h"
#include "component/upload.h"
#include "host/page_context.h"
#include "host/store_s3.h"
#include "platform/windows_names.h"

namespace pallun::host::tus {

namespace {

constexpr char kBoundary[] = "pallunResumableUpload7f3c";

// A form of one file part, named `name` in the code page's bytes, of one
// byte (the component takes an empty part for a file input left empty).
Bytes OneFileForm(const upload& object, const std::string& name, const std::string& type) {
  std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     object.TextToBytes(posix::FromUtf8(name)) + "\"\r\n";
  if (!type.empty()) body += "Content-Type: " + type + "\r\n";
  body += std::string("\r\n-\r\n--") + kBoundary + "--\r\n";
  return Bytes::Copy(std::string_view(body));
}

std::string Collect(serve::StreamedPage& page) {
  std::string out, piece;
  while (page.body->Next(piece)) out += piece;
  out += piece;
  return out;
}

// With --store, the finished upload's page stores the upload's data where
// the component's one-byte file would go: the object store under the page's
// rules (the key, --on-exists, savedAs), but the bytes from `data`, or from
// the store's own object `object` (a server-side copy).
class DataInstead final : public store::ObjectStore {
 public:
  DataInstead(store::ObjectStore& inner, std::string data, std::string object, std::uint64_t size)
      : inner_(inner), data_(std::move(data)), object_(std::move(object)), size_(size) {}
  std::string KeyOf(const std::string& name_utf8) const override { return inner_.KeyOf(name_utf8); }
  store::PutOutcome Exists(const std::string& key, bool& exists, std::string& error) override {
    return inner_.Exists(key, exists, error);
  }
  store::PutOutcome PutFile(const std::string& key, const std::string& /*path*/, bool create_only,
                            std::string& error) override {
    if (!object_.empty()) return inner_.CopyObject(object_, size_, key, create_only, error);
    return inner_.PutFile(key, data_, create_only, error);
  }
  store::PutOutcome CopyObject(const std::string& source, std::uint64_t size, const std::string& key, bool create_only,
                               std::string& error) override {
    return inner_.CopyObject(source, size, key, create_only, error);
  }

 private:
  store::ObjectStore& inner_;
  std::string data_;
  std::string object_;
  std::uint64_t size_;
};

// What Content-Disposition cannot carry: a quote, line breaks, NUL.
bool Quotable(const std::string& text) { return text.find_first_of(std::string("\"\r\n\0", 4)) == std::string::npos; }

}  // namespace

std::optional<NameRefusal> CheckName(posix::PosixPlatform& platform, const serve::PageSettings& settings,
                                     const std::string& name, const std::string& type) {
  if (!Quotable(name) || !Quotable(type)) return NameRefusal{400, "bad_request", "the file name cannot be used"};
  upload object(platform);
  auto context = std::make_shared<PageContext>(std::make_shared<BodyRequest>(OneFileForm(object, name, type)),
                                               std::make_shared<FixedSession>(posix::FromUtf8(RandomSessionId())));
  std::optional<NameRefusal> refusal;
  try {
    object.OnStartPage(context);
    object.AllowExts(settings.allow_exts);
    object.MaxSize(settings.max_size);
    object.TempPath(settings.temp_path);
    object.UpTo(settings.up_to);
    object.GetInfo();
    const std::vector<ErrorEntry>& entries = object.ErrorEntries();
    const std::string not_a_file_text = posix::ToUtf8(names::MessageText(error_code::kNotAFile));
    const std::string exists_text = posix::ToUtf8(names::MessageText(error_code::kFileExists));
    if (!entries.empty()) {
      // The form upload's code for the entry's, a caught failure's (a disk
      // full one too) being "failure".
      refusal =
          NameRefusal{422, std::string(serve::AnswerCode(entries.front().code)), posix::ToUtf8(entries.front().text)};
    } else if (object.Table().rows() < 2 || !object.Table().At(0).is_file) {
      refusal = NameRefusal{422, "not_a_file", not_a_file_text};
    } else {
      const Text base = names::LastPart(Text(object.Table().At(0).file_name));
      if (!names::UsableName(base)) {
        refusal = NameRefusal{422, "not_a_file", not_a_file_text};
      } else if (IsRefusedName(base)) {
        // A name Windows refuses (a device name, a reserved character) fails
        // as saving it would.
        refusal = NameRefusal{422, "failure", posix::ToUtf8(platform.Fail(hr::BadFileName).description())};
      } else if (settings.on_exists == serve::OnExists::Refuse && !settings.store &&
                 platform.CreateFileSystem()->FileExists(names::FolderPrefix(settings.up_to) + base)) {
        refusal = NameRefusal{422, "exists", exists_text};
      } else if (settings.on_exists == serve::OnExists::Refuse && settings.store) {
        // The key in the object store; a store that cannot tell now leaves
        // the check to the upload's end.
        bool exists = false;
        std::string error;
        const std::string key = settings.store->KeyOf(posix::ToUtf8(base));
        if (settings.store->Exists(key, exists, error) == store::PutOutcome::Stored && exists) {
          refusal = NameRefusal{422, "exists", exists_text};
        }
      }
    }
    object.OnEndPage();
  } catch (const Failure& failure) {
    refusal = NameRefusal{422, "failure", posix::ToUtf8(failure.description())};
  }
  return refusal;
}

Saved SaveFinished(posix::PosixPlatform& platform, const serve::PageSettings& settings, const std::string& name,
                   const std::string& type, const std::filesystem::path& data, std::uint64_t size,
                   const std::string& object) {
  Saved saved;
  if (!Quotable(name) || !Quotable(type)) throw std::runtime_error("the file name cannot be used");
  upload probe(platform);
  auto request = std::make_shared<BodyRequest>(OneFileForm(probe, name, type));
  serve::PageSettings page_settings = settings;
  if (settings.store) page_settings.store = std::make_shared<DataInstead>(*settings.store, data.string(), object, size);
  serve::StreamedPage page = serve::UploadPage(platform, page_settings, "UTF-8", serve::PageLanguage::English, request,
                                               RandomSessionId(), true);
  saved.status = page.status;
  if (page.refusal) {
    // The object store could not take the data: the answer a form upload gets.
    for (const std::string& line : page.log_lines) std::fprintf(stderr, "%s\n", line.c_str());
    const std::string text = serve::RefusalTexts(serve::PageLanguage::English, page.refusal->status,
                                                 page.refusal->text_key, page.refusal->values)
                                 .second;
    nlohmann::json error = {{"status", page.refusal->status}, {"code", page.refusal->code}, {"message", text}};
    saved.json = nlohmann::json{{"error", error}}.dump();
    return saved;
  }
  auto json = nlohmann::json::parse(Collect(page));
  auto& fields = json.at("fields");
  if (!fields.empty() && settings.store) {
    // The data went to the store itself; savedAs is its key.
    fields.at(0)["size"] = size;
  } else if (!fields.empty()) {
    auto& field = fields.at(0);
    field["size"] = size;
    if (field.value("saved", false) && field.contains("savedAs")) {
      // The empty file the component saved is replaced by the data, in one rename.
      const Text relative = posix::FromUtf8(field.at("savedAs").get<std::string>());
      const std::filesystem::path target =
          posix::ResolvePath(platform.settings(), names::FolderPrefix(settings.up_to) + relative, platform);
      std::error_code ec;
      // The saved file keeps the mode the platform gave the component's file.
      const auto mode = std::filesystem::status(target, ec).permissions();
      if (!ec) std::filesystem::permissions(data, mode, ec);
      std::filesystem::rename(data, target, ec);
      if (ec) {
        // Another file system: copied, then the data removed.
        std::filesystem::copy_file(data, target, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
          // No one-byte stand-in is left behind under the upload's name.
          std::error_code ignored;
          std::filesystem::remove(target, ignored);
          throw std::runtime_error("cannot move the finished upload into the upload folder: " + ec.message());
        }
        std::filesystem::remove(data, ec);
      }
    }
  }
  saved.json = json.dump();
  return saved;
}

}  // namespace pallun::host::tus
