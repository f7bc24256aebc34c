// The Linux platform layer: Windows file-system semantics over drive letters
// mapped to host directories, code pages from ICU, locale-aware numbers.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/descriptions.h"
#include "platform/platform.h"

namespace pallun::posix {

using pallun::DescribeCode;
using pallun::Language;

struct Settings {
  // Drive letter (upper case) to host directory.
  std::map<char, std::filesystem::path> drives;
  // The drive used by a path that names none.
  char current_drive = 'C';
  // System ANSI code page: 936 (default), 932, 949, 950, 1252, ..., 65001 (UTF-8)
  int codepage = 936;
  // Locale for number formatting and lowercase mapping (BCP 47 or ICU form).
  std::string locale = "zh-CN";
  // Language of failure descriptions.
  Language language = Language::Chinese;
  // Where anonymous spools are made (O_TMPFILE); empty: /tmp.
  std::filesystem::path spool_folder;
};

// Maps a Windows path to a host path, lexically: "X:" picks a mapped drive
// (else the current one), "\" and "/" both separate, "." and ".." resolve
// and never climb above the drive's root; components are trimmed as Win32
// trims them (the last loses every trailing dot and space, an earlier one a
// single trailing dot). Fails with PathNotFound for an unmapped drive or a
// UNC path, BadFileName for a component Windows refuses (control characters,
// < > : " | ? *, reserved device names such as CON or COM1.txt). The disk is
// not looked at: the file operations themselves open each path beneath its
// drive root, follow no symbolic link below it, and match names without
// regard to letter case.
std::filesystem::path ResolvePath(const Settings& settings, const Text& windows_path, const Platform& platform);

class PosixPlatform final : public Platform {
 public:
  explicit PosixPlatform(Settings settings);
  ~PosixPlatform() override;

  const Settings& settings() const { return settings_; }

  const AnsiCodePage& CodePage() const override;
  Text Lowercase(TextView text) const override;
  Text FormatNumber2(double value) const override;
  Text ModulePath() const override;
  std::int32_t CoerceToInt32(const Value& value) const override;
  Text Describe(std::uint32_t code) const override;
  std::shared_ptr<FileSystem> CreateFileSystem() override;
  void WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) override;
  // The layer's file operations share nothing a thread could race on but
  // the folder-name index, which locks: files may be written beside the page.
  bool ConcurrentFileOutput() const override { return true; }
  std::unique_ptr<FileOutput> CreateNewFile(const Text& path, bool replace) override;
  std::shared_ptr<Spool> CreateSpool() override;

 private:
  Settings settings_;
  std::shared_ptr<const AnsiCodePage> codepage_;
};

// The lowercase mapping of Lowercase, which needs no platform object: one
// code point at a time, the same for every locale. File names are matched
// without regard to letter case by it.
Text SimpleLowercase(TextView text);

// The create of file output for CreateNewFile, as WriteNewFile creates: opens
// `path` for reading and writing as a new file, or with `replace` truncates a
// regular file there. Returns the descriptor; `folder` is set to a descriptor
// of the folder that holds the file (the caller's to close) and `name` to its
// entry there, by which it is removed.
int OpenNewFile(const Settings& settings, const Text& path, bool replace, const Platform& platform, int& folder,
                std::string& name);

// UTF-8 <-> UTF-16 helpers for the host (lone surrogates become U+FFFD in UTF-8).
std::string ToUtf8(TextView text);
Text FromUtf8(std::string_view text);
// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, char32_t c);

// The failure code for a host errno value, the one mapping that every file
// operation uses (ENOENT gives FileNotFound; callers that know the folder is
// missing report PathNotFound instead).
std::uint32_t CodeOfErrno(int error);

}  // namespace pallun::posix
