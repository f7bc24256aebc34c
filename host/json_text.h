// JSON output of automation values, written losslessly: non-ASCII text as
// UTF-8, lone surrogates and control characters as \u escapes.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace pallun::host {

void AppendJsonString(std::string& out, TextView text);
// The same without the quotes: a string's characters, escaped, for a long
// string written in slices (cut between code units that are not a
// surrogate pair's halves).
void AppendJsonChars(std::string& out, TextView text);
std::string Base64(std::span<const unsigned char> bytes);
// Appends the JSON form of a value: string, number, bool, null or {"bytes": base64}.
void AppendJsonValue(std::string& out, const Value& value);

}  // namespace pallun::host
