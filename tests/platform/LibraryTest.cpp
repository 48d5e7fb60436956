// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace hibarune::test {
namespace {

// Both bindings report the first file that would not load, even when they go on to try the others.
TEST(Library, AFailedLoadKeepsTheFirstCause) {
  struct TCase {
    const char* file;
    std::string before;
    const char* expected;  // in the failure afterwards
  };
  const TCase cases[] = {
      {"libhibarune-absent.so.9", "", "libhibarune-absent.so.9"},
      {"/nonexistent/libhibarune-absent.so.9", "", "/nonexistent/libhibarune-absent.so.9"},
      {"libhibarune-absent.so.9", "libogg.so.0: earlier", "libogg.so.0: earlier"},
  };
  for (const TCase& c : cases) {
    std::string failure = c.before;
    EXPECT_EQ(OpenLibrary(c.file, failure), nullptr) << c.file;
    EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
  }
}

TEST(Library, EntryPointsAreTypedAndAMissingOneLeavesNoAddress) {
  std::string failure;
  void* c = OpenLibrary("libc.so.6", failure);
  ASSERT_NE(c, nullptr) << failure;
  EXPECT_EQ(failure, "");

  decltype(&::getpid) found = nullptr;
  ASSERT_TRUE(FindEntryPoint(c, "getpid", found));
  EXPECT_EQ(found(), ::getpid());
  // A pointer left from an earlier lookup must not survive one that fails: callers test it, not the answer.
  EXPECT_FALSE(FindEntryPoint(c, "hibarune_no_such_entry_point", found));
  EXPECT_EQ(found, nullptr);
  CloseLibrary(c);
}

}  // namespace
}  // namespace hibarune::test
