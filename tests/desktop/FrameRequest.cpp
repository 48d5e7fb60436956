// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the program by the Wayland tests: a headless compositor has no pointer to click the
// title bar Qt draws on the window, so this makes the very call that bar's maximise button makes
// (the window's states toggled by Qt::WindowMaximized), whenever a line arrives on the FIFO named by
// HIBARUNE_FRAME_REQUESTS. "maximise" toggles maximised, "fullscreen" toggles full screen; such a
// compositor has no keyboard either, so "click NAME" clicks the window's button of that object name.
// Each request is acknowledged on standard error, so the test knows it was made.
#include <fcntl.h>
#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void ServeRequests(int fd) {
  char line[64];
  const ssize_t got = read(fd, line, sizeof line - 1);
  if (got <= 0) return;
  line[got] = '\0';
  if (char* end = std::strchr(line, '\n')) *end = '\0';
  if (std::strncmp(line, "click ", 6) == 0) {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* button = top->findChild<QAbstractButton*>(QString::fromLatin1(line + 6))) {
        button->click();
        std::fprintf(stderr, "frame request: %s clicked\n", line + 6);
      }
    return;
  }
  const Qt::WindowState state = std::strncmp(line, "fullscreen", 10) == 0 ? Qt::WindowFullScreen : Qt::WindowMaximized;
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (!window->isVisible() || window->title() != QStringLiteral("Hibarune")) continue;
    window->setWindowStates(window->windowStates() ^ state);
    std::fprintf(stderr, "frame request: %s made\n", state == Qt::WindowFullScreen ? "fullscreen" : "maximise");
  }
}

void WatchRequests() {
  const char* path = std::getenv("HIBARUNE_FRAME_REQUESTS");
  if (path == nullptr) return;
  // Read and write, so that the FIFO never reads as ended between two writers.
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd] { ServeRequests(fd); });
}

__attribute__((constructor)) void Install() { qAddPreRoutine(WatchRequests); }

}  // namespace
