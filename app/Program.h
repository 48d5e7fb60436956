#pragma once
// The program after its modules are initialised and the QApplication exists: names the application,
// creates the main window, runs the event loop and destroys the window again. Returns the loop's exit
// code. The window is shown unless its creation failed; the loop then ends at once.
//
// SIGTERM, SIGINT, SIGHUP and the session manager's request to save end a running recording properly, as
// closing the window does.
namespace hibarune {

class TDialogs;

int RunApplication(TDialogs& Dialogs);

}  // namespace hibarune
