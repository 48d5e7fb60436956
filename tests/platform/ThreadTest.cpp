// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/Event.h"
#include "platform/Fpu.h"
#include "platform/ThreadRules.h"

namespace hibarune::test {
namespace {

class TProbeThread : public TThread {
 public:
  TProbeThread() = default;
  explicit TProbeThread(const char* name) : TThread(name) {}
  ~TProbeThread() override {
    Terminate();
    release.Set();
    WaitFor();
  }
  std::atomic<int> runs{0};
  std::atomic<std::uint16_t> controlWord{0};
  char name[16] = {};  // the thread's name as it saw it; read after WaitFor
  TEvent started{TEvent::Kind::ManualReset};
  TEvent release{TEvent::Kind::AutoReset};

 protected:
  void Execute() override {
    runs.fetch_add(1);
    controlWord.store(GetX87ControlWord());
    pthread_getname_np(pthread_self(), name, sizeof name);
    started.Set();
    while (!Terminated()) WaitForSingle(release);
  }
};

TEST(Thread, RunsItsBodyOnceOnlyAfterStart) {
  TProbeThread t;
  EXPECT_FALSE(WaitForSingle(t.started, 50));
  EXPECT_EQ(t.runs.load(), 0);
  t.Start();
  // A second Start must be harmless; the count of runs stays 1.
  t.Start();
  ASSERT_TRUE(WaitForSingle(t.started, 5000));
  t.Terminate();
  t.release.Set();
  t.WaitFor();
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(Thread, StartsWithTheDefaultControlWord) {
  SetX87ControlWord(MaskedFpuControl);  // the starting thread's own word must not leak into the new one
  TProbeThread t;
  t.Start();
  ASSERT_TRUE(WaitForSingle(t.started, 5000));
  EXPECT_EQ(t.controlWord.load() & X87ControlBits, DefaultFpuControl);
  // Puts this thread's own word back, since later tests run on the same thread.
  LoadDefaultFpuControl();
}

// The benchmark's table of threads, top -H and gdb tell the threads apart by this name.
TEST(Thread, RunsUnderTheNameItWasGiven) {
  TProbeThread t("hibarune-probe");
  t.Start();
  ASSERT_TRUE(WaitForSingle(t.started, 5000));
  // Read once the thread has been joined: the join orders its write before this read.
  t.Terminate();
  t.release.Set();
  t.WaitFor();
  EXPECT_STREQ(t.name, "hibarune-probe");
}

TEST(Thread, PriorityAppliesBeforeAndAfterStart) {
  TProbeThread t;
  t.SetPriority(TThreadPriority::Lower);
  t.Start();
  ASSERT_TRUE(WaitForSingle(t.started, 5000));
  EXPECT_EQ(t.NiceValue(), NiceOf(TThreadPriority::Lower));
  t.SetPriority(TThreadPriority::Higher);
  // Raising needs the right to; without it the thread falls back to normal.
  EXPECT_EQ(t.NiceValue(), geteuid() == 0 ? NiceOf(TThreadPriority::Higher) : 0);
  EXPECT_EQ(t.GetPriority(), TThreadPriority::Higher);
}

class TThrowingThread : public TThread {
 protected:
  void Execute() override { throw std::runtime_error("the body failed"); }
};

// The owner learns why its thread ended, as from the VCL thread's FatalException.
TEST(Thread, KeepsWhatEscapedItsBodyForTheOwner) {
  TThrowingThread thread;
  EXPECT_EQ(thread.FatalException(), nullptr);
  thread.Start();
  // The exception is looked at only after the wait, when the body has surely ended.
  thread.WaitFor();
  ASSERT_NE(thread.FatalException(), nullptr);
  try {
    std::rethrow_exception(thread.FatalException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the body failed");
  }
  TProbeThread quiet;
  quiet.Start();
  ASSERT_TRUE(WaitForSingle(quiet.started, 5000));
  quiet.Terminate();
  quiet.release.Set();
  quiet.WaitFor();
  EXPECT_EQ(quiet.FatalException(), nullptr);
}

TEST(Thread, WaitForWithoutStartReturns) {
  TProbeThread t;
  t.WaitFor();
  SUCCEED();
}

// Each thread asks the kernel who it is once; a fork's child, whose one thread is a copy of the forking
// thread, must not go on with the copy's answers. Forked from a worker, that thread is the child's first.
TEST(ThreadRules, AForkedChildAsksAgainWhoItsThreadIs) {
  EXPECT_TRUE(OnMainThread());
  EXPECT_EQ(CurrentThreadId(), getpid());
  int status = -1;
  std::thread([&] {
    const pid_t worker = CurrentThreadId();
    if (OnMainThread() || worker == getpid()) return;
    const pid_t child = ::fork();
    if (child == 0) ::_exit(OnMainThread() && CurrentThreadId() == getpid() && CurrentThreadId() != worker ? 0 : 1);
    if (child > 0) ::waitpid(child, &status, 0);
  }).join();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

#ifdef HIBARUNE_CHECK_THREADS
// Where the thread rules are checked, each kind of check stops the process only for the wrong caller,
// naming the operation and the rule; the right caller goes on.
TEST(ThreadRulesDeathTest, OwnerThreadChecksStopOnlyAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_TRUE(OnMainThread());
  CheckOnMainThread("Owner");
  EXPECT_DEATH(std::thread([] { CheckOnMainThread("Owner"); }).join(), "thread rule broken: Owner off the main thread");
  const std::thread::id main = std::this_thread::get_id();
  CheckOnThread(main, "Owner", "off its owner's thread");
  EXPECT_DEATH(std::thread([main] { CheckOnThread(main, "Owner", "off its owner's thread"); }).join(),
               "thread rule broken: Owner off its owner's thread");
}

TEST(ThreadRulesDeathTest, NotOnThreadChecksStopOnlyThatThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::thread::id main = std::this_thread::get_id();
  std::thread([main] { CheckNotOnThread(main, "Away", "on the main thread"); }).join();
  CheckNotOnThread(std::thread::id{}, "Away", "on no thread at all");
  EXPECT_DEATH(CheckNotOnThread(main, "Away", "on the main thread"), "thread rule broken: Away on the main thread");
  // A rule only a library can tell, asked through CheckRule: the question is put, and its answer counts.
  int asked = 0;
  CheckRule([&] { return ++asked == 0; }, "Asked", "never");
  EXPECT_EQ(asked, 1);
  EXPECT_DEATH(CheckRule([] { return true; }, "Asked", "on the loop's thread"),
               "thread rule broken: Asked on the loop's thread");
}

TEST(ThreadRulesDeathTest, ABusyMarkCountsOnlyWhileHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<int> inside{0};
  const auto idle = [&] { CheckRule([&] { return inside.load() != 0; }, "Restart", "while producing"); };
  {
    const TBusyMark outer(inside);
    const TBusyMark nested(inside);
    EXPECT_EQ(inside.load(), 2);
    EXPECT_DEATH(idle(), "thread rule broken: Restart while producing");
  }
  EXPECT_EQ(inside.load(), 0);
  idle();
}
#endif

}  // namespace
}  // namespace hibarune::test
