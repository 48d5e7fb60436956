// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TakeGuard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/TakeRecovery.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Stream.h"
#include "platform/TakeRecord.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

namespace fs = std::filesystem;

// A take's record is there from the moment a crash could leave something of the take behind, and
// not before. Through a hidden file that is at once (a kill before the commit leaves that file); a
// take written in place (a folder closed to new files) gets it only at the commit, since until then
// the file still holds an earlier recording, which the next start must not "finish" for it.
struct TGuardCase {
  std::string name;
  bool folderClosed;
  bool recordBeforeCommit;
  friend void PrintTo(const TGuardCase& c, std::ostream* os) { *os << c.name; }
};

class TakeGuard : public testing::TestWithParam<TGuardCase> {};

TEST_P(TakeGuard, TheRecordCoversTheTakeAndNothingBeforeIt) {
  const TGuardCase& c = GetParam();
  if (c.folderClosed) {
    if (const std::string why = CannotBeNobody(); !why.empty()) GTEST_SKIP() << "cannot act as nobody: " << why;
  }
  TTempDir dir;
  const std::string path = (fs::path(dir.Path()) / "take.ogg").string();
  std::ofstream(path, std::ios::binary) << "an earlier recording";
  ::chmod(path.c_str(), 0666);
  if (c.folderClosed) ::chmod(dir.Path().c_str(), 0555);
  std::unique_ptr<TFileStream> stream;
  const std::string folder = TakeStateFolder();
  {
    TTakeGuard guard(path);
    RunAsOrdinaryUser(c.folderClosed,
                      [&] { stream = std::make_unique<TFileStream>(path, TFileStream::TCreation::ReplaceOnCommit); });
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->HiddenName().empty(), c.folderClosed) << stream->HiddenName();
    stream->Write("header", 6);
    guard.Opened(*stream);
    ASSERT_EQ(TakeRecordPaths(folder).size(), 1u) << "the record is made before the file";
    stream->Commit();
    guard.Committed();
    EXPECT_EQ(TakeRecordPaths(folder).size(), 1u) << "a committed take that a crash would leave unfinished";
  }
  EXPECT_TRUE(TakeRecordPaths(folder).empty()) << "a take that ended normally leaves its record behind";
  stream->Close();
  ::chmod(dir.Path().c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Files, TakeGuard,
                         testing::Values(TGuardCase{"through_a_hidden_file", false, true},
                                         TGuardCase{"in_place", true, false}),
                         [](const testing::TestParamInfo<TGuardCase>& info) { return info.param.name; });

// A recorder killed after its last page but before its record went leaves a whole file: the next start
// has nothing to finish and nothing to tell, and the file stays as it is.
TEST(RecoverTakes, AWholeTakeLeftWithItsRecordIsNeitherTouchedNorTold) {
  TMemoryStream take;
  {
    TOggVorbisEncoder encoder;
    encoder.BeginEncode(2, 44100, 16, 0.5f);
    encoder.WriteHeader(take);
    const std::vector<std::uint8_t> second(44100 * 4, 0);
    encoder.AddData(second.data(), static_cast<std::uint32_t>(second.size()));
    encoder.EndEncode();
    encoder.WritePages(take);
  }
  TTempDir dir;
  const std::string path = (fs::path(dir.Path()) / "take.ogg").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* guard = new TTakeGuard(path);
    auto* stream = new TFileStream(path, TFileStream::TCreation::ReplaceOnCommit);
    guard->Opened(*stream);
    stream->Write(take.Bytes().data(), take.Bytes().size());
    stream->Commit();
    guard->Committed();
    guard->Written();
    ::_exit(0);  // as a kill would end it: no destructor, the record stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(TakeRecordPaths(TakeStateFolder()).size(), 1u);
  EXPECT_EQ(RecoverTakes(TakeStateFolder()), QString());
  EXPECT_EQ(ReadFileBytes(path), take.Bytes());
  EXPECT_TRUE(TakeRecordPaths(TakeStateFolder()).empty());
}

}  // namespace
}  // namespace hibarune::test
