// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ShutdownSignals.h"
#include "platform/ThreadRules.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace hibarune {

namespace {

// [0] is read by the event loop, [1] written by the handler. Plain ints: the handler may touch
// nothing else.
int signalSockets[2] = {-1, -1};

extern "C" void OnShutdownSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  // A full socket already holds a pending request; losing this byte loses nothing.
  [[maybe_unused]] const ssize_t written = ::write(signalSockets[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

TShutdownSignals::TShutdownSignals() {
  CheckOnMainThread("TShutdownSignals");
  // A file-size limit (ulimit -f, a service manager's) would otherwise end the program in the middle of
  // a write; ignored, the write fails with EFBIG and is reported and retried as on a full disk.
  ::sigaction(SIGXFSZ, nullptr, &previousXfsz_);
  ::signal(SIGXFSZ, SIG_IGN);
  // Without the socket pair the signals keep their default action: the program still runs, it only
  // loses the orderly end of a recording on SIGTERM, SIGINT, SIGHUP and SIGQUIT.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalSockets) != 0) {
    signalSockets[0] = signalSockets[1] = -1;
    return;
  }
  installed_ = true;
  notifier_ = new QSocketNotifier(signalSockets[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TShutdownSignals::Received);

  struct sigaction action {};
  action.sa_handler = OnShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previousTerm_);
  ::sigaction(SIGINT, &action, &previousInt_);
  // The terminal the program was started from has closed: the recording is finished all the same.
  ::sigaction(SIGHUP, &action, &previousHup_);
  // Ctrl+\ in the terminal, or a quit sent to the program: a user asking it to end, not a crash worth a
  // core dump at the price of the recording's last moments.
  ::sigaction(SIGQUIT, &action, &previousQuit_);
}

TShutdownSignals::~TShutdownSignals() {
  CheckOnMainThread("~TShutdownSignals");
  ::sigaction(SIGXFSZ, &previousXfsz_, nullptr);
  if (!installed_) return;
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGHUP, &previousHup_, nullptr);
  ::sigaction(SIGQUIT, &previousQuit_, nullptr);
  delete notifier_;
  ::close(signalSockets[0]);
  ::close(signalSockets[1]);
  signalSockets[0] = signalSockets[1] = -1;
}

void TShutdownSignals::Received() {
  char bytes[16];
  while (::read(signalSockets[0], bytes, sizeof bytes) > 0) {
  }
  // The end may still wait on a disk, or on a loop that no longer runs (the window's end is past the
  // event loop): one more signal must not be lost in that wait.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
  emit Requested();
  QCoreApplication::quit();
}

}  // namespace hibarune
