#include "platform/windows_names.h"

namespace pallun {

namespace {
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
}  // namespace

bool IsReservedDeviceName(TextView name) {
  // The device part is what comes before the first dot, trailing spaces cut.
  TextView base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  // Only names of three or four units can be devices; they are compared in
  // upper case without building a copy on the heap.
  if (base.size() != 3 && base.size() != 4) return false;
  char16_t buffer[4];
  for (std::size_t i = 0; i < base.size(); ++i) buffer[i] = AsciiUpper(base[i]);
  const TextView upper(buffer, base.size());
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return true;
  // COM and LPT followed by one digit: 0 to 9 (current Windows reserves 0
  // too), or the superscript digits one to three (U+00B9, U+00B2, U+00B3),
  // which Windows also opens as those devices.
  if (upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) {
    const char16_t digit = upper[3];
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
  }
  return false;
}

bool IsRefusedName(TextView name) {
  for (char16_t c : name) {
    if (c < 0x20) return true;
    switch (c) {
      case u'<':
      case u'>':
      case u':':
      case u'"':
      case u'|':
      case u'?':
      case u'*':
        return true;
      default:
        break;
    }
  }
  return IsReservedDeviceName(name);
}

std::vector<TextView> ResolveComponents(TextView path) {
  const bool ends_in_separator = !path.empty() && (path.back() == u'\\' || path.back() == u'/');
  std::vector<TextView> components;
  while (!path.empty()) {
    std::size_t end = path.find_first_of(u"\\/");
    TextView part = path.substr(0, end);
    path = end == TextView::npos ? TextView() : path.substr(end + 1);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(part);
  }
  // Trimming comes after "." and "..": in "a \." the component "a " is the last.
  for (std::size_t i = 0; i < components.size(); ++i) {
    TextView& part = components[i];
    if (i + 1 == components.size() && !ends_in_separator) {
      // The last component loses every trailing dot and space.
      while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.remove_suffix(1);
    } else if (part.back() == u'.' && part.find_first_not_of(u'.') != TextView::npos) {
      // An earlier one loses a single trailing dot and keeps its spaces; one
      // of only dots ("...") is a name as it stands.
      part.remove_suffix(1);
    }
  }
  // Only the last can have been trimmed away entirely.
  if (!components.empty() && components.back().empty()) components.pop_back();
  return components;
}

bool HasRefusedComponent(TextView path) {
  if (path.find(u'\0') != TextView::npos) return true;
  if (path.size() >= 2 && path[1] == u':') path.remove_prefix(2);
  for (TextView part : ResolveComponents(path)) {
    if (IsRefusedName(part)) return true;
  }
  return false;
}

}  // namespace pallun
