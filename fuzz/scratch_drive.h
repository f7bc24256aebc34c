// The scratch drive the page-level fuzz targets run on: a folder of this
// process mapped as drive C:, holding only C:\temp (the temporary folder) and
// C:\up (the destination), removed when the process exits. After each input
// the target checks that nothing was written anywhere else.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace pallun::fuzzing {

class ScratchDrive {
 public:
  // Makes the folder (under the system's temporary folder, named after `tag`).
  static void Make(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    Root() = pattern;
    std::filesystem::create_directories(Drive() / "temp");
    std::filesystem::create_directories(Drive() / "up");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Root(), ignored);
    });
  }

  // The host folder mapped as drive C:.
  static std::filesystem::path Drive() { return Root() / "C"; }

  // Removes whatever the last input left in C:\temp and C:\up.
  static void EmptyFolders() {
    std::error_code ignored;
    for (const char* folder : {"temp", "up"}) {
      for (const auto& entry : std::filesystem::directory_iterator(Drive() / folder, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    }
  }

  // Aborts unless only C:\temp and C:\up exist, holding plain files.
  static void CheckContained() {
    auto fault = [](const char* what, const std::filesystem::path& path) {
      std::fprintf(stderr, "%s%s\n", what, path.c_str());
      std::abort();
    };
    for (const auto& entry : std::filesystem::directory_iterator(Root()))
      if (entry.path() != Drive()) fault("written outside the data folder: ", entry.path());
    for (const auto& entry : std::filesystem::directory_iterator(Drive())) {
      const std::filesystem::path& p = entry.path();
      if (p != Drive() / "temp" && p != Drive() / "up")
        fault("written outside the temporary and destination folders: ", p);
      for (const auto& file : std::filesystem::directory_iterator(p))
        if (!file.is_regular_file() || file.is_symlink()) fault("not a plain file: ", file.path());
    }
  }

 private:
  static std::filesystem::path& Root() {
    static std::filesystem::path root;
    return root;
  }
};

}  // namespace pallun::fuzzing
