// Field queries and the fixed properties.
#include "component/guard.h"
#include "results/messages.h"

namespace pallun {

Text upload::FileName(const Text& field_name) {
  const std::int64_t slot = FindField(field_name);
  return slot < 0 ? Text() : Text(FileNameOf(slot));
}

std::int32_t upload::FileSize(const Text& field_name) {
  return Guarded(std::int32_t{0}, [&] {
    const std::int64_t slot = FindField(field_name);
    return slot < 0 ? 0 : field_table_.SizeOf(CheckedRow(slot));
  });
}

Text upload::FileExt(const Text& field_name) {
  return Guarded(Text(), [&] {
    const std::int64_t slot = FindField(field_name);
    return slot < 0 ? Text() : Text(FileExtOf(slot));
  });
}

// The value is built from the row (a view into the body for a file, which is
// immutable), so it is the page's own copy: nothing the page does changes the table.
Value upload::Request(const Text& field_name) {
  return Guarded(Value(Text()), [&] {
    const std::int64_t slot = FindField(field_name);
    return slot < 0 ? Value(Text()) : field_table_.ValueOf(CheckedRow(slot));
  });
}

Text upload::FieldName(const Value& index) {
  if (!field_table_.exists()) throw Fail(hr::SubscriptOutOfRange);
  const std::int32_t at = platform_.CoerceToInt32(index);
  if (at >= part_count_) throw Fail(hr::SubscriptOutOfRange);
  return Text(field_table_.NameOf(CheckedRow(at)));
}

std::int32_t upload::Fields() const { return part_count_; }

Text upload::Files() {
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < part_count_; ++i) {
    if (field_table_.IsFile(CheckedRow(i))) ++count;
  }
  return text::Decimal(count);
}

// The folder of the module: its path without the file name and without a
// trailing separator, except that a root folder keeps its separator.
Text upload::AppPath() {
  const Text module = platform_.ModulePath();
  const std::size_t sep = module.find_last_of(u"\\/");
  if (sep == Text::npos) return Text();
  Text folder = module.substr(0, sep);
  if (folder.empty() || folder.back() == u':') folder += module[sep];
  return folder;
}

Text upload::Copyright() const { return messages::kCopyright; }

Text upload::Help() const { return messages::kHelp; }

}  // namespace pallun
