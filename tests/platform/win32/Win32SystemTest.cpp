// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows forms of the loader, the x87 word, threads, events and processes, where Windows behaves
// in ways of its own: the loader's search, mingw's start-up word on new threads, the seven priority
// steps, and a take's record held between handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Event.h"
#include "platform/FileSystem.h"
#include "platform/Fpu.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "platform/win32/TextW.h"
#include "take/TakeRecord.h"
#include "tests/platform/win32/Win32TestFolder.h"

namespace hibarune {
namespace {

// Exercises the platform layer against the running system: the loader's search order, the x87
// control word on new threads, thread priorities, events, process identity and take records. The
// loader tests plant DLLs in a current folder of their own and compare the path a module came from
// with the program's folder, which is returned here with its trailing separator so that a file
// name can be appended. The thread tests follow one order: Start, then WaitFor before a plain
// field is read or the thread object goes.
std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

std::wstring FileOf(void* library) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(library), path, MAX_PATH);
  return std::wstring(path, n);
}

// Runs the test with the current folder set to the test's own, as a user's recording folder.
class Win32Loader : public TWin32TestFolder {
 protected:
  void SetUp() override {
    TWin32TestFolder::SetUp();
    // Saved before the change because the current folder belongs to the whole process: TearDown
    // needs it to put later tests back where they began.
    GetCurrentDirectoryW(MAX_PATH, earlier_);
    ASSERT_TRUE(SetCurrentDirectoryW(Wide(Folder()).c_str()));
  }
  void TearDown() override {
    // Leave the folder before the base class tears down: Windows does not delete a folder that is
    // some process's current one.
    SetCurrentDirectoryW(earlier_);
    TWin32TestFolder::TearDown();
  }
  // Puts a real DLL into the current folder under `name`, as someone might.
  void Plant(const std::string& name) {
    // A loadable DLL, not a dummy file, so a search that reached the current folder would succeed
    // and be noticed. FALSE lets the copy overwrite an existing file.
    ASSERT_TRUE(CopyFileW((ProgramFolder() + L"vorbisfile.dll").c_str(), Wide(Path(name)).c_str(), FALSE));
  }

 private:
  wchar_t earlier_[MAX_PATH] = {};
};

TEST_F(Win32Loader, ADllPlantedInTheCurrentFolderIsNeverLoaded) {
  Plant("planted.dll");
  std::string failure;
  void* library = OpenLibrary("planted.dll", failure);
  EXPECT_EQ(library, nullptr);
  // 126 is ERROR_MOD_NOT_FOUND: the file was not found at all, as opposed to found and rejected.
  EXPECT_NE(failure.find("(126)"), std::string::npos) << failure;
  if (library != nullptr) CloseLibrary(library);
}

TEST_F(Win32Loader, TheCodecComesFromTheProgramsFolderWhateverTheCurrentFolderHolds) {
  for (const char* name : {OggLibraryFile, VorbisLibraryFile, VorbisEncLibraryFile}) Plant(name);
  std::string failure;
  for (const char* name : {OggLibraryFile, VorbisLibraryFile, VorbisEncLibraryFile}) {
    void* library = OpenLibrary(name, failure);
    ASSERT_NE(library, nullptr) << failure;
    // The planted copies load too, so a non-null handle proves little; the module's path tells
    // which file was taken.
    EXPECT_EQ(FileOf(library), ProgramFolder() + Wide(name));
    CloseLibrary(library);
  }
}

TEST_F(Win32Loader, AMissingLibraryFailsWithTheSystemsReasonAndNoBox) {
  std::string failure;
  EXPECT_EQ(OpenLibrary("no-such-codec.dll", failure), nullptr);
  EXPECT_NE(failure.find("no-such-codec.dll"), std::string::npos);
  EXPECT_NE(failure.find("(126)"), std::string::npos) << failure;
}

TEST(Win32Codec, TheGateLeavesTheProgramsWordAfterACodecCall) {
  LoadDefaultFpuControl();
  TOggVorbisEncodeFunctions codec;
  vorbis_info info;
  codec.vorbis_info_init(&info);
  EXPECT_EQ(codec.vorbis_encode_init_vbr(&info, 2, 44100, 0.4f), 0);
  codec.vorbis_info_clear(&info);
  EXPECT_EQ(GetX87ControlWord() & X87ControlBits, DefaultFpuControl);
}

class TWordThread : public TThread {
 public:
  TWordThread() : TThread("hibarune-word") {}
  // Not atomic: read it only after WaitFor, when the thread's write is finished.
  std::uint16_t word = 0;

 protected:
  void Execute() override { word = GetX87ControlWord(); }
};

TEST(Win32Fpu, EveryProgramThreadStartsWithTheProgramsWord) {
  // What the C run time gives a new thread is not the program's word: why each thread loads its own.
  std::uint16_t plain = 0;
  // A bare std::thread bypasses TThread, so it shows the word a new thread has before anything
  // loads the program's own.
  std::thread([&] { plain = GetX87ControlWord(); }).join();
  EXPECT_NE(plain & X87ControlBits, DefaultFpuControl);
  TWordThread thread;
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(thread.word & X87ControlBits, DefaultFpuControl);
  // Bit 6 is reserved and reads as 1.
  EXPECT_EQ(thread.word, 0x1372);
}

// Stays in its body until `go` is set, so its priority can be read while it is still running.
class TWaitingThread : public TThread {
 public:
  TEvent go{TEvent::Kind::ManualReset};

 protected:
  void Execute() override { WaitForSingle(go); }
};

TEST(Win32Thread, EachPriorityStepIsTheSystemsOwn) {
  for (const TThreadPriority step :
       {TThreadPriority::Idle, TThreadPriority::Lowest, TThreadPriority::Lower, TThreadPriority::Normal,
        TThreadPriority::Higher, TThreadPriority::Highest, TThreadPriority::TimeCritical}) {
    TWaitingThread thread;
    thread.SetPriority(step);
    thread.Start();
    // Until the thread has run far enough to apply it, it reports normal.
    for (int i = 0; i < 200 && thread.NiceValue() != NiceOf(step); ++i) Sleep(5);
    // The poll gives up after 200 sleeps of 5 ms, about a second, and a wrong step then fails
    // here. EXPECT rather than ASSERT, so the lines that release and join the thread still run.
    EXPECT_EQ(thread.NiceValue(), NiceOf(step));
    thread.go.Set();
    thread.WaitFor();
  }
}

TEST(Win32Event, WaitsReturnTheLowestSetAndConsumeOnlyAutoResetEvents) {
  TEvent manual(TEvent::Kind::ManualReset);
  TEvent automatic(TEvent::Kind::AutoReset);
  TEvent never(TEvent::Kind::AutoReset);
  std::array<TEvent*, 3> events = {&never, &automatic, &manual};
  EXPECT_EQ(WaitForAny(events, 0), WaitTimeout);
  manual.Set();
  automatic.Set();
  // Both are set; index 1 wins over 2 although `manual` was set first, and this wait consumes
  // `automatic`. The next two waits both return 2, since a manual-reset event stays set.
  EXPECT_EQ(WaitForAny(events, 0), 1);
  EXPECT_EQ(WaitForAny(events, 0), 2);
  EXPECT_EQ(WaitForAny(events, 0), 2);
  manual.Reset();
  // Times out only if `automatic` was indeed consumed above and Reset cleared `manual`.
  EXPECT_EQ(WaitForAny(events, 30), WaitTimeout);
  std::thread setter([&] {
    Sleep(20);
    never.Set();
  });
  // No timeout: the wait must be woken by the other thread's Set, about 20 ms later.
  EXPECT_EQ(WaitForAny(events), 0);
  setter.join();
}

TEST(Win32Process, AProcessIsKnownByItsIdAndItsCreationTime) {
  const TProcessIdentity me = ThisProcess();
  EXPECT_EQ(me.pid, static_cast<std::int64_t>(GetCurrentProcessId()));
  EXPECT_TRUE(StillRuns(me));
  TProcessIdentity reused = me;
  // Same id, different creation time: this is how a process that inherited a dead one's id looks,
  // and it must not pass for the original.
  reused.startTime += 1;
  EXPECT_FALSE(StillRuns(reused));
  const timespec boot = BootTime();
  EXPECT_LT(boot.tv_sec, RealTimeNow().tv_sec);
}

class Win32Take : public TWin32TestFolder {};

TEST_F(Win32Take, TheStateFolderIsUnderLocalAppData) {
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(TakeStateFolder(), std::string(local) + "\\Hibarune");
}

TEST_F(Win32Take, ARecordIsHeldWhileItsTakeRunsAndGoneAfter) {
  const std::string take = Path("take.ogg");
  std::string recordPath;
  {
    TTakeRecord record(Path("state"), take);
    recordPath = record.RecordPath();
    const std::vector<std::string> records = TakeRecordPaths(Path("state"));
    ASSERT_EQ(records.size(), 1u);
    // A second opening of the record while `record` still holds it, hence InUse. Both objects end
    // with this block, and the record's file must be gone after it.
    TStoredTake stored(records[0]);
    EXPECT_EQ(stored.State(), TStoredTake::TState::InUse);
  }
  EXPECT_TRUE(TakeRecordPaths(Path("state")).empty());
  // RemoveDirectoryW removes only an empty folder, so the record has to be gone first.
  RemoveDirectoryW(Wide(Path("state")).c_str());
}

}  // namespace
}  // namespace hibarune
