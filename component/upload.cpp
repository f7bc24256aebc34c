// The upload object, its state and the page hooks.
#include "component/upload.h"

#include "component/guard.h"
#include "results/messages.h"

namespace pallun {

upload::upload(Platform& platform) : platform_(platform) {}

upload::~upload() = default;

void upload::OnStartPage(const std::shared_ptr<ScriptingContext>& context) {
  // Each step stores as it goes: a failing step leaves the earlier ones in place.
  context_ = context;
  if (!context_) throw Fail(hr::ObjectNotSet);
  request_ = context_->Request();
  session_ = context_->Session();
  server_ = context_->Server();
  file_system_ = platform_.CreateFileSystem();
  errors_.StartPage();
}

// Expected once per page. A second call while the table holds rows finds the
// Session already released, so the cleanup fails with "object not set" and
// that failure goes back to the caller.
void upload::OnEndPage() {
  CleanUpTempFiles();  // a failure here leaves every reference held
  context_.reset();
  request_.reset();
  session_.reset();
  file_system_.reset();
}

SessionObject& upload::Session() const {
  if (!session_) throw Fail(hr::ObjectNotSet);
  return *session_;
}

FileSystem& upload::FileSystemObject() const {
  if (!file_system_) throw Fail(hr::ObjectNotSet);
  return *file_system_;
}

std::size_t upload::CheckedRow(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(field_table_.rows())) throw Fail(hr::SubscriptOutOfRange);
  return static_cast<std::size_t>(index);
}

// Answers as a walk over the first part_count_ rows would: the first row of
// that name within them, else the index failure when the count runs past the
// table (after a GetInfo that failed once it had counted), else -1.
std::int64_t upload::FindField(TextView name) const {
  const std::int64_t first = field_table_.FindFirst(name);
  if (first >= 0 && first < part_count_) return first;
  if (part_count_ > static_cast<std::int64_t>(field_table_.rows())) throw Fail(hr::SubscriptOutOfRange);
  return -1;
}

void upload::RecordFailure(const Failure& failure) { errors_.AddFailure(failure); }

void upload::RecordOutOfMemory() {
  // Describing the failure may itself need memory; lose the message rather than the page.
  try {
    errors_.Add(error_code::kOutOfMemory, platform_.Describe(hr::OutOfMemory));
  } catch (const std::bad_alloc&) {
  }
}

Text upload::Errors() { return errors_.List(); }

Text upload::CurrError() const { return errors_.Current(); }

std::vector<std::uint32_t> upload::ErrorCodes() const {
  std::vector<std::uint32_t> codes;
  for (const ErrorEntry& entry : errors_.Entries()) codes.push_back(entry.failure);
  return codes;
}

std::vector<TextView> upload::ErrorMessages() const {
  std::vector<TextView> messages;
  for (const ErrorEntry& entry : errors_.Entries()) messages.emplace_back(entry.text);
  return messages;
}

namespace text {

TextView TrimSpaces(TextView text) {
  std::size_t begin = text.find_first_not_of(u' ');
  if (begin == TextView::npos) return {};
  std::size_t end = text.find_last_not_of(u' ');
  return text.substr(begin, end - begin + 1);
}

// In place: the text only shrinks, so the kept runs move down and nothing is allocated.
void RemoveAll(Text& text, TextView what, std::size_t start) {
  if (what.empty()) return;
  std::size_t at = text.find(what, start);
  if (at == Text::npos) return;
  std::size_t to = at;
  std::size_t from = at + what.size();
  for (;;) {
    at = text.find(what, from);
    const std::size_t end = at == Text::npos ? text.size() : at;
    Text::traits_type::move(text.data() + to, text.data() + from, end - from);
    to += end - from;
    if (at == Text::npos) break;
    from = at + what.size();
  }
  text.resize(to);
}

Text FromAscii(std::string_view ascii) { return Text(ascii.begin(), ascii.end()); }

Text Decimal(std::int64_t value) { return FromAscii(std::to_string(value)); }

}  // namespace text

}  // namespace pallun
