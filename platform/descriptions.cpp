/*
 * Turns a failure code into readable text in one of two languages. DescribeCode scans a constant
 * table that holds both wordings side by side and falls back to a generic text when no row
 * matches, so it returns a description for every code.
 */
#include "platform/descriptions.h"

namespace pallun {

namespace {

struct Description {
  std::uint32_t code;
  const char16_t* chinese;
  const char16_t* english;
};

// Each row needs both texts, since either pointer may be turned into the returned Text.
constexpr Description kDescriptions[] = {
    {hr::InvalidCall, u"无效的过程调用或参数", u"Invalid procedure call or argument"},
    {hr::Overflow, u"溢出", u"Overflow"},
    {hr::OutOfMemory, u"内存不够", u"Out of memory"},
    {hr::SubscriptOutOfRange, u"下标越界", u"Subscript out of range"},
    {hr::TypeMismatch, u"类型不匹配", u"Type mismatch"},
    {hr::BadFileName, u"文件名或文件号错误", u"Bad file name or number"},
    {hr::FileNotFound, u"文件未找到", u"File not found"},
    {hr::DeviceIO, u"设备 I/O 错误", u"Device I/O error"},
    {hr::FileAlreadyExists, u"文件已存在", u"File already exists"},
    {hr::DiskFull, u"磁盘已满", u"Disk full"},
    {hr::PermissionDenied, u"没有权限", u"Permission denied"},
    {hr::PathFileAccess, u"路径/文件访问错误", u"Path/File access error"},
    {hr::PathNotFound, u"路径未找到", u"Path not found"},
    {hr::ObjectNotSet, u"对象变量或 With 块变量未设置", u"Object variable or With block variable not set"},
};

}  // namespace

Text DescribeCode(std::uint32_t code, Language language) {
  for (const Description& d : kDescriptions) {
    // The first matching row wins, so a second row for the same code would never be reached.
    if (d.code == code) return language == Language::English ? d.english : d.chinese;
  }
  return language == Language::English ? u"Automation error" : u"自动化错误";
}

}  // namespace pallun
