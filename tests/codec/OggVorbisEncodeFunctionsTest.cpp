// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/OggVorbisEncodeFunctions.h"

#include <cpuid.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "encoder/OggVorbisEncoder.h"
#include "platform/Exception.h"
#include "platform/Fpu.h"

namespace fs = std::filesystem;

namespace {

// Loads and unloads of the fixture libraries, by library, as their constructors and destructors report.
struct TLoadCount {
  int loads = 0;
  int unloads = 0;
};
std::map<std::string, TLoadCount> fixtureEvents;

}  // namespace

namespace {

// Failures of operator new on demand, on the test's own thread: the `countdown`-th allocation from
// arming calls `raise`, and with `onwards` every allocation after it too (memory gone for good). What
// `raise` throws need not be std::bad_alloc: it stands for anything that can go wrong in there.
struct TAllocationFault {
  long countdown = 0;  // 0: disarmed
  bool onwards = false;
  void (*raise)() = nullptr;
  int fired = 0;
};
thread_local TAllocationFault allocationFault;

}  // namespace

// Not inlined: g++ would take the inlined free() for a mismatch with the new-expression it pairs with.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (allocationFault.countdown > 0 && --allocationFault.countdown == 0) {
    if (allocationFault.onwards) allocationFault.countdown = 1;
    ++allocationFault.fired;
    allocationFault.raise();
  }
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" __attribute__((visibility("default"))) void hibarune_fixture_event(const char* library, int loaded) {
  // Called inside dlopen and dlclose, which an exception must never cross.
  const long countdown = std::exchange(allocationFault.countdown, 0);
  TLoadCount& count = fixtureEvents[library];
  (loaded ? count.loads : count.unloads) += 1;
  allocationFault.countdown = countdown;
}

namespace hibarune {
namespace {

const fs::path Fixtures = HIBARUNE_CODEC_FIXTURES;

enum class Content { Complete, Lacking, Missing, Directory, NotALibrary };

// Builds a library folder in which each of the three files is one of the fixtures, absent, a directory
// or a text file. Fresh copies every time, so no library is already loaded under the same file.
fs::path MakeLibraryFolder(const std::string& name, Content ogg, Content vorbis, Content vorbisenc) {
  const fs::path dir = fs::path(testing::TempDir()) / ("hibarune_codec_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto place = [&](const char* file, Content content) {
    const fs::path target = dir / file;
    switch (content) {
      case Content::Complete: fs::copy_file(Fixtures / "complete" / file, target); break;
      case Content::Lacking: fs::copy_file(Fixtures / "lacking" / file, target); break;
      case Content::Missing: break;
      case Content::Directory: fs::create_directory(target); break;
      case Content::NotALibrary: std::ofstream(target) << "not a shared object\n"; break;
    }
  };
  place(OggLibraryFile, ogg);
  place(VorbisLibraryFile, vorbis);
  place(VorbisEncLibraryFile, vorbisenc);
  return dir;
}

bool IsResident(const fs::path& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

struct TFailureCase {
  const char* name;
  Content ogg, vorbis, vorbisenc;
  const char* message;
  // Libraries that must have been loaded, and released, exactly once.
  std::vector<std::string> loaded;
};

class BindingFailure : public testing::TestWithParam<TFailureCase> {};

TEST_P(BindingFailure, FailsWithItsMessageAndReleasesEachLoadedLibraryOnce) {
  const TFailureCase& c = GetParam();
  const fs::path dir = MakeLibraryFolder(c.name, c.ogg, c.vorbis, c.vorbisenc);
  fixtureEvents.clear();
  try {
    TOggVorbisEncodeFunctions binding(dir.string());
    FAIL() << "the binding was built";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), c.message);
    // The system's reason goes with the fixed text, for the box's second line and the log.
    EXPECT_FALSE(e.Cause().empty());
    std::printf("cause: %s\n", e.Cause().c_str());
  }
  std::map<std::string, TLoadCount> expected;
  for (const auto& library : c.loaded) expected[library] = {1, 1};
  EXPECT_EQ(fixtureEvents.size(), expected.size());
  for (const auto& [library, count] : expected) {
    EXPECT_EQ(fixtureEvents[library].loads, 1) << library;
    EXPECT_EQ(fixtureEvents[library].unloads, 1) << library;
  }
  for (const char* file : {OggLibraryFile, VorbisLibraryFile, VorbisEncLibraryFile})
    EXPECT_FALSE(IsResident(dir / file)) << file;

  // Module initialisation swallows the same failure.
  InitializeCodecModule(dir.string());
  EXPECT_EQ(VorbisFunctions, nullptr);
  FinalizeCodecModule();
  fs::remove_all(dir);
}

const char* const Missing = "DLL が足りません。";
const char* const MissingLibrariesText =
    "処理に必要な DLL（libogg.so.0, libvorbis.so.0, libvorbisenc.so.2）が見つかりません。";
const char* const LoadFailed = "DLL の読み込みに失敗しました。";

INSTANTIATE_TEST_SUITE_P(
    Cases, BindingFailure,
    testing::Values(
        TFailureCase{"ogg_missing", Content::Missing, Content::Complete, Content::Complete, Missing, {}},
        TFailureCase{"vorbisenc_missing", Content::Complete, Content::Complete, Content::Missing, Missing, {}},
        TFailureCase{"vorbis_is_a_directory", Content::Complete, Content::Directory, Content::Complete, Missing, {}},
        TFailureCase{"vorbisenc_not_a_library",
                     Content::Complete,
                     Content::Complete,
                     Content::NotALibrary,
                     LoadFailed,
                     {"ogg", "vorbis"}},
        TFailureCase{"ogg_not_a_library",
                     Content::NotALibrary,
                     Content::Complete,
                     Content::Complete,
                     LoadFailed,
                     {"vorbis", "vorbisenc"}},
        TFailureCase{"vorbis_lacks_an_entry_point",
                     Content::Complete,
                     Content::Lacking,
                     Content::Complete,
                     LoadFailed,
                     {"ogg", "vorbis", "vorbisenc"}}),
    [](const testing::TestParamInfo<TFailureCase>& info) { return std::string(info.param.name); });

struct TStartUpFailure {
  const char* name;
  void (*raise)();
  const char* cause;
};

// Start-up survives whatever goes wrong while the binding is built, at every allocation on the way:
// the binding stays empty, each library loaded before the failure is released again, the failure is
// kept as the cause, and the encoder then refuses to exist with its fixed text and that cause, as it
// does when the libraries are missing.
TEST(BindingStartUp, AnyFailureLeavesNoBindingAndTheEncoderSaysWhy) {
  const TStartUpFailure failures[] = {
      {"memory exhausted", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"a standard exception", [] { throw std::runtime_error("injected failure"); }, "injected failure"},
      {"an exception of no standard type", [] { throw 42; }, "an exception of unknown type"},
  };
  const fs::path dir = MakeLibraryFolder("startup", Content::Complete, Content::Complete, Content::Complete);
  const std::string folder = dir.string();  // made before arming: the test's own allocations must not fail
  for (const TStartUpFailure& f : failures) {
    SCOPED_TRACE(f.name);
    int failed = 0;
    for (long at = 1;; ++at) {
      SCOPED_TRACE("allocation " + std::to_string(at));
      fixtureEvents.clear();
      allocationFault = {at, false, f.raise};
      InitializeCodecModule(folder);
      const bool fired = allocationFault.fired > 0;
      allocationFault = {};
      if (!fired) {
        // Fewer allocations than `at`: the binding was built, and every earlier one has been tried.
        EXPECT_NE(VorbisFunctions, nullptr);
        EXPECT_EQ(CodecLoadFailure(), "");
        break;
      }
      ++failed;
      EXPECT_EQ(VorbisFunctions, nullptr);
      EXPECT_EQ(CodecLoadFailure(), f.cause);
      for (const auto& [library, count] : fixtureEvents) EXPECT_EQ(count.loads, count.unloads) << library;
      for (const char* file : {OggLibraryFile, VorbisLibraryFile, VorbisEncLibraryFile})
        EXPECT_FALSE(IsResident(dir / file)) << file;
      try {
        TOggVorbisEncoder encoder;
        ADD_FAILURE() << "an encoder without the binding";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), MissingLibrariesText);
        EXPECT_EQ(e.Cause(), f.cause);
      }
    }
    EXPECT_GT(failed, 0);
    FinalizeCodecModule();
  }

  // Memory gone for good from some allocation on: the failure's own handling cannot allocate either.
  for (long at = 1;; ++at) {
    SCOPED_TRACE("allocations from " + std::to_string(at));
    allocationFault = {at, true, [] { throw std::bad_alloc(); }};
    InitializeCodecModule(folder);
    const bool fired = allocationFault.fired > 0;
    allocationFault = {};
    if (!fired) break;
    EXPECT_EQ(VorbisFunctions, nullptr);
    EXPECT_FALSE(CodecLoadFailure().empty());
    for (const char* file : {OggLibraryFile, VorbisLibraryFile, VorbisEncLibraryFile})
      EXPECT_FALSE(IsResident(dir / file)) << file;
  }
  FinalizeCodecModule();
  fs::remove_all(dir);
}

TEST(Binding, CompleteLibrariesLoadOnceAndAreReleasedOnceByTheDestructor) {
  const fs::path dir = MakeLibraryFolder("complete", Content::Complete, Content::Complete, Content::Complete);
  fixtureEvents.clear();
  LoadDefaultFpuControl();
  {
    TOggVorbisEncodeFunctions binding(dir.string());
    // The fixtures' start-up code changed the control word and left a flag pending.
    EXPECT_EQ(GetX87ControlWord() & X87ControlBits, DefaultFpuControl);
    EXPECT_EQ(GetX87StatusWord() & 0x3F, 0) << "exception flags pending after loading";
    for (const char* library : {"ogg", "vorbis", "vorbisenc"}) {
      EXPECT_EQ(fixtureEvents[library].loads, 1) << library;
      EXPECT_EQ(fixtureEvents[library].unloads, 0) << library;
    }
    EXPECT_TRUE(IsResident(dir / VorbisLibraryFile));
  }
  for (const char* library : {"ogg", "vorbis", "vorbisenc"}) {
    EXPECT_EQ(fixtureEvents[library].loads, 1) << library;
    EXPECT_EQ(fixtureEvents[library].unloads, 1) << library;
  }
  for (const char* file : {OggLibraryFile, VorbisLibraryFile, VorbisEncLibraryFile})
    EXPECT_FALSE(IsResident(dir / file)) << file;
  fs::remove_all(dir);
}

TEST(Binding, ANamedFolderIsTheOnlyPlaceLooked) {
  // The libraries sit in the current directory, but the folder named is empty: the binding must not
  // fall back on the current directory or the system's copies.
  const fs::path beside = MakeLibraryFolder("cwd", Content::Complete, Content::Complete, Content::Complete);
  const fs::path empty = MakeLibraryFolder("empty", Content::Missing, Content::Missing, Content::Missing);
  const fs::path before = fs::current_path();
  fs::current_path(beside);
  InitializeCodecModule(empty.string());
  EXPECT_EQ(VorbisFunctions, nullptr);
  InitializeCodecModule("");
  EXPECT_EQ(VorbisFunctions, nullptr);
  fs::current_path(before);
  fs::remove_all(beside);
  fs::remove_all(empty);
}

TEST(Binding, SystemLibrariesLoadAndFinalisationEmptiesTheBinding) {
  InitializeCodecModule();
  ASSERT_NE(VorbisFunctions, nullptr) << "libogg0, libvorbis0a and libvorbisenc2 must be installed";
  vorbis_info info;
  VorbisFunctions->vorbis_info_init(&info);
  // The quality is a float all the way into the library; 0.5 at 44100 Hz stereo is a valid set-up.
  EXPECT_EQ(VorbisFunctions->vorbis_encode_init_vbr(&info, 2, 44100, 0.5f), 0);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.rate, 44100);
  VorbisFunctions->vorbis_info_clear(&info);
  FinalizeCodecModule();
  EXPECT_EQ(VorbisFunctions, nullptr);
}

#if defined(__i386__) || defined(__x86_64__)

// The gate itself, around functions of a library that does to the x87 unit what codec code does.
class CallGate : public testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen((Fixtures / "libfixture_fpu.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    divide_ = reinterpret_cast<double (*)(double, double)>(dlsym(library_, "fixture_divide"));
    controlWord_ = reinterpret_cast<int (*)()>(dlsym(library_, "fixture_control_word"));
    leaveMess_ = reinterpret_cast<void (*)()>(dlsym(library_, "fixture_leave_mess"));
    ASSERT_TRUE(divide_ && controlWord_ && leaveMess_);
    LoadDefaultFpuControl();
  }
  void TearDown() override {
    LoadDefaultFpuControl();
    if (library_) dlclose(library_);
  }
  static void ExpectDefaultAndNothingPending() {
    EXPECT_EQ(GetX87ControlWord() & X87ControlBits, DefaultFpuControl);
    EXPECT_EQ(GetX87StatusWord() & 0x3F, 0) << "exception flags pending";
  }

  void* library_ = nullptr;
  double (*divide_)(double, double) = nullptr;
  int (*controlWord_)() = nullptr;
  void (*leaveMess_)() = nullptr;
};

TEST_F(CallGate, TheCallRunsWithEveryExceptionMasked) {
  EXPECT_EQ(TOggVorbisEncodeFunctions::CallGated(controlWord_) & X87ControlBits, MaskedFpuControl);
  ExpectDefaultAndNothingPending();
}

TEST_F(CallGate, DivisionByZeroInsideTheLibraryRaisesNothing) {
  const double q = TOggVorbisEncodeFunctions::CallGated(divide_, 1.0, 0.0);
  EXPECT_TRUE(std::isinf(q));
  ExpectDefaultAndNothingPending();
}

TEST_F(CallGate, WhatTheLibraryLeavesBehindIsUndone) {
  TOggVorbisEncodeFunctions::CallGated(leaveMess_);
  ExpectDefaultAndNothingPending();
}

using CallGateDeathTest = CallGate;

// Without the gate, the same division under the default word is fatal: the fixture really traps. (A
// sanitizer build reports the SIGFPE itself and exits instead of dying of it.)
#if defined(__x86_64__)
// XGETBV with ECX=1 reports which register states are in use; bit 2 is the AVX registers' upper halves.
bool UpperHalvesReportable() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __builtin_cpu_supports("avx2") && __get_cpuid_count(0xD, 1, &a, &b, &c, &d) && (a & 4) != 0;
}

int UpperHalvesInUse() {
  unsigned lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return static_cast<int>((lo >> 2) & 1);
}

// Plain-SSE code (the codec libraries) pays for every vector instruction while the upper halves are
// dirty; a thread can start with them dirty, since it inherits its creator's registers.
TEST(CallGateVectorState, TheCallRunsWithTheUpperHalvesClean) {
  if (!UpperHalvesReportable()) GTEST_SKIP() << "this processor cannot report the AVX register state";
  asm volatile("vpcmpeqd %%ymm1, %%ymm1, %%ymm1" ::: "xmm1");
  ASSERT_EQ(UpperHalvesInUse(), 1) << "the test could not dirty the upper halves";
  EXPECT_EQ(TOggVorbisEncodeFunctions::CallGated(&UpperHalvesInUse), 0);
}
#endif

TEST_F(CallGateDeathTest, WithoutTheGateTheSameDivisionTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LoadDefaultFpuControl();
        std::printf("%f\n", divide_(1.0, 0.0));
        std::fflush(stdout);
        std::_Exit(0);
      },
      [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
      },
      "^$|FPE");
}

TEST(CallGateMethods, RealCodecCallsLeaveTheDefaultWord) {
  InitializeCodecModule();
  ASSERT_NE(VorbisFunctions, nullptr);
  SetX87ControlWord(MaskedFpuControl);  // whatever the thread had before, the gate leaves the default
  vorbis_info info;
  VorbisFunctions->vorbis_info_init(&info);
  EXPECT_EQ(GetX87ControlWord() & X87ControlBits, DefaultFpuControl);
  VorbisFunctions->vorbis_encode_init_vbr(&info, 2, 44100, 1.0f);
  VorbisFunctions->vorbis_info_clear(&info);
  EXPECT_EQ(GetX87ControlWord() & X87ControlBits, DefaultFpuControl);
  EXPECT_EQ(GetX87StatusWord() & 0x3F, 0);
  FinalizeCodecModule();
}

#endif

}  // namespace
}  // namespace hibarune
