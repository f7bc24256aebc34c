// The error log's entries and the lists built from them.
#include "results/errorlog.h"

#include <string>

namespace pallun {

namespace {

// Removes leading and trailing U+0020 only.
TextView TrimSpaces(TextView text) {
  const std::size_t begin = text.find_first_not_of(u' ');
  if (begin == TextView::npos) return {};
  const std::size_t end = text.find_last_not_of(u' ');
  return text.substr(begin, end - begin + 1);
}

}  // namespace

void ErrorLog::Add(std::string_view code, TextView text, TextView field, TextView detail, std::uint32_t failure) {
  const TextView trimmed = TrimSpaces(text);
  if (trimmed.empty()) return;
  // The first message after StartPage drops the entries of the page before.
  if (entries_.size() > count_) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(count_), entries_.end());
  entries_.push_back({code, Text(trimmed), Text(field), Text(detail), failure});
  ++count_;
  current_ = Text(trimmed);
}

void ErrorLog::AddFailure(const Failure& failure) {
  Add(error_code::kFailure, failure.description(), {}, {}, failure.code());
}

Text ErrorLog::List() const {
  Text list;
  std::size_t number = 1;
  for (const ErrorEntry& entry : entries_) {
    list += u'(';
    for (const char c : std::to_string(number)) list += static_cast<char16_t>(c);
    list += u')';
    list += entry.text;
    list += u"; ";
    ++number;
  }
  return list;
}

}  // namespace pallun
