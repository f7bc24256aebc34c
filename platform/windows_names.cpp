#include "platform/windows_names.h"

namespace pallun {

namespace {
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
}  // namespace

bool IsReservedDeviceName(TextView name) {
  // The device part is what comes before the first dot, trailing spaces cut.
  TextView base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  Text upper;
  for (char16_t c : base) upper.push_back(AsciiUpper(c));
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return true;
  if (upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) {
    return upper[3] >= u'1' && upper[3] <= u'9';
  }
  return false;
}

bool IsRefusedName(TextView name) {
  for (char16_t c : name) {
    if (c < 0x20) return true;
    switch (c) {
      case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*':
        return true;
      default:
        break;
    }
  }
  return IsReservedDeviceName(name);
}

bool HasRefusedFileName(TextView path) {
  std::size_t start = path.find_last_of(u"\\/");
  TextView name = start == TextView::npos ? path : path.substr(start + 1);
  if (start == TextView::npos && name.size() >= 2 && name[1] == u':') name.remove_prefix(2);
  return !name.empty() && IsRefusedName(name);
}

}  // namespace pallun
