// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// SIGTERM, SIGINT, SIGHUP and SIGQUIT end the program the way closing the window does: the event loop quits, the
// window is destroyed and a running recording is finished into a complete file. SIGXFSZ is ignored while
// the object exists, so that a write past a file-size limit fails like a write to a full disk. The signal handler only
// writes a byte into a socket pair; the main thread's event loop reads it and asks the application to
// quit, since nothing else may be done inside a signal handler. Before it quits it says so (Requested),
// for whatever would otherwise hold the end up: a box waiting for the user, a full disk's retries.
// After the first such signal the four take their default action again: a second one ends the program
// at once, whatever it is waiting for (a take left unfinished is finished at the next start).
//
// One instance at a time, created and destroyed on the main thread after the QApplication exists.
#include <QObject>
#include <csignal>

class QSocketNotifier;

namespace hibarune {

class TShutdownSignals : public QObject {
  Q_OBJECT

 public:
  TShutdownSignals();
  ~TShutdownSignals() override;

 signals:
  // A signal asks the program to end; the quit follows once the connected slots have run.
  void Requested();

 private:
  void Received();

  bool installed_ = false;
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previousTerm_ {};
  struct sigaction previousInt_ {};
  struct sigaction previousHup_ {};
  struct sigaction previousQuit_ {};
  struct sigaction previousXfsz_ {};
};

}  // namespace hibarune
