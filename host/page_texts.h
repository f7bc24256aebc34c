// The texts of `pallun serve`'s pages: the texts of both languages and the
// English glosses of the component's fixed messages (host/assets/texts.json),
// the HTML templates of host/assets, and the choice of a page's language and
// charset. Texts and templates share one placeholder syntax, {name}, which
// the form's script fills as well.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace pallun::host::serve {

// The language of the pages.
enum class PageLanguage { Chinese, English };

// The values of a text's {name} placeholders, UTF-8.
using TextValues = std::vector<std::pair<const char*, std::string>>;

// An asset of host/assets by its file name; throws std::logic_error when the
// build left it out.
std::string_view Asset(std::string_view name);

// A text of host/assets/texts.json by its key, in `language`; throws
// std::logic_error for a key that has none.
const Text& Say(PageLanguage language, std::string_view key);
// The English gloss of a fixed message by its code ("exists"), or nothing.
const Text* Gloss(std::string_view code);
// Each language's texts as JSON, for the form's script.
const std::string& TextsJson(PageLanguage language);

// `pattern` with each {name} whose name `value` knows replaced by what it
// gives; every other brace stays as it is.
Text FillPlaceholders(TextView pattern, const std::function<std::optional<Text>(std::string_view)>& value);
// A text with the given values in its placeholders.
Text Fill(const Text& pattern, std::initializer_list<std::pair<const char*, Text>> values);
// An HTML template of host/assets with its placeholders filled: `value`
// gives each one's HTML (already escaped).
Text FillTemplate(std::string_view asset, const std::function<Text(std::string_view)>& value);

// A refusal's title (by its status: "404 Not found") and text (by its key in
// host/assets/texts.json, "refuse_" + key) in `language`, UTF-8. A key that
// has no text is shown as it is.
std::pair<std::string, std::string> RefusalTexts(PageLanguage language, int status, std::string_view key,
                                                 const TextValues& values);

// The charset name browsers know for a Windows code page ("UTF-8" for 65001,
// "GBK" for 936), or nothing when there is none.
std::optional<std::string> CharsetOf(int codepage);

// The page language for a request: `forced` when set, else the best of
// Chinese and English by the Accept-Language header (q-values honoured),
// else Chinese.
PageLanguage ChooseLanguage(std::optional<PageLanguage> forced, std::string_view accept_language);
// "zh-CN" or "en", for Content-Language.
std::string LanguageTag(PageLanguage language);

}  // namespace pallun::host::serve
