// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hibarune::test {
namespace {

TEST(Event, AutoResetIsConsumedByTheWaitThatReturnsIt) {
  TEvent e(TEvent::Kind::AutoReset);
  EXPECT_FALSE(WaitForSingle(e, 0));
  e.Set();
  e.Set();  // no count: two sets before a wait make one
  EXPECT_TRUE(WaitForSingle(e, 0));
  EXPECT_FALSE(WaitForSingle(e, 0));
}

TEST(Event, ManualResetStaysSetUntilReset) {
  TEvent e(TEvent::Kind::ManualReset, true);
  EXPECT_TRUE(WaitForSingle(e, 0));
  EXPECT_TRUE(WaitForSingle(e, 0));
  e.Reset();
  EXPECT_FALSE(WaitForSingle(e, 0));
}

TEST(Event, WaitForAnyReturnsTheLowestSetIndexAndConsumesOnlyIt) {
  TEvent a(TEvent::Kind::AutoReset), b(TEvent::Kind::AutoReset), stop(TEvent::Kind::ManualReset);
  TEvent* events[] = {&a, &b, &stop};
  EXPECT_EQ(WaitForAny(events, 0), WaitTimeout);
  b.Set();
  stop.Set();
  EXPECT_EQ(WaitForAny(events, 0), 1);
  EXPECT_EQ(WaitForAny(events, 0), 2);
  EXPECT_EQ(WaitForAny(events, 0), 2);  // manual reset: still set
}

TEST(Event, TimeoutElapses) {
  TEvent e(TEvent::Kind::AutoReset);
  TEvent* events[] = {&e};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForAny(events, 30), WaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
}

// Many producers set one auto-reset event while a consumer counts work items: every item produced
// is seen, whatever the interleaving of Set and the consumer's wait.
TEST(Event, NoWakeUpIsLostUnderManyProducers) {
  constexpr int Producers = 8, PerProducer = 2000;
  TEvent wake(TEvent::Kind::AutoReset);
  std::atomic<int> produced{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < Producers; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < PerProducer; ++i) {
        produced.fetch_add(1, std::memory_order_release);
        wake.Set();
      }
    });
  int seen = 0;
  while (seen < Producers * PerProducer) {
    ASSERT_TRUE(WaitForSingle(wake, 5000)) << "a wake-up was lost with " << seen << " seen";
    seen = produced.load(std::memory_order_acquire);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, Producers * PerProducer);
}

}  // namespace
}  // namespace hibarune::test
