// SPDX-License-Identifier: GPL-3.0-or-later
// The level meters on a stepped virtual device: the test writes the ring and sets the read cursor
// itself, then runs one meter tick at a time.
#include <gtest/gtest.h>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "app/LevelMeter.h"
#include "app/MainWindow.h"
#include "app/PaintBox.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/MainTestAccess.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t RingBytes = 352800;
// The tick of resting meters (ms).
constexpr int RestingTick = 500;

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return main.LvUpdate->isActive() || !dialogs.boxes.empty(); }, 5s));
    ASSERT_TRUE(dialogs.boxes.empty());
    // The test ticks by hand.
    main.LvUpdate->stop();
    buffer = driver->LastBuffer();
    ASSERT_NE(buffer, nullptr);
    Silence();
  }

  void Silence() {
    const std::vector<std::uint8_t> zeros(RingBytes, 0);
    buffer->Write(0, zeros);
  }

  void PutFrame(std::uint32_t offset, std::int16_t left, std::int16_t right) {
    std::uint8_t frame[4];
    std::memcpy(frame, &left, 2);
    std::memcpy(frame + 2, &right, 2);
    buffer->Write(offset, frame);
  }

  void ReadCursorAt(std::uint32_t position) { buffer->SetCursors(position, position); }

  // One tick, and the lit heights it drew.
  std::pair<int, int> Tick() {
    TMainTestAccess::LvUpdateTimer(main);
    return {ShownLitHeight(main.LvMeterL), ShownLitHeight(main.LvMeterR)};
  }

  // What Advance produces: this sample in both channels of every frame.
  std::int16_t produced = 0;
  TSelectedVirtualDriver driver{[this] {
    TVirtualCaptureConfig config = Stepped();
    config.Generator = [this](std::uint64_t, std::span<std::uint8_t> out) {
      for (std::size_t i = 0; i + 2 <= out.size(); i += 2) std::memcpy(out.data() + i, &produced, 2);
    };
    return config;
  }()};
  TDialogsRecorder dialogs;
  TMain main{dialogs};
  TVirtualCaptureBuffer* buffer = nullptr;
};

TEST_F(MeterTest, ASingleMostNegativeSampleLightsTheWholeMeterThenItFallsFivePercentATick) {
  PutFrame(5000, -32768, 0);
  ReadCursorAt(10000);
  EXPECT_EQ(Tick(), std::make_pair(130, 0));
  EXPECT_EQ(main.LevelL, 1.0f);
  EXPECT_EQ(main.LevelR, 0.0f);

  Silence();
  std::vector<int> heights;
  for (int tick = 1; tick <= 95; ++tick) heights.push_back(Tick().first);
  EXPECT_EQ(std::vector<int>(heights.begin(), heights.begin() + 4), (std::vector<int>{123, 117, 111, 105}));
  EXPECT_EQ(heights[12], 66);
  EXPECT_EQ(heights[13], 63);
  // The lit part vanishes once 130 × level falls below 1: after 95 silent ticks, not before.
  EXPECT_EQ(heights[93], 1);
  EXPECT_EQ(heights[94], 0);
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(MeterTest, ASteadyPeakAlternatesBetweenItselfAndNinetyFivePercent) {
  for (std::uint32_t offset = 0; offset < RingBytes; offset += 4) PutFrame(offset, -32768, 32767);
  ReadCursorAt(200000);
  const std::pair<int, int> expected[] = {{130, 129}, {123, 123}, {130, 129}, {123, 123}, {130, 129}};
  for (const auto& heights : expected) EXPECT_EQ(Tick(), heights);
  // An odd number of ticks ends on the peak itself.
  EXPECT_EQ(main.LevelR, static_cast<float>(32767.0L / 32768.0L));
}

struct TWindowCase {
  const char* name;
  std::uint32_t readPosition;
  std::uint32_t loudOffset;
  bool inWindow;
};

class MeterWindowTest : public MeterTest, public ::testing::WithParamInterface<TWindowCase> {};

// The meters see exactly the 10000 bytes before the read cursor, wrapping to the end of the ring
// when the cursor is near its start.
TEST_P(MeterWindowTest, OnlyTheNewestTenThousandBytesCount) {
  const TWindowCase& c = GetParam();
  PutFrame(c.loudOffset, -32768, -32768);
  ReadCursorAt(c.readPosition);
  const int expected = c.inWindow ? 130 : 0;
  EXPECT_EQ(Tick(), std::make_pair(expected, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Positions, MeterWindowTest,
    ::testing::Values(TWindowCase{"FirstFrame", 50000, 40000, true}, TWindowCase{"LastFrame", 50000, 49996, true},
                      TWindowCase{"JustBefore", 50000, 39996, false}, TWindowCase{"AtTheCursor", 50000, 50000, false},
                      TWindowCase{"WrapEndOfRing", 4000, 352796, true},
                      TWindowCase{"WrapStartOfWindow", 4000, 346800, true},
                      TWindowCase{"WrapBeforeWindow", 4000, 346796, false},
                      TWindowCase{"WrapStartOfRing", 4000, 0, true}, TWindowCase{"WrapNearCursor", 4000, 3996, true},
                      TWindowCase{"CursorAtZero", 0, 342800, true}, TWindowCase{"CursorAtZeroBefore", 0, 342796, false},
                      TWindowCase{"NoWrapExactly", 10000, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts the runs of a paint box's handler, whether a paint event or a drawing at once ran it.
struct TPaintCounter {
  explicit TPaintCounter(TPaintBox* box) {
    box->OnPaint = [this, handler = box->OnPaint](TCanvas& canvas) {
      ++paints;
      handler(canvas);
    };
  }
  int paints = 0;
};

struct TDrawCase {
  const char* name;
  std::int16_t left;  // the peak put into the window for this tick
  std::int16_t right;
  int ticks;  // ticks with that sound; the counts are of the last one
  int leftPaints;
  int rightPaints;
};

// A tick draws, before it returns, exactly the meters whose lit height changed; in silence it draws
// nothing at all.
TEST_F(MeterTest, EachTickDrawsTheMetersWhoseHeightChangedAndNothingElse) {
  TPaintCounter left(main.LvMeterL), right(main.LvMeterR);
  const TDrawCase cases[] = {
      {"silence from the start", 0, 0, 3, 0, 0},
      {"left rises", -32768, 0, 1, 1, 0},
      {"left falls, right still", 0, 0, 1, 1, 0},
      {"both rise", -32768, 32767, 1, 1, 1},
      {"the same peak again: both fall by 5 %", -32768, 32767, 1, 1, 1},
      {"silence long after: nothing left to fall", 0, 0, 120, 0, 0},
      {"a peak too small to light a pixel", 200, 200, 1, 0, 0},
  };
  ReadCursorAt(10000);
  // Whatever the start-up ticks left on the meters dies away first.
  for (int tick = 0; tick < 120; ++tick) TMainTestAccess::LvUpdateTimer(main);
  for (const TDrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    Silence();
    PutFrame(100, c.left, c.right);
    for (int tick = 0; tick < c.ticks; ++tick) {
      left.paints = right.paints = 0;
      TMainTestAccess::LvUpdateTimer(main);
    }
    EXPECT_EQ(left.paints, c.leftPaints);
    EXPECT_EQ(right.paints, c.rightPaints);
    // What is on screen is what the levels say.
    EXPECT_EQ(ShownLitHeight(main.LvMeterL), static_cast<int>(130.0L * main.LevelL));
    EXPECT_EQ(ShownLitHeight(main.LvMeterR), static_cast<int>(130.0L * main.LevelR));
  }
}

TEST_F(MeterTest, ARepaintDrawsTheLevelsAsTheyAre) {
  PutFrame(100, 0, -16384);
  ReadCursorAt(10000);
  EXPECT_EQ(Tick(), std::make_pair(0, 65));
  const float held = main.LevelR;
  for (int repaint = 0; repaint < 2; ++repaint) {
    main.LvMeterR->repaint();
    EXPECT_EQ(ShownLitHeight(main.LvMeterR), 65);
  }
  EXPECT_EQ(main.LevelR, held);
}

// A window system that has the window's pixels sent again (here: after a window above the meters
// goes away) gets the levels of the last tick, not what the window held when Qt last painted it.
TEST_F(MeterTest, MetersUncoveredShowTheLastTick) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
  ReadCursorAt(10000);
  // Whatever the start-up ticks left dies away, and a paint makes the window's copy unlit.
  for (int tick = 0; tick < 120; ++tick) TMainTestAccess::LvUpdateTimer(main);
  main.repaint();
  PutFrame(100, -32768, -16384);
  ASSERT_EQ(Tick(), std::make_pair(130, 65));

  QWidget cover(nullptr, Qt::ToolTip);
  cover.setGeometry(QRect(main.LvMeterPanelL->mapToGlobal(QPoint(-10, -10)), QSize(40, 160)));
  cover.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return cover.windowHandle()->isExposed(); }, 2s));
  ProcessEventsFor(100ms);
  cover.hide();
  ASSERT_TRUE(ProcessEventsUntil([&] { return ShownLitHeight(main.LvMeterL) != -1; }, 2s));
  ProcessEventsFor(100ms);
  EXPECT_EQ(ShownLitHeight(main.LvMeterL), 130);
  EXPECT_EQ(ShownLitHeight(main.LvMeterR), 65);
}

// A second of dark meters with nothing recorded lets them rest: a slower tick, and a slower delivery
// asked of the device. The first tick with a pixel to light wakes them; sound too faint to light one
// does not; and a recording keeps them awake.
TEST_F(MeterTest, DarkMetersRestUntilThereIsSomethingToShow) {
  ReadCursorAt(10000);
  for (int tick = 0; tick < 120; ++tick) TMainTestAccess::LvUpdateTimer(main);
  EXPECT_EQ(main.LvUpdate->interval(), RestingTick);
  EXPECT_EQ(buffer->DeliveryInterval(), 100u);

  PutFrame(100, 200, 200);
  EXPECT_EQ(Tick(), std::make_pair(0, 0));
  EXPECT_EQ(main.LvUpdate->interval(), RestingTick);

  PutFrame(100, 0, 300);
  EXPECT_EQ(Tick(), std::make_pair(0, 1));
  EXPECT_EQ(main.LvUpdate->interval(), 32);
  EXPECT_EQ(buffer->DeliveryInterval(), 24u);

  Silence();
  main.Recording = true;
  for (int tick = 0; tick < 200; ++tick) TMainTestAccess::LvUpdateTimer(main);
  main.Recording = false;
  EXPECT_EQ(main.LvUpdate->interval(), 32);
  EXPECT_EQ(buffer->DeliveryInterval(), 24u);
}

// Resting meters tick every 500 ms, longer than the 10000 bytes (56.7 ms) an awake tick reads, so a
// click of 10 or 20 ms could fall whole between what two ticks read. Every click must light the
// meters, whatever its phase against the ticks, and however the device's deliveries fall: a tick's
// worth at every tick, nothing at one and two at the next (a tick before a delivery), or two at once
// (a late tick). The starting cursors move round the ring, so clicks and scans also wrap its end.
TEST_F(MeterTest, RestingMetersSeeEveryShortClickWhereverItFalls) {
  constexpr std::uint32_t TickBytes = 44100 * 4 * RestingTick / 1000;
  const struct {
    const char* name;
    std::uint32_t frames;
  } clicks[] = {{"10 ms", 441}, {"20 ms", 882}};
  const std::vector<std::uint32_t> deliveries[] = {
      {TickBytes, TickBytes, TickBytes}, {0, 2 * TickBytes, TickBytes}, {2 * TickBytes, 0, TickBytes}};
  std::uint32_t base = 0;
  int missed = 0;
  for (const auto& click : clicks) {
    for (const auto& moves : deliveries) {
      for (std::uint32_t phase = 0; phase < TickBytes; phase += 4 * 53 * 5) {
        SCOPED_TRACE(std::string(click.name) + " click " + std::to_string(phase) + " bytes after a tick at " +
                     std::to_string(base) + ", moves " + std::to_string(moves[0]) + "/" + std::to_string(moves[1]));
        Silence();
        main.LevelL = main.LevelR = 0;
        ReadCursorAt(base);
        for (int tick = 0; tick < 40 && main.LvUpdate->interval() != RestingTick; ++tick) Tick();
        ASSERT_EQ(main.LvUpdate->interval(), RestingTick) << "the meters do not rest";
        for (std::uint32_t frame = 0; frame < click.frames; ++frame)
          PutFrame((base + phase + 4 * frame) % RingBytes, -20000, 20000);
        std::uint32_t position = base;
        bool lit = false;
        for (const std::uint32_t move : moves) {
          position = (position + move) % RingBytes;
          ReadCursorAt(position);
          const auto [left, right] = Tick();
          if (left > 0 && right > 0) lit = true;
        }
        if (!lit) ++missed;
        EXPECT_TRUE(lit);
        base = (base + 100004) % RingBytes;
      }
    }
  }
  EXPECT_EQ(missed, 0);
}

// Resting meters tick seldom. Sound that would light them wakes them as it arrives, not at their next
// tick (which here would take an hour); sound too quiet to light a pixel of 130 leaves them resting.
TEST_F(MeterTest, SoundThatWouldLightRestingMetersWakesThemAsItArrives) {
  const struct {
    std::int16_t sample;
    bool wakes;
    int lit;
  } cases[] = {{252, false, 0}, {-253, true, 1}, {16384, true, 65}, {-32768, true, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE("sample " + std::to_string(c.sample));
    Silence();
    main.LevelL = main.LevelR = 0;
    ReadCursorAt(40000);
    for (int tick = 0; tick < 40 && main.LvUpdate->interval() != RestingTick; ++tick) Tick();
    ASSERT_EQ(main.LvUpdate->interval(), RestingTick) << "the meters do not rest";
    main.LvUpdate->start(std::chrono::hours(1));
    produced = c.sample;
    buffer->Advance(4 * 441);
    const bool woke = ProcessEventsUntil([&] { return main.LvUpdate->interval() == 32; }, c.wakes ? 5s : 300ms);
    main.LvUpdate->stop();
    if (!woke) main.LvUpdate->setInterval(RestingTick);  // resting still, at their own pace again
    EXPECT_EQ(woke, c.wakes);
    EXPECT_EQ(ShownLitHeight(main.LvMeterL), c.lit);
    EXPECT_EQ(ShownLitHeight(main.LvMeterR), c.lit);
  }
}

// A resting tick that comes after the ring has filled more than once since the last one has lost
// count of the laps: it scans the whole ring.
TEST_F(MeterTest, ARestingTickLateByMoreThanTheRingScansAllOfIt) {
  ReadCursorAt(200000);
  for (int tick = 0; tick < 40 && main.LvUpdate->interval() != RestingTick; ++tick) Tick();
  ASSERT_EQ(main.LvUpdate->interval(), RestingTick);
  // Just after the cursor: the oldest sound of the ring, which a tick on time has already seen.
  PutFrame(200000, -32768, -32768);
  EXPECT_EQ(Tick(), std::make_pair(0, 0));
  ProcessEventsFor(2100ms);
  EXPECT_EQ(Tick(), std::make_pair(130, 130));
}

// Awake ticks against a device that delivers its sound a fragment at a time, on made-up clocks: the
// timer on time (32 ms), late (40 ms) or much later (64 ms); fragments of the size the meters ask
// for, of the tests' server (50 ms) and of two ticks (64 ms). For a one-frame click at every phase,
// each tick shows exactly the newest 10000 bytes before the read cursor: its level is the one a tick
// of that window gives, wherever the tick before looked. With the meters' own fragments and a timer
// on time, no click falls between two ticks' windows. The clicks start near the end of the ring, so
// windows also wrap it.
TEST_F(MeterTest, EveryAwakeTickShowsTheNewestWindowAtEveryPace) {
  constexpr std::uint32_t RingFrames = RingBytes / 4;
  constexpr std::uint32_t WindowFrames = 2500;
  // Awake meters ask the device for their own fragment size.
  ReadCursorAt(10000);
  PutFrame(100, -32768, -32768);
  Tick();
  const std::uint32_t ownDelivery = buffer->DeliveryInterval();
  ASSERT_EQ(main.LvUpdate->interval(), 32);
  PutFrame(100, 0, 0);
  // A recording keeps the meters awake through the dark stretches between clicks.
  main.Recording = true;
  std::chrono::steady_clock::time_point now{};
  TMainTestAccess::SetMeterClock(main, [&now] { return now; });

  for (const std::uint32_t tickMs : {32u, 40u, 64u}) {
    for (const std::uint32_t deliveryMs : {ownDelivery, 50u, 64u}) {
      SCOPED_TRACE("ticks of " + std::to_string(tickMs) + " ms, fragments of " + std::to_string(deliveryMs) + " ms");
      const std::uint64_t deliveryFrames = deliveryMs * 441 / 10;
      // Tick k comes at frame k * tickMs * 44.1 of the stream; the read cursor then stands at the
      // end of the last fragment delivered.
      auto tickFrame = [&](std::uint64_t k) { return k * tickMs * 441 / 10; };
      auto cursorAt = [&](std::uint64_t k) { return tickFrame(k) / deliveryFrames * deliveryFrames; };
      const std::uint64_t first = RingFrames * 3ull - 3000;  // the stream has filled the ring 3 times
      int wrong = 0;
      int unlit = 0;           // clicks in a tick's window that lit nothing
      int betweenWindows = 0;  // clicks in no tick's window
      for (std::uint64_t click = first; click < first + 2 * 64 * 441 / 10; click += 7) {
        main.LevelL = main.LevelR = 0;
        float expected = 0;
        bool seen = false;
        bool inSomeWindow = false;
        PutFrame(static_cast<std::uint32_t>(click % RingFrames * 4), -32768, 32767);
        std::uint64_t k = click * 10 / (tickMs * 441);
        for (; cursorAt(k) < click + 1 + WindowFrames; ++k) {
          now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(k * tickMs));
          const std::uint64_t cursor = cursorAt(k);
          ReadCursorAt(static_cast<std::uint32_t>(cursor % RingFrames * 4));
          TMainTestAccess::LvUpdateTimer(main);
          const bool inWindow = click < cursor && cursor - click <= WindowFrames;
          inSomeWindow = inSomeWindow || inWindow;
          expected = NextLevel(expected, inWindow ? 32768 : 0);
          if (main.LevelL != expected && wrong++ < 5)
            ADD_FAILURE() << "click at frame " << click << ", tick " << k << " (cursor " << cursor << "): level "
                          << main.LevelL << ", the newest window gives " << expected;
          if (MeterBar(*main.LvMeterL, main.LevelL) > 0) seen = true;
        }
        PutFrame(static_cast<std::uint32_t>(click % RingFrames * 4), 0, 0);
        if (inSomeWindow && !seen) ++unlit;
        if (!inSomeWindow) ++betweenWindows;
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(unlit, 0);
      if (tickMs == 32 && deliveryMs == ownDelivery) {
        EXPECT_EQ(betweenWindows, 0) << "clicks fell between two ticks' windows";
      }
    }
  }
  main.Recording = false;
}

// Awake, a tick reads the newest 10000 bytes and nothing older, however far the cursor moved since
// the tick before.
TEST_F(MeterTest, AnAwakeTickReadsOnlyTheNewestWindowHoweverLate) {
  ReadCursorAt(10000);
  Tick();
  ASSERT_EQ(main.LvUpdate->interval(), 32);
  PutFrame(60000 - 10004, -32768, -32768);
  ReadCursorAt(60000);
  EXPECT_EQ(Tick(), std::make_pair(0, 0));
  PutFrame(60000 - 10000, -32768, -32768);
  EXPECT_EQ(Tick(), std::make_pair(130, 130));
}

struct TOutOfSightCase {
  const char* name;
  void (*leave)(QWidget&);
  void (*come_back)(QWidget&);
};

class MeterOutOfSightTest : public MeterTest, public ::testing::WithParamInterface<TOutOfSightCase> {};

// Nobody sees the meters: no tick at all, and the device delivers seldom, also when capture starts
// while the window is away (the timer started by the start-up or by a returning device). Seen again,
// they show the sound of the moment before the timer's first interval has passed.
TEST_P(MeterOutOfSightTest, NoTickWhileOutOfSightAndOneAtOnceWhenSeenAgain) {
  ReadCursorAt(10000);
  main.LvUpdate->start();
  ASSERT_TRUE(ProcessEventsUntil([&] { return main.LvUpdate->interval() == 32; }, 1s));
  ASSERT_EQ(buffer->DeliveryInterval(), 24u);

  GetParam().leave(main);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !main.LvUpdate->isActive(); }, 2s));
  EXPECT_EQ(buffer->DeliveryInterval(), 200u);
  PutFrame(6000, -32768, 16384);
  ProcessEventsFor(200ms);
  EXPECT_EQ(main.LevelL, 0.0f);
  main.LvUpdate->start();
  ProcessEventsFor(200ms);
  EXPECT_FALSE(main.LvUpdate->isActive());
  EXPECT_EQ(main.LevelL, 0.0f);

  GetParam().come_back(main);
  // The levels as the timer starts again came from the tick of the return itself, not from the
  // timer's first tick 32 ms later. (A minimised window returns at once; a hidden one when the
  // window system exposes it again.)
  float levelAtReturn = -1;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        levelAtReturn = main.LevelL;
        return main.LvUpdate->isActive();
      },
      2s));
  EXPECT_EQ(levelAtReturn, 1.0f);
  EXPECT_EQ(main.LevelL, 1.0f);
  EXPECT_EQ(main.LevelR, 0.5f);
  EXPECT_EQ(main.LvUpdate->interval(), 32);
  EXPECT_EQ(buffer->DeliveryInterval(), 24u);
  ProcessEventsFor(100ms);
  EXPECT_EQ(ShownLitHeight(main.LvMeterR), static_cast<int>(130.0L * main.LevelR));
  EXPECT_GT(ShownLitHeight(main.LvMeterL), 0);
  EXPECT_TRUE(dialogs.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, MeterOutOfSightTest,
                         ::testing::Values(TOutOfSightCase{"Minimised", [](QWidget& w) { w.showMinimized(); },
                                                           [](QWidget& w) { w.showNormal(); }},
                                           TOutOfSightCase{"Hidden", [](QWidget& w) { w.hide(); },
                                                           [](QWidget& w) { w.show(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records the lit height each drawing of a meter box puts on the screen or in the window's paint.
struct TLitRecorder {
  explicit TLitRecorder(TPaintBox* box) {
    box->OnPaint = [this, handler = box->OnPaint](TCanvas& canvas) {
      TRecordingCanvas recording(canvas);
      handler(recording);
      drawn.push_back(recording.lit);
    };
  }
  struct TRecordingCanvas final : TCanvas {
    explicit TRecordingCanvas(TCanvas& inner) : inner(inner) {}
    void FillRect(const QRect& rect, const QColor& colour) override {
      if (colour == MeterLitColour) lit = rect.height();
      inner.FillRect(rect, colour);
    }
    TCanvas& inner;
    int lit = -1;
  };
  std::vector<int> drawn;
};

struct TMissedTicksCase {
  const char* name;
  void (*leave)(QWidget&);
  void (*come_back)(QWidget&);
  std::chrono::milliseconds away;
};

class MeterMissedTicksTest : public MeterTest, public ::testing::WithParamInterface<TMissedTicksCase> {};

// Out of sight the meters do not tick, but the first drawing when they are seen again shows what
// they would hold had every 32 ms tick run in the silence meanwhile: a full meter is dark after 4 s
// (95 ticks take it there), and after 1 s shows the level of 31 ticks of decay, lit still.
TEST_P(MeterMissedTicksTest, BackInSightTheyShowTheLevelOfEveryTickMissed) {
  const TMissedTicksCase& c = GetParam();
  std::chrono::steady_clock::time_point now(std::chrono::hours(5));
  TMainTestAccess::SetMeterClock(main, [&now] { return now; });
  PutFrame(6000, -32768, -32768);
  ReadCursorAt(10000);
  ASSERT_EQ(Tick(), std::make_pair(130, 130));
  Silence();
  // Running, but the test's ticks are the only ones before the window goes.
  main.LvUpdate->start(std::chrono::hours(1));
  c.leave(main);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !main.LvUpdate->isActive(); }, 2s));

  now += c.away;
  float level = 1.0f;
  for (int tick = 0; tick < c.away / 32ms; ++tick) level = NextLevel(level, 0);
  const int expected = LitHeight(130, level);
  TLitRecorder left(main.LvMeterL), right(main.LvMeterR);
  c.come_back(main);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !left.drawn.empty() && !right.drawn.empty(); }, 2s));
  EXPECT_EQ(left.drawn.front(), expected);
  EXPECT_EQ(right.drawn.front(), expected);
  ProcessEventsFor(50ms);
  EXPECT_TRUE(dialogs.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, MeterMissedTicksTest,
                         ::testing::Values(TMissedTicksCase{"MinimisedFourSeconds",
                                                            [](QWidget& w) { w.showMinimized(); },
                                                            [](QWidget& w) { w.showNormal(); }, 4000ms},
                                           TMissedTicksCase{"MinimisedOneSecond", [](QWidget& w) { w.showMinimized(); },
                                                            [](QWidget& w) { w.showNormal(); }, 1000ms},
                                           TMissedTicksCase{"HiddenFourSeconds", [](QWidget& w) { w.hide(); },
                                                            [](QWidget& w) { w.show(); }, 4000ms},
                                           TMissedTicksCase{"HiddenOneSecond", [](QWidget& w) { w.hide(); },
                                                            [](QWidget& w) { w.show(); }, 1000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A meter timer that a failure stopped stays stopped when the window comes back: the user was told once.
TEST_F(MeterTest, MetersStoppedByAFailureStayStoppedWhenSeenAgain) {
  main.LvUpdate->stop();
  main.showMinimized();
  ProcessEventsFor(50ms);
  main.showNormal();
  ProcessEventsFor(100ms);
  EXPECT_FALSE(main.LvUpdate->isActive());
}

struct TMeterFailureCase {
  const char* name;
  TVirtualOp op;
  const char* message;
};

class MeterFailureTest : public MeterTest, public ::testing::WithParamInterface<TMeterFailureCase> {};

TEST_P(MeterFailureTest, ALastingCaptureFailureIsToldOnceAndStopsTheMeters) {
  PutFrame(100, -32768, -32768);
  ReadCursorAt(10000);
  main.LvUpdate->start();
  ASSERT_TRUE(ProcessEventsUntil([&] { return main.LevelL == 1.0f; }, 2s));
  driver->Fail(GetParam().op);
  // A real box runs its own event loop, in which the timer would go on ticking.
  dialogs.whileBoxShown = [] { ProcessEventsFor(300ms); };
  ProcessEventsFor(500ms);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  EXPECT_EQ(dialogs.boxes[0].text, QString::fromUtf8(GetParam().message));
  EXPECT_FALSE(main.LvUpdate->isActive());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, MeterFailureTest,
    ::testing::Values(TMeterFailureCase{"Position", TVirtualOp::GetCurrentPosition, "位置の取得に失敗しました。"},
                      TMeterFailureCase{"Lock", TVirtualOp::Lock, "バッファのロックに失敗しました。"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
