// The error log: AddError, Errors, CurrError and the guard's recovery step.
#include "results/guard.h"

namespace pallun {

void upload::AddError(TextView message) {
  TextView trimmed = text::TrimSpaces(message);
  if (trimmed.empty()) return;
  ++lngErrorCount;
  // The list keeps slots 0 to lngErrorCount: created on the first message, cut
  // back after OnStartPage has set the count to 0. Slot 0 never holds text.
  if (!arrErrors) arrErrors.emplace();
  arrErrors->resize(static_cast<std::size_t>(lngErrorCount) + 1);
  (*arrErrors)[static_cast<std::size_t>(lngErrorCount)] = Text(trimmed);
  error_codes_.resize(arrErrors->size());
  error_codes_[static_cast<std::size_t>(lngErrorCount)] = 0;
  strCurrError = Text(trimmed);
}

void upload::RecordFailure(const Failure& failure) {
  const std::int32_t before = lngErrorCount;
  AddError(failure.description());
  if (lngErrorCount != before) error_codes_[static_cast<std::size_t>(lngErrorCount)] = failure.code();
}

void upload::RecordOutOfMemory() {
  // Describing the failure may itself need memory; lose the message rather than the page.
  try {
    AddError(platform_.Describe(hr::OutOfMemory));
  } catch (const std::bad_alloc&) {
  }
}

Text upload::Errors() {
  Text list;
  if (!arrErrors) return list;
  // A 32-bit counter: a long log never overflows the numbering.
  std::int64_t number = 1;
  for (const Text& message : *arrErrors) {
    if (message.empty()) continue;
    list += u'(';
    list += text::Decimal(number);
    list += u')';
    list += message;
    list += u"; ";
    ++number;
  }
  return list;
}

Text upload::CurrError() const { return strCurrError; }

std::vector<std::uint32_t> upload::ErrorCodes() const {
  std::vector<std::uint32_t> codes;
  if (!arrErrors) return codes;
  for (std::size_t i = 0; i < arrErrors->size(); ++i) {
    if (!(*arrErrors)[i].empty()) codes.push_back(i < error_codes_.size() ? error_codes_[i] : 0);
  }
  return codes;
}

std::vector<TextView> upload::ErrorMessages() const {
  std::vector<TextView> messages;
  if (!arrErrors) return messages;
  for (const Text& message : *arrErrors) {
    if (!message.empty()) messages.emplace_back(message);
  }
  return messages;
}

}  // namespace pallun
