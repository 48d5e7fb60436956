// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's level meters: the tick, their rest and its wake by sound, out of sight and back.
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <array>
#include <span>
#include <tuple>

#include "app/LevelMeter.h"
#include "app/MainWindow.h"
#include "app/PaintBox.h"
#include "capture/DirectSound8Capture.h"
#include "platform/Event.h"
#include "platform/ThreadRules.h"

namespace hibarune {

void TMain::LvUpdateTimer() {
  CheckOnMainThread("TMain::LvUpdateTimer");
  // Capture may start, or come back, while the window is out of sight.
  if (!MetersSeen()) {
    MetersSeenChanged();
    return;
  }
  std::pair<std::int32_t, std::int32_t> peaks;
  try {
    peaks = meterFeed_.TickPeaks(*Capture);
  } catch (...) {
    // A device that fails once is likely to fail at every tick: stop here, so the user is told once.
    LvUpdate->stop();
    if (Capture->DeviceLost()) {
      CaptureLost(std::current_exception());
      return;
    }
    throw;
  }
  const auto [peakL, peakR] = peaks;
  LevelL = NextLevel(LevelL, peakL);
  LevelR = NextLevel(LevelR, peakR);
  ShowLevels();
  const bool dark = MeterBar(*LvMeterL, LevelL) == 0 && MeterBar(*LvMeterR, LevelR) == 0;
  switch (meterFeed_.AfterTick(dark, Recording)) {
    case TMeterFeed::TRestChange::Rest: RestMeters(true); break;
    case TMeterFeed::TRestChange::Wake: RestMeters(false); break;
    case TMeterFeed::TRestChange::None: break;
  }
}

void TMain::RestMeters(bool rest) {
  meterFeed_.SetResting(rest);
  LvUpdate->setInterval(rest ? RestingMeterTick : MeterTick);
  Capture->SetDeliveryInterval(rest ? RestingDelivery : MeterDelivery);
  if (rest)
    WatchForSoundThatLights();
  else
    Capture->WatchForSound(0);
}

void TMain::WatchForSoundThatLights() {
  Capture->WatchForSound(static_cast<std::uint32_t>(std::min(QuietestLitPeak(*LvMeterL), QuietestLitPeak(*LvMeterR))));
}

void TMain::SoundArrived() {
  CheckOnMainThread("TMain::SoundArrived");
  WaitForSingle(Capture->SoundArrived(), 0);
  // A resting tick comes seldom: sound that starts just after one would wait for the next. The tick
  // runs now instead; it scans everything since the last, and what it lights wakes the meters.
  if (!meterFeed_.Resting() || !LvUpdate->isActive()) return;
  LvUpdateTimer();
  // The watch fires once: meters the tick did not wake watch again, at their own pace still.
  if (meterFeed_.Resting()) WatchForSoundThatLights();
}

bool TMain::MetersSeen() const {
  const QWindow* window = windowHandle();
  return isVisible() && !isMinimized() && window != nullptr && window->isExposed();
}

void TMain::MetersSeenChanged() {
  if (!MetersSeen()) {
    if (!LvUpdate->isActive()) return;
    LvUpdate->stop();
    metersHidden_ = true;
    meterFeed_.SetResting(false);
    try {
      Capture->WatchForSound(0);
      Capture->SetDeliveryInterval(HiddenDelivery);
    } catch (...) {
      // A device that fails here fails the tick that follows re-exposure, which tells the user.
    }
    return;
  }
  // Meters that were stopped for another reason (a failure, a lost device) stay as they are.
  if (!metersHidden_) return;
  metersHidden_ = false;
  if (!Capture || Capture->CaptureBuffer() == nullptr) return;
  try {
    RestMeters(false);
  } catch (...) {
    // The tick below meets the same failure, and tells of it as any tick does.
  }
  const bool tickDue = DecayMissedTicks();
  LvUpdate->start();
  // Back within a tick of the last one (a window system that unmaps and maps again at once): no tick
  // was missed, and one now would fall early.
  if (tickDue) Guarded([this] { LvUpdateTimer(); });
}

bool TMain::DecayMissedTicks() {
  // Every tick that would have run since the last one, but the one about to run, would have fallen by
  // 5 % at least; what sound came meanwhile is past, and the tick that follows shows the newest. Once
  // both meters are dark no further fall can light a pixel, so a long absence costs no more than that.
  const auto due = meterFeed_.TicksDue();
  for (auto missed = due - 1; missed > 0 && (MeterBar(*LvMeterL, LevelL) > 0 || MeterBar(*LvMeterR, LevelR) > 0);
       --missed) {
    LevelL = NextLevel(LevelL, 0);
    LevelR = NextLevel(LevelR, 0);
  }
  return due > 0;
}

void TMain::ShowLevels() {
  // Draw now rather than when Qt gets round to it, so each tick shows its own level; but only the
  // meters whose lit height changed, so in silence nothing is drawn.
  std::array<TPaintBox*, 2> changed{};
  std::size_t count = 0;
  for (auto [box, level, shown] : {std::tuple{LvMeterL, LevelL, shownBarL_}, std::tuple{LvMeterR, LevelR, shownBarR_}})
    if (MeterBar(*box, level) != shown) changed[count++] = box;
  TPaintBox::DrawNow(std::span(changed.data(), count));
}

// Each paint remembers the lit height it drew, so that ShowLevels draws only on a change.
void TMain::LvMeterLPaint(TCanvas& Canvas) { shownBarL_ = PaintMeter(Canvas, *LvMeterL, LevelL); }

void TMain::LvMeterRPaint(TCanvas& Canvas) { shownBarR_ = PaintMeter(Canvas, *LvMeterR, LevelR); }
// What a take asks of the meters.

void TMain::WakeMeters() {
  if (meterFeed_.Resting()) RestMeters(false);
}

bool TMain::StopMeters() {
  if (!LvUpdate->isActive()) return false;
  LvUpdate->stop();
  return true;
}

bool TMain::MetersHidden() const { return metersHidden_; }

}  // namespace hibarune
