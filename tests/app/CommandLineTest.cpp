// SPDX-License-Identifier: GPL-3.0-or-later
// The real program's command line, run as a separate process: the information options answer
// without a display, next to Qt's own options too, and whatever the program does not know is
// refused before a window opens.
#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace hibarune::test {
namespace {

struct TCommandLineCase {
  const char* name;
  QStringList arguments;
  bool display;  // false: no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM
  int exitCode;
  QString stdoutHas;
  QString stderrHas;
};

void PrintTo(const TCommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<TCommandLineCase> {};

const QString kVersionLine = QStringLiteral("hibarune " HIBARUNE_VERSION "\n");

TEST_P(CommandLineTest, AnswersOrRefusesWithoutOpeningTheWindow) {
  const TCommandLineCase& c = GetParam();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove(QStringLiteral("DISPLAY"));
  environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
  environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
  // A display the test owns: Qt's offscreen platform opens no window anywhere.
  if (c.display) environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(HIBARUNE_PROGRAM), c.arguments);
  ASSERT_TRUE(program.waitForStarted());
  // The window would keep the program running: not ending is the failure this bound catches.
  if (!program.waitForFinished(60000)) {
    program.kill();
    program.waitForFinished();
    FAIL() << "still running after a minute: the window opened";
  }
  const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
  const QString err = QString::fromLocal8Bit(program.readAllStandardError());
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), c.exitCode) << err.toStdString();
  if (c.stdoutHas == kVersionLine)
    EXPECT_EQ(out, kVersionLine);
  else
    EXPECT_TRUE(out.contains(c.stdoutHas)) << out.toStdString();
  EXPECT_TRUE(err.contains(c.stderrHas)) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        TCommandLineCase{"Version", {"--version"}, false, 0, kVersionLine, {}},
        TCommandLineCase{"ShortVersion", {"-v"}, false, 0, kVersionLine, {}},
        // Read as a cluster of letters, -reverse would hold a -v and print the version.
        TCommandLineCase{"VersionBesideQtOption", {"-reverse", "--version"}, false, 0, kVersionLine, {}},
        TCommandLineCase{"Help", {"--help"}, false, 0, "-v, --version", {}},
        TCommandLineCase{"HelpAll", {"--help-all"}, false, 0, "-v, --version", {}},
        TCommandLineCase{"UnknownOption", {"--bogus"}, true, 1, {}, "Unknown option 'bogus'"},
        TCommandLineCase{"StrayArgument", {"take1.ogg"}, true, 1, {}, "Unexpected argument 'take1.ogg'"},
        // Qt takes its own options out before the rest is judged.
        TCommandLineCase{"QtOptionThenStray", {"-platform", "offscreen", "x"}, true, 1, {}, "Unexpected argument 'x'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
