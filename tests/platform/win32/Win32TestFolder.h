// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A fresh folder under the system's temporary folder for each test, removed with what is in it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/TextW.h"

namespace hibarune {

// Gives each test its own directory and the means to fill and inspect it. SetUp sets folder_, from
// which Path and Entries build the paths they need. Put and Get take a full path, such as one from
// Path, and move raw bytes without newline translation. TearDown deletes the files that Entries
// finds.
class TWin32TestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    static int made = 0;
    // GetTempPathW ends its result with a backslash, so none is added. The process id keeps test
    // programs running side by side apart, the counter the tests of one process:
    // hibarune-test-812-0, then hibarune-test-812-1.
    folder_ = Utf8(std::wstring(temp, n)) + "hibarune-test-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(made++);
    ASSERT_TRUE(CreateDirectoryW(Wide(folder_).c_str(), nullptr)) << GetLastError();
  }
  void TearDown() override {
    for (const std::string& name : Entries()) {
      const std::wstring path = Wide(Path(name));
      // DeleteFileW refuses a read-only file, so the attributes are reset first.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    }
    // Only an empty directory can be removed, so this comes last.
    RemoveDirectoryW(Wide(folder_).c_str());
  }

  std::string Path(const std::string& name) const { return folder_ + "\\" + name; }
  const std::string& Folder() const { return folder_; }

  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(Wide(path)), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The names in the folder, hidden ones too, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(Wide(folder_ + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = Utf8(found.cFileName);
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string folder_;
};

}  // namespace hibarune
