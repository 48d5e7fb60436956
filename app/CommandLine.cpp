// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "platform/ThreadRules.h"

namespace hibarune {

namespace {

void DescribeOptions(QCommandLineParser& parser) {
  QCoreApplication::setApplicationVersion(QStringLiteral(HIBARUNE_VERSION));
  parser.setApplicationDescription(
      QStringLiteral("Records stereo sound from the default capture device into an Ogg Vorbis file.\n"
                     "The window opens unless an option below asks for something else."));
  // Qt's own options are single-dash words; read as clusters of letters, "-reverse" would hold a "v".
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.addHelpOption();
  parser.addVersionOption();
}

}  // namespace

void AnswerInformationRequest(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  DescribeOptions(parser);
  // Qt's options are unknown to this parser, so its verdict on the rest waits for the QApplication.
  parser.parse(arguments);
  if (!parser.isSet(QStringLiteral("help")) && !parser.isSet(QStringLiteral("help-all")) &&
      !parser.isSet(QStringLiteral("version")))
    return;
  // A core application needs no display; the parser takes the program's name from it. Only the
  // request itself goes to the printer, so Qt's options beside it do not turn it into an error.
  QCoreApplication application(argc, argv);
  QCommandLineParser printer;
  DescribeOptions(printer);
  const QString request = parser.isSet(QStringLiteral("version"))    ? QStringLiteral("--version")
                          : parser.isSet(QStringLiteral("help-all")) ? QStringLiteral("--help-all")
                                                                     : QStringLiteral("--help");
  printer.process(QStringList{arguments.constFirst(), request});
}

bool AcceptRemainingArguments() {
  CheckOnMainThread("AcceptRemainingArguments");
  QCommandLineParser parser;
  DescribeOptions(parser);
  QString problem;
  if (!parser.parse(QCoreApplication::arguments()))
    problem = parser.errorText();
  else if (!parser.positionalArguments().isEmpty())
    problem = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
  if (problem.isEmpty()) return true;
  const QByteArray name = QCoreApplication::applicationName().toLocal8Bit();
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for the options.\n", name.constData(),
               problem.toLocal8Bit().constData(), name.constData());
  return false;
}

}  // namespace hibarune
