// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's command line. It knows --help (with --help-all) and --version, which print and end
// the program before a library is loaded or a display opened, so they work on a machine without
// either. Qt's application object takes its own options (-platform, -display, -session, ...) out of
// the arguments; anything left after that is refused.
namespace hibarune {

// Before any application object exists. Prints the help or the version and ends the process with
// status 0 when an argument asks for it; returns otherwise, whatever else the arguments hold.
void AnswerInformationRequest(int argc, char* argv[]);

// Once the QApplication exists, on the main thread. Returns false, having written why on standard
// error, when an argument is left that the program does not know; the program then ends with
// status 1 without a window.
bool AcceptRemainingArguments();

}  // namespace hibarune
