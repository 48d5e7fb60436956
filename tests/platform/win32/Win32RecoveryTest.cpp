// SPDX-License-Identifier: GPL-3.0-or-later
// A take whose recorder is killed mid-take on Windows is finished by the next start: the record under
// %LOCALAPPDATA%\Hibarune\, held with LockFileEx, outlives its process, and the file that the process
// held without sharing is free again. The recorder is this test program, started again as a child
// that records into a file and ends itself as a kill would, with nothing cleaned up.
#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "codec/OggVorbisEncodeFunctions.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Fpu.h"
#include "platform/Stream.h"
#include "platform/win32/TextW.h"
#include "take/TakeGuard.h"
#include "take/TakeRecord.h"
#include "take/TakeRecovery.h"
#include "tests/platform/win32/Win32TestFolder.h"

namespace hibarune {
namespace {

constexpr const char* ChildFile = "HIBARUNE_TEST_KILLED_TAKE";

// The child: a take as the window records one, then the end a kill gives.
TEST(Win32KilledRecorder, RecordsUntilKilled) {
  const char* name = std::getenv(ChildFile);
  if (name == nullptr) GTEST_SKIP() << "the recorder that the recovery test starts";
  LoadDefaultFpuControl();
  InitializeCodecModule();
  ASSERT_NE(VorbisFunctions, nullptr);
  TTakeGuard guard(name);
  TFileStream out(name, TFileStream::TCreation::ReplaceOnCommit);
  guard.Opened(out);
  TOggVorbisEncoder encoder;
  encoder.BeginEncode(2, 44100, 16, 0.4f);
  encoder.WriteHeader(out);
  out.Commit();
  guard.Committed();
  std::vector<std::int16_t> block(2 * 17640, 1000);  // 0.4 s
  for (int i = 0; i < 5; ++i) {
    encoder.AddData(block.data(), static_cast<std::uint32_t>(block.size() * sizeof block[0]));
    Sleep(150);
    guard.Writing();
    encoder.WritePages(out);
    guard.Written();
  }
  TerminateProcess(GetCurrentProcess(), 9);
}

class Win32Recovery : public TWin32TestFolder {};

TEST_F(Win32Recovery, ATakeKilledMidwayIsFinishedAtTheNextStart) {
  LoadDefaultFpuControl();
  InitializeCodecModule();
  const std::string name = Path("killed.ogg");
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_filter=Win32KilledRecorder.RecordsUntilKilled";
  SetEnvironmentVariableW(Wide(ChildFile).c_str(), Wide(name).c_str());
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &child);
  SetEnvironmentVariableW(Wide(ChildFile).c_str(), nullptr);
  ASSERT_TRUE(started) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  ASSERT_EQ(code, 9u) << "the child did not record until its end";

  std::vector<TRecoveryNotice> mine;
  for (const TRecoveryNotice& notice : RecoverTakes(TakeStateFolder()))
    if (notice.path == name) mine.push_back(notice);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].kind, TRecoveryNotice::TKind::Finished);
  EXPECT_EQ(mine[0].name, name);
  EXPECT_GT(mine[0].seconds, 0.0);
  // Finished: libvorbisfile reads it to its end, which the end-of-stream mark now closes.
  OggVorbis_File file;
  ASSERT_EQ(ov_fopen(name.c_str(), &file), 0);
  EXPECT_GT(ov_pcm_total(&file, -1), 0);
  ov_clear(&file);
  // A second start finds nothing left to do.
  for (const TRecoveryNotice& notice : RecoverTakes(TakeStateFolder())) EXPECT_NE(notice.path, name);
  FinalizeCodecModule();
}

}  // namespace
}  // namespace hibarune
