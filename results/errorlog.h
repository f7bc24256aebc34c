// The error log: every message the component records, as an entry made where
// the message is made. Errors and CurrError are built from it; a host reads
// the entries (their codes and fields) instead of matching message texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace pallun {

// The stable codes of the entries: one per fixed message, one for a failure
// a guarded member caught (its text the failure's description) and one for
// running out of memory. Short ASCII identifiers that do not change with the
// texts or their language.
namespace error_code {
inline constexpr std::string_view kBadTempFolder = "bad_temp_folder";  // TempPath names no drive
inline constexpr std::string_view kNoSaveFolder = "no_save_folder";    // UpTo names no drive
inline constexpr std::string_view kNoFile = "no_file";                 // a file part without data
inline constexpr std::string_view kExtRefused = "ext_refused";         // the extension is not allowed
inline constexpr std::string_view kTooLarge = "too_large";             // a file over MaxSize
inline constexpr std::string_view kTempWriteFailed = "temp_write_failed";
inline constexpr std::string_view kFileExists = "file_exists";     // Save or SaveAll without overwriting
inline constexpr std::string_view kNotAFile = "not_a_file";        // Save of a text field or an unusable name
inline constexpr std::string_view kNoSuchField = "no_such_field";  // Save of a name the form lacks
inline constexpr std::string_view kFailure = "failure";            // a failure caught; see ErrorEntry::failure
inline constexpr std::string_view kOutOfMemory = "out_of_memory";
}  // namespace error_code

struct ErrorEntry {
  // One of error_code's (a view of a literal, valid for the program's life).
  std::string_view code;
  // The message exactly as Errors lists it (trimmed of spaces at both ends).
  Text text;
  // The field the message concerns, as the form named it (the name asked
  // for, for Save); empty when it concerns none, as for a caught failure.
  Text field;
  // The variable part of a message that has one, as the message carries it:
  // for kExtRefused the extension after its "." ("exe" in ".exe ..."), for
  // kTooLarge the limit as written after the fixed text ("10.00KB"); empty
  // for every other message.
  Text detail;
  // The failure code of a failure caught (error_code::kFailure), else 0.
  std::uint32_t failure = 0;
};

class ErrorLog {
 public:
  // Records `text` trimmed of U+0020 at both ends; a text that trims to
  // nothing is not recorded. `detail` is the variable part `text` carries,
  // if any (see ErrorEntry::detail).
  void Add(std::string_view code, TextView text, TextView field = {}, TextView detail = {}, std::uint32_t failure = 0);
  // A caught failure: its description, with its code.
  void AddFailure(const Failure& failure);
  // A new page (OnStartPage): the count goes back to 0. The entries stay
  // listed until the next message, which replaces them all.
  void StartPage() { count_ = 0; }

  // Messages since the page started; any message closes Save's gate.
  std::size_t count() const { return count_; }
  // Errors: "(1)first; (2)second; ", numbered from 1.
  Text List() const;
  // CurrError: the last message recorded, kept across pages.
  const Text& Current() const { return current_; }
  // Every entry Errors lists, in its order.
  const std::vector<ErrorEntry>& Entries() const { return entries_; }

 private:
  std::vector<ErrorEntry> entries_;
  std::size_t count_ = 0;
  Text current_;
};

}  // namespace pallun
