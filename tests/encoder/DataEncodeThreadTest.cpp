// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder/DataEncodeThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "tests/encoder/EncoderTestSupport.h"
#include "tests/support/OggCheck.h"

namespace hibarune::test {
namespace {

using Access = TOggVorbisEncoderTestAccess;
using Bytes = std::vector<std::uint8_t>;

// Blocks of distinct sound (a tone and noise seeded by the block's number), so that the decoded result
// depends on which blocks were encoded and in which order.
Bytes NumberedBlock(int number, std::size_t frames) {
  std::mt19937 random(static_cast<unsigned>(number) * 7919u + 1u);
  std::uniform_int_distribution<int> noise(-3000, 3000);
  Bytes block(frames * 4);
  for (std::size_t i = 0; i < frames * 2; ++i) {
    const double tone = 8000 * std::sin(0.01 * (number % 50 + 1) * static_cast<double>(i));
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(tone + noise(random)));
    block[i * 2] = static_cast<std::uint8_t>(s);
    block[i * 2 + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  return block;
}

// The reference: the same blocks pushed one by one from a single thread.
TDecodedVorbis EncodeInOrder(const std::vector<Bytes>& blocks) {
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(out);
  for (const auto& b : blocks) encoder.AddData(b.data(), static_cast<std::uint32_t>(b.size()));
  encoder.EndEncode();
  encoder.WritePages(out);
  return DecodeVorbis(out.Bytes());
}

TEST(EncodeNext, ReportsWhetherMoreBlocksWereWaiting) {
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(out);
  const std::vector<Bytes> blocks = {NumberedBlock(1, 3000), NumberedBlock(2, 3000), NumberedBlock(3, 3000)};
  // The worker has had no wake-up yet, so it touches nothing: this thread may encode in its place.
  EXPECT_FALSE(Access::EncodeNext(encoder));
  EXPECT_EQ(Access::PageCount(encoder), 0);
  for (const auto& b : blocks) Access::QueueSilently(encoder, b);
  EXPECT_TRUE(Access::EncodeNext(encoder));
  EXPECT_TRUE(Access::EncodeNext(encoder));
  EXPECT_FALSE(Access::EncodeNext(encoder));
  EXPECT_EQ(Access::InputCount(encoder), 0);
  EXPECT_FALSE(Access::EncodeNext(encoder));
  encoder.EndEncode();
  encoder.WritePages(out);
  EXPECT_EQ(CheckOggStream(out.Bytes()), "");
  EXPECT_EQ(DecodeVorbis(out.Bytes()).samples, EncodeInOrder(blocks).samples);
}

#ifdef HIBARUNE_CHECK_THREADS
// A second call while one is encoding (here the worker's own block asking for the next) would mix two
// blocks in libvorbis's buffers: the check stops the process instead.
TEST(EncodeNextDeathTest, TwoCallsAtOnceStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TOggVorbisEncoder encoder;
        TMemoryStream out;
        encoder.BeginEncode(2, 44100, 16, 0.5f);
        Access::FailAtBlock(encoder, [&] { Access::EncodeNext(encoder); });
        Access::QueueSilently(encoder, NumberedBlock(1, 3000));
        Access::QueueSilently(encoder, NumberedBlock(2, 3000));
        Access::Wake(encoder);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "thread rule broken: TOggVorbisEncoder::EncodeNext while another call encodes");
}
#endif

TEST(Worker, WaitsForItsFirstWakeUpThenEncodesEverythingQueuedWithoutSleeping) {
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(out);
  const std::vector<Bytes> blocks = {NumberedBlock(1, 5000), NumberedBlock(2, 5000), NumberedBlock(3, 5000)};
  for (const auto& b : blocks) Access::QueueSilently(encoder, b);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Access::InputCount(encoder), 3) << "the worker started before its first wake-up";
  // One wake-up for three blocks: a worker that slept between blocks would leave two behind.
  Access::Wake(encoder);
  EXPECT_TRUE(Eventually([&] { return Access::InputCount(encoder) == 0; }));

  // Asleep now: a block queued without a wake-up stays; a push wakes it.
  const std::vector<Bytes> more = {NumberedBlock(4, 5000), NumberedBlock(5, 5000)};
  Access::QueueSilently(encoder, more[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Access::InputCount(encoder), 1) << "the worker polls instead of sleeping";
  encoder.AddData(more[1].data(), static_cast<std::uint32_t>(more[1].size()));
  EXPECT_TRUE(Eventually([&] { return Access::InputCount(encoder) == 0; }));
  encoder.EndEncode();
  encoder.WritePages(out);
  std::vector<Bytes> all = blocks;
  all.insert(all.end(), more.begin(), more.end());
  EXPECT_EQ(DecodeVorbis(out.Bytes()).samples, EncodeInOrder(all).samples);
}

TEST(Worker, EndingWithBlocksQueuedEncodesThemAllAndEndsWithTheEndOfStreamPage) {
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(out);
  std::vector<Bytes> blocks;
  for (int i = 0; i < 20; ++i) {
    blocks.push_back(NumberedBlock(i, 4410));
    Access::QueueSilently(encoder, blocks.back());
  }
  encoder.EndEncode();  // its own wake-up is the first one
  encoder.WritePages(out);
  EXPECT_EQ(CheckOggStream(out.Bytes()), "");
  EXPECT_EQ(DecodeVorbis(out.Bytes()).samples, EncodeInOrder(blocks).samples);
}

// Many producers push small blocks with pauses of random length, so the worker keeps going to sleep
// just as a block arrives, while the main thread writes pages. Producers note the order in which their
// blocks entered the queue; the result must decode exactly like those blocks pushed in that order.
TEST(Worker, NoWakeUpIsLostUnderManyProducers) {
  constexpr int Producers = 6, BlocksEach = 60;
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(out);

  std::mutex orderLock;
  std::vector<Bytes> order;
  std::atomic<int> running{Producers};
  std::vector<std::thread> producers;
  for (int p = 0; p < Producers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 random(static_cast<unsigned>(p) + 100);
      for (int k = 0; k < BlocksEach; ++k) {
        const Bytes block = NumberedBlock(p * BlocksEach + k, 64 + random() % 1500);
        const auto cut = static_cast<std::uint32_t>(random() % (block.size() + 1));
        {
          std::lock_guard lock(orderLock);
          encoder.AddDataPair(block.data(), cut, block.data() + cut, static_cast<std::uint32_t>(block.size()) - cut);
          order.push_back(block);
        }
        const auto pause = random() % 4;
        if (pause == 0) std::this_thread::yield();
        if (pause == 1) std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) encoder.WritePages(out);
  for (auto& t : producers) t.join();
  // Without EndEncode's own wake-up: a lost wake-up leaves blocks queued with the worker asleep.
  EXPECT_TRUE(Eventually([&] { return Access::InputCount(encoder) == 0; })) << "a wake-up was lost";
  encoder.EndEncode();
  encoder.WritePages(out);
  EXPECT_EQ(CheckOggStream(out.Bytes()), "");
  const auto decoded = DecodeVorbis(out.Bytes());
  const auto reference = EncodeInOrder(order);
  std::size_t frames = 0;
  for (const auto& b : order) frames += b.size() / 4;
  EXPECT_EQ(decoded.Frames(), frames);
  EXPECT_TRUE(decoded.samples == reference.samples) << "blocks lost, doubled or out of order";
}

// A worker that fails (here: at its third block) is never silent. Its failure comes out once, either
// from ThrowWorkerFailure while the recording goes on or from EndEncode; nothing is queued for it from
// then on, and the pages of what it did encode still make a stream that ends properly.
class FailingWorker : public testing::TestWithParam<bool> {};

TEST_P(FailingWorker, ReportsOnceQueuesNothingMoreAndKeepsWhatWasEncoded) {
  const bool askedWhileRunning = GetParam();
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(out);
  int taken = 0;
  Access::FailAtBlock(encoder, [&] {
    if (++taken == 3) throw std::runtime_error("worker broke");
  });
  const std::vector<Bytes> blocks = {NumberedBlock(1, 17640), NumberedBlock(2, 17640), NumberedBlock(3, 17640)};
  for (const auto& b : blocks) encoder.AddData(b.data(), static_cast<std::uint32_t>(b.size()));
  ASSERT_TRUE(Eventually([&] { return Access::WorkerFailed(encoder); }));
  EXPECT_NO_THROW(encoder.WritePages(out));

  const Bytes later = NumberedBlock(4, 17640);
  encoder.AddData(later.data(), static_cast<std::uint32_t>(later.size()));
  EXPECT_EQ(Access::InputCount(encoder), 0) << "a block was queued for a worker that has ended";

  auto expectFailure = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "the worker's failure did not come out";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "worker broke");
    }
  };
  if (askedWhileRunning) {
    expectFailure([&] { encoder.ThrowWorkerFailure(); });
    EXPECT_NO_THROW(encoder.ThrowWorkerFailure());
    EXPECT_NO_THROW(encoder.EndEncode());
  } else {
    expectFailure([&] { encoder.EndEncode(); });
  }
  EXPECT_FALSE(encoder.Encoding());
  encoder.WritePages(out);
  const auto decoded = DecodeVorbis(out.Bytes());
  EXPECT_EQ(decoded.error, "");
  // The first two blocks were encoded; libvorbis keeps back the overlap of its last block.
  EXPECT_GT(decoded.Frames(), 17640u);
  EXPECT_LE(decoded.Frames(), 2 * 17640u);
  const auto walk = WalkOggPages(out.Bytes());
  ASSERT_EQ(walk.error, "");
  EXPECT_TRUE(walk.pages.back().eos);
  EXPECT_EQ(CheckOggStream(out.Bytes()), "");
  const std::string path = testing::TempDir() + "hibarune_failed_worker_" + std::to_string(getpid()) + ".ogg";
  {
    TFileStream file(path);
    file.Write(out.Bytes().data(), out.Bytes().size());
  }
  EXPECT_EQ(OgginfoComplaints(path), "");
  std::remove(path.c_str());

  // The encoder is whole again: the next encoding neither fails nor reports the old failure.
  Access::FailAtBlock(encoder, nullptr);
  TMemoryStream next;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(next);
  encoder.AddData(later.data(), static_cast<std::uint32_t>(later.size()));
  EXPECT_NO_THROW(encoder.ThrowWorkerFailure());
  EXPECT_NO_THROW(encoder.EndEncode());
  encoder.WritePages(next);
  EXPECT_EQ(CheckOggStream(next.Bytes(), 17640), "");
}

INSTANTIATE_TEST_SUITE_P(Reported, FailingWorker, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WhileRunning" : "AtTheEnd"; });

}  // namespace
}  // namespace hibarune::test
