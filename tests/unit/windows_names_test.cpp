// The device names Windows reserves, as both platform layers refuse them.
#include "platform/windows_names.h"

#include <gtest/gtest.h>

#include "platform/posix/posix_platform.h"

namespace pallun {
namespace {

// Runs one table of names through three functions that must agree: IsReservedDeviceName,
// IsRefusedName, and HasRefusedComponent with the name set inside a longer path. A wrong answer is
// reported with the name as UTF-8.
TEST(WindowsNames, ReservedDeviceNames) {
  struct Case {
    const char16_t* name;
    bool reserved;
  };
  // Letter case, an extension and a trailing space make no difference. Superscript one to three
  // count as port digits, while superscript zero or four and a full-width one do not. A second
  // digit, as in COM10, also makes the name an ordinary one.
  const Case cases[] = {
      {u"CON", true},
      {u"prn", true},
      {u"Aux.txt", true},
      {u"nul.tar.gz", true},
      {u"COM1", true},
      {u"com9.log", true},
      {u"LPT1", true},
      {u"lpt9", true},
      {u"COM0", true},
      {u"lpt0.txt", true},
      {u"COM\u00B9", true},
      {u"com\u00B2.txt", true},
      {u"LPT\u00B3", true},
      {u"Lpt\u00B9.x.y", true},
      {u"cOm\u00B3 ", true},
      {u"COM\u00B2 .txt", true},
      {u"COM", false},
      {u"COM10", false},
      {u"LPT\u2074", false},
      {u"COM\u2070", false},
      {u"COM\u00B9\u00B9", false},
      {u"xCOM1", false},
      {u"a.con", false},
      {u"console", false},
      {u"COM\u0661", false},
      {u"LPT\uFF11", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsReservedDeviceName(c.name), c.reserved) << posix::ToUtf8(c.name);
    EXPECT_EQ(IsRefusedName(c.name), c.reserved) << posix::ToUtf8(c.name);
    // As any component of a path, and hidden behind a trailing dot.
    EXPECT_EQ(HasRefusedComponent(Text(u"C:\\up\\") + c.name + u"\\."), c.reserved && *c.name) << posix::ToUtf8(c.name);
  }
}

}  // namespace
}  // namespace pallun
