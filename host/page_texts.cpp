#include "host/page_texts.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "host/assets.h"
#include "platform/posix/posix_platform.h"

namespace pallun::host::serve {

namespace {

using posix::FromUtf8;
using posix::ToUtf8;

Text U(std::string_view utf8) { return FromUtf8(utf8); }

// The texts of both languages and the glosses, read once.
struct Texts {
  std::map<std::string, Text, std::less<>> zh, en, glosses;
  std::string zh_json, en_json;
};

Texts ReadTexts() {
  Texts t;
  const auto all = nlohmann::json::parse(Asset("texts.json"));
  for (const auto& [key, value] : all.at("zh").items()) t.zh[key] = U(value.get<std::string>());
  for (const auto& [key, value] : all.at("en").items()) t.en[key] = U(value.get<std::string>());
  for (const auto& [key, value] : all.at("glosses").items()) t.glosses[key] = U(value.get<std::string>());
  t.zh_json = all.at("zh").dump();
  t.en_json = all.at("en").dump();
  return t;
}

const Texts& LoadedTexts() {
  static const Texts texts = ReadTexts();
  return texts;
}

const std::map<std::string, Text, std::less<>>& TableOf(PageLanguage language) {
  return language == PageLanguage::English ? LoadedTexts().en : LoadedTexts().zh;
}

// One value of an Accept-Language entry's q parameter (1 when absent).
double QualityOf(std::string_view params) {
  const std::size_t q = params.find("q=");
  if (q == std::string_view::npos) return 1.0;
  try {
    return std::stod(std::string(params.substr(q + 2)));
  } catch (const std::exception&) {
    return 0.0;
  }
}

}  // namespace

std::string_view Asset(std::string_view name) {
  auto data = assets::Find(name);
  if (!data) throw std::logic_error("asset missing from the build: " + std::string(name));
  return *data;
}

const Text& Say(PageLanguage language, std::string_view key) {
  const auto& table = TableOf(language);
  auto it = table.find(key);
  if (it == table.end()) throw std::logic_error("no page text " + std::string(key));
  return it->second;
}

const Text* Gloss(std::string_view code) {
  const auto& glosses = LoadedTexts().glosses;
  auto it = glosses.find(code);
  return it == glosses.end() ? nullptr : &it->second;
}

const std::string& TextsJson(PageLanguage language) {
  return language == PageLanguage::English ? LoadedTexts().en_json : LoadedTexts().zh_json;
}

Text FillPlaceholders(TextView pattern, const std::function<std::optional<Text>(std::string_view)>& value) {
  Text out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    const std::size_t open = pattern.find(u'{', i);
    if (open == TextView::npos) {
      out.append(pattern.substr(i));
      break;
    }
    out.append(pattern.substr(i, open - i));
    const std::size_t close = pattern.find(u'}', open);
    // A placeholder's name is of lower-case letters, digits and "_".
    const TextView name = close == TextView::npos ? TextView() : pattern.substr(open + 1, close - open - 1);
    const bool named = !name.empty() && std::all_of(name.begin(), name.end(), [](char16_t c) {
      return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
    });
    std::optional<Text> filled;
    if (named) filled = value(ToUtf8(name));
    if (!filled) {
      out += u'{';
      i = open + 1;
      continue;
    }
    out += *filled;
    i = close + 1;
  }
  return out;
}

Text Fill(const Text& pattern, std::initializer_list<std::pair<const char*, Text>> values) {
  return FillPlaceholders(pattern, [&](std::string_view key) -> std::optional<Text> {
    const auto* found = std::find_if(values.begin(), values.end(), [&](const auto& v) { return key == v.first; });
    if (found == values.end()) return std::nullopt;
    return found->second;
  });
}

Text FillTemplate(std::string_view asset, const std::function<Text(std::string_view)>& value) {
  const Text source = U(Asset(asset));
  return FillPlaceholders(source, [&](std::string_view key) -> std::optional<Text> { return value(key); });
}

std::pair<std::string, std::string> RefusalTexts(PageLanguage language, int status, std::string_view key,
                                                 const TextValues& values) {
  const auto& table = TableOf(language);
  auto find = [&](const std::string& name) -> std::optional<Text> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  const Text title = find("status_" + std::to_string(status)).value_or(Text());
  Text text = find("refuse_" + std::string(key)).value_or(U(key));
  for (const auto& [name, value] : values) text = Fill(text, {{name, U(value)}});
  return {std::to_string(status) + (title.empty() ? "" : " " + ToUtf8(title)), ToUtf8(text)};
}

std::optional<std::string> CharsetOf(int codepage) {
  switch (codepage) {
    case 65001:
      return "UTF-8";
    case 936:
      return "GBK";
    case 932:
      return "Shift_JIS";
    case 949:
      return "EUC-KR";
    case 950:
      return "Big5";
    case 874:
      return "windows-874";
    case 866:
      return "IBM866";
    default:
      break;
  }
  if (codepage >= 1250 && codepage <= 1258) return "windows-" + std::to_string(codepage);
  return std::nullopt;
}

PageLanguage ChooseLanguage(std::optional<PageLanguage> forced, std::string_view accept_language) {
  if (forced) return *forced;
  double best_zh = 0, best_en = 0;
  std::size_t position = 0, zh_at = 0, en_at = 0, index = 0;
  while (position <= accept_language.size()) {
    const std::size_t comma = std::min(accept_language.find(',', position), accept_language.size());
    std::string_view entry = accept_language.substr(position, comma - position);
    position = comma + 1;
    ++index;
    const std::size_t semicolon = entry.find(';');
    std::string tag(entry.substr(0, semicolon));
    tag.erase(std::remove_if(tag.begin(), tag.end(), [](unsigned char c) { return std::isspace(c); }), tag.end());
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
    const double q = semicolon == std::string_view::npos ? 1.0 : QualityOf(entry.substr(semicolon));
    auto is = [&](const char* lang) { return tag == lang || tag.rfind(std::string(lang) + "-", 0) == 0; };
    // Among equal q-values the one listed first wins.
    if (is("zh") && q > best_zh) best_zh = q, zh_at = index;
    if (is("en") && q > best_en) best_en = q, en_at = index;
  }
  if (best_en > best_zh || (best_en > 0 && best_en == best_zh && en_at < zh_at)) return PageLanguage::English;
  return PageLanguage::Chinese;
}

std::string LanguageTag(PageLanguage language) { return language == PageLanguage::English ? "en" : "zh-CN"; }

}  // namespace pallun::host::serve
