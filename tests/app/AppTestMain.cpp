// SPDX-License-Identifier: GPL-3.0-or-later
// The window's tests run in one QApplication on Qt's offscreen platform.
#include "tests/app/AppTestSupport.h"

int main(int argc, char* argv[]) { return hibarune::test::RunWindowTests(argc, argv); }
