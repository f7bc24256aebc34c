// The standard descriptions of the runtime's failure codes, as the scripting
// runtime words them in Chinese (PRC) and in English.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace pallun {

enum class Language { Chinese, English };

// The description of `code`; codes without a text of their own get the
// generic automation error text.
Text DescribeCode(std::uint32_t code, Language language);

}  // namespace pallun
