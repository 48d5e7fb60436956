// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program after its modules are initialised and the QApplication exists: names the application,
// creates the main window, runs the event loop and destroys the window again. Returns the loop's exit
// code. The window is shown unless its creation failed; the loop then ends at once.
//
// SIGTERM, SIGINT, SIGHUP, SIGQUIT and the session manager's request to save end a running recording
// properly, as closing the window does; a second of those signals ends the program at once
// (ShutdownSignals.h).
namespace hibarune {

class TDialogs;

int RunApplication(TDialogs& Dialogs);

// Loads Qt's own Japanese texts (file dialog, box buttons) from the distribution's Qt translations,
// whatever the user's locale, so they match the window. Needs the QApplication; a missing catalogue
// is logged and Qt's English texts stay.
void InstallQtTranslations();

// Before the QApplication exists: false, after one line on standard error, when no display can be
// meant (the platform would be X11 or Wayland, and neither DISPLAY nor WAYLAND_DISPLAY is set).
bool DisplayReachable();

// Before the QApplication exists: X11 images go to the server over the socket rather than through
// shared memory, unless the user's environment says otherwise (QT_XCB_NO_MITSHM set either way).
void PreferSocketImages();

// Around the QApplication's construction: if the platform cannot be opened after all (a DISPLAY that
// nobody answers), Qt's fatal error becomes one line on standard error naming the cause, and the
// process ends with status 1. Qt's platform warnings are held meanwhile and passed on after
// Release(), so a good start loses none of them. Main thread only; one at a time.
class TDisplayFailureGuard {
 public:
  TDisplayFailureGuard();
  ~TDisplayFailureGuard();
  void Release();

  TDisplayFailureGuard(const TDisplayFailureGuard&) = delete;
  TDisplayFailureGuard& operator=(const TDisplayFailureGuard&) = delete;

 private:
  bool released_ = false;
};

}  // namespace hibarune
