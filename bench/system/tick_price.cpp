// SPDX-License-Identifier: GPL-3.0-or-later
// What the window's meter tick costs before it does anything: a shown window whose 32 ms timer has
// an empty handler, timed by the CPU its main thread uses. Beside wake_price (a thread that only
// sleeps) it shows what the window system's event loop adds to each wake-up, a floor that no work
// done in the tick can go below.
//
//   tick_price [SECONDS]   default 10; needs an X server (DISPLAY)
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "CpuSeconds.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
    return 2;
  }
  QWidget window;
  window.resize(200, 100);
  window.show();

  constexpr int TickMilliseconds = 32;
  long ticks = 0;
  QTimer tick;
  tick.setInterval(TickMilliseconds);
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });

  double before = 0;
  // The window's start-up (mapping, the first paint) is left out: measuring starts a second later.
  QTimer::singleShot(1000, [&] {
    ticks = 0;
    before = CpuSeconds(RUSAGE_THREAD);
    tick.start();
    QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
      tick.stop();
      const double used = CpuSeconds(RUSAGE_THREAD) - before;
      std::printf("  an empty %d ms timer in a shown window: %6.3f CPU-s per minute, %6.1f us a tick\n",
                  TickMilliseconds, used * 60 / seconds, ticks > 0 ? used / static_cast<double>(ticks) * 1e6 : 0.0);
      QApplication::quit();
    });
  });
  return QApplication::exec();
}
