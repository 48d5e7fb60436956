// SPDX-License-Identifier: GPL-3.0-or-later
// Recording as the user drives it, on the virtual capture device: the files it writes, the controls,
// the size in the status bar, and how the window copes when a step fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/MainWindow.h"
#include "capture/DirectSound8Capture.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "encoder/OggVorbisEncoder.h"
#include "take/TakeRecord.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/MainTestAccess.h"
#include "tests/encoder/EncoderTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {
// While set, every fdatasync fails with this errno, as on a disk that cannot write back.
std::atomic<int> refusedFlushes{0};
// While set, every fdatasync first waits this many milliseconds, as on a disk slow to flush.
std::atomic<int> slowFlushesMs{0};
}  // namespace
}  // namespace hibarune::test

// This binary's own fdatasync, which the code under test calls in place of the C library's (or of a
// sanitizer's, which the next one found is then).
extern "C" int fdatasync(int fd) {
  if (const int ms = hibarune::test::slowFlushesMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (const int error = hibarune::test::refusedFlushes.load()) {
    errno = error;
    return -1;
  }
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  return next(fd);
}

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

// One segment is 0.4 s of sound: 17640 frames at 44100 Hz, with 4 bytes a frame for two 16-bit
// channels, make 70560 bytes.
constexpr std::uint32_t SegmentBytes = 70560;
constexpr std::size_t SegmentFrames = 17640;

// The qualifier test:: is needed: inside this unnamed namespace the plain name would find this
// overload and not the helper it forwards to.
std::int64_t FileSize(const QString& path) { return test::FileSize(path.toStdString()); }

// Probes the lock by trying to take it. A flock belongs to the open file description, so this
// second open conflicts with the recorder's lock even within one process. A file that cannot be
// opened counts as not held, and closing the descriptor drops a lock the probe itself obtained.
bool FileIsHeld(const QString& path) {
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Controls whose own enabled flag follows the recording state; true = enabled while not recording.
void ExpectControls(TMain& main, bool recording) {
  QWidget* const settings[] = {main.GroupBox1,       main.OggFilePath,          main.OggFilePathLabel,
                               main.EncodingQuality, main.EncodingQualityLabel, main.EncodingQualityValue,
                               main.BeginRecording};
  for (QWidget* w : settings) {
    SCOPED_TRACE(w->objectName().toStdString());
    // The attribute tells whether the control itself was disabled. isEnabled() would also be false
    // for a control that merely sits inside a disabled parent, and so could not show that its own
    // flag was switched.
    EXPECT_EQ(w->testAttribute(Qt::WA_ForceDisabled), recording);
  }
  EXPECT_EQ(main.EndRecording->isEnabled(), recording);
  // The side button keeps its own flag and is unusable only through its disabled group box.
  EXPECT_FALSE(main.OggFilePathSideButton->testAttribute(Qt::WA_ForceDisabled));
  EXPECT_EQ(main.OggFilePathSideButton->isEnabled(), !recording);
  EXPECT_EQ(main.StateUpdateTimer->isActive(), recording);
  EXPECT_EQ(main.Recording.load(), recording);
}

// An empty result means that the checker found nothing to complain about.
std::string CheckStream(const QString& path) { return CheckOggStream(ReadFileBytes(path.toStdString())); }

class RecordingTest : public ::testing::Test {
 protected:
  explicit RecordingTest(TVirtualCaptureConfig config = PacedSine()) : driver(std::move(config)) {}

  // Shows the window and waits for capture to start at the first idle moment.
  void ShowAndStartCapture() {
    main->show();
    // The wait also ends on an error box, so a failed start is reported at once with the text of
    // that box and not as a bare timeout after 5 s.
    ASSERT_TRUE(ProcessEventsUntil([&] { return main->LvUpdate->isActive() || !dialogs.boxes.empty(); }, 5s));
    ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text.toStdString();
  }

  void Record(const QString& path, std::chrono::milliseconds length) {
    main->OggFilePath->setText(path);
    main->BeginRecording->click();
    ASSERT_TRUE(main->Recording) << (dialogs.boxes.empty() ? "" : dialogs.boxes.back().text.toStdString());
    ProcessEventsFor(length);
    EXPECT_TRUE(ClickStop(*main));
  }

  TSelectedVirtualDriver driver;
  TDialogsRecorder dialogs;
  TTempDir dir;
  std::unique_ptr<TMain> main = std::make_unique<TMain>(dialogs);
};

TEST_F(RecordingTest, StartAndStopWriteAFileHoldingTheCapturedSound) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("first.ogg");
  {
    std::ofstream old(path.toStdString());
    old << std::string(500000, 'x');  // replaced without a question
  }
  main->OggFilePath->setText(path);

  // After each tick of the 400 ms timer status panel 1 shows the size the file has by then.
  int ticks = 0;
  std::vector<std::string> mismatches;
  QObject::connect(main->StateUpdateTimer, &QTimer::timeout, main.get(), [&] {
    ++ticks;
    const QString expected = FormatByteSize(FileSize(path), true);
    if (main->StatusPanels[1]->text() != expected)
      mismatches.push_back(main->StatusPanels[1]->text().toStdString() + " != " + expected.toStdString());
  });

  main->BeginRecording->click();
  ExpectControls(*main, true);
  ProcessEventsFor(2000ms);
  const QString shownWhileRecording = main->StatusPanels[1]->text();
  EXPECT_TRUE(ClickStop(*main));
  ExpectControls(*main, false);

  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  // The stop writes the last pages but leaves the panel at the last tick's size.
  EXPECT_EQ(main->StatusPanels[1]->text(), shownWhileRecording);
  EXPECT_EQ(main->OutputFile, nullptr);
  EXPECT_FALSE(FileIsHeld(path));
  EXPECT_FALSE(main->Encoder->Encoding());
  EXPECT_TRUE(main->LvUpdate->isActive());  // capture goes on for the meters

  const std::vector<std::uint8_t> bytes = ReadFileBytes(path.toStdString());
  EXPECT_EQ(CheckOggStream(bytes), "");
  const TDecodedVorbis sound = DecodeVorbis(bytes);
  ASSERT_EQ(sound.error, "");
  EXPECT_EQ(sound.channels, 2);
  EXPECT_EQ(sound.rate, 44100);
  // About 2 s went by: at least three whole segments reached the encoder, and no more than capture
  // can have produced.
  EXPECT_GE(sound.Frames(), 3 * SegmentFrames);
  EXPECT_LE(sound.Frames(), 8 * SegmentFrames);
  EXPECT_NEAR(ChannelRms(sound.samples, 0, 2), SineLeftAmplitude / 32768 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(ChannelRms(sound.samples, 1, 2), SineRightAmplitude / 32768 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(ChannelFrequency(sound.samples, 0, 2, sound.rate), SineLeftFrequency, 5.0);
  EXPECT_NEAR(ChannelFrequency(sound.samples, 1, 2, sound.rate), 2 * SineLeftFrequency, 5.0);
}

// The same window and encoder serve all three recordings, so state left over from one would show
// up as a broken stream in the next.
TEST_F(RecordingTest, RecordingsFollowOneAnotherEachInItsOwnFile) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  for (const char* name : {"one.ogg", "two.ogg", "three.ogg"}) {
    SCOPED_TRACE(name);
    // 900 ms include two segment boundaries, at 400 and 800 ms, while only one segment is
    // demanded.
    Record(dir.File(name), 900ms);
    EXPECT_EQ(CheckStream(dir.File(name)), "");
    const TDecodedVorbis sound = DecodeVorbis(ReadFileBytes(dir.File(name).toStdString()));
    EXPECT_EQ(sound.error, "");
    EXPECT_GE(sound.Frames(), SegmentFrames);
  }
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(RecordingTest, StoppingRightAfterStartingGivesAPlayableFile) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("short.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_TRUE(dialogs.boxes.empty());
  ExpectControls(*main, false);
  EXPECT_EQ(CheckStream(path), "");
  EXPECT_EQ(DecodeVorbis(ReadFileBytes(path.toStdString())).error, "");
}

TEST_F(RecordingTest, TheEncoderReceivesTheSlidersQuality) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  // Slider positions are thousandths of the libvorbis quality: -100 becomes -0.1 and 1000 becomes
  // 1.0, the two ends of the range that libvorbis accepts.
  for (int position : {-100, 500, 1000}) {
    SCOPED_TRACE(position);
    // What libvorbis makes of exactly this quality, for comparison with the file's header.
    vorbis_info expected;
    VorbisFunctions->vorbis_info_init(&expected);
    ASSERT_EQ(VorbisFunctions->vorbis_encode_init_vbr(&expected, 2L, 44100L, QualityOfPosition(position)), 0);
    // Copied before vorbis_info_clear, which wipes the structure.
    const long nominal = expected.bitrate_nominal;
    VorbisFunctions->vorbis_info_clear(&expected);

    main->EncodingQuality->setValue(position);
    // Each round writes to the same name, so from the second on an earlier recording is replaced
    // as well. If that failed, the header would still show the previous quality.
    const QString path = dir.File("quality.ogg");
    Record(path, 100ms);
    EXPECT_EQ(NominalBitrate(ReadFileBytes(path.toStdString())), nominal);
  }
  EXPECT_EQ(QualityOfPosition(-100), -0.1f);
  EXPECT_EQ(QualityOfPosition(500), 0.5f);
}

TEST_F(RecordingTest, ClosingTheWindowDuringARecordingFinishesTheFile) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("closed.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ProcessEventsFor(1300ms);
  // Destroys the window with the recording still on. No end click is made, so the destruction
  // alone has to write the last pages and close the file.
  main.reset();
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(CheckStream(path), "");
  const TDecodedVorbis sound = DecodeVorbis(ReadFileBytes(path.toStdString()));
  EXPECT_EQ(sound.error, "");
  EXPECT_GE(sound.Frames(), 2 * SegmentFrames);
}

TEST_F(RecordingTest, FinishRecordingEndsARunningRecordingOnlyOnce) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("session.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ProcessEventsFor(500ms);
  main->FinishRecording();
  ExpectControls(*main, false);
  // A second call must be harmless: no box, and no change to the finished file, which is why the
  // stream is checked only after it.
  main->FinishRecording();  // nothing to finish now
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(CheckStream(path), "");
}

// ---- Failures while starting ----

struct TBeginFailureCase {
  const char* name;
  bool captureStarted;                // the window was shown, so capture runs
  std::optional<TVirtualOp> failing;  // fails once
  bool unreachablePath;
  const char* message;  // %1: the output path
  int cause = 0;        // the system's reason on the line below the message: strerror of this
};

QString CauseLine(int error) { return error == 0 ? QString() : u'\n' + QString::fromUtf8(std::strerror(error)); }

// RecordingTest is already a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BeginFailureTest : public RecordingTest, public ::testing::WithParamInterface<TBeginFailureCase> {};

TEST_P(BeginFailureTest, UndoesWhatWasDoneTellsOnceAndLetsTheUserTryAgain) {
  const TBeginFailureCase& c = GetParam();
  if (c.captureStarted) {
    ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  }
  if (c.failing) driver->Fail(*c.failing, DSERR_GENERIC, 1);
  const QString path = c.unreachablePath ? dir.File("missing/folder.ogg") : dir.File("failed.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();

  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  EXPECT_EQ(dialogs.boxes[0].text, QString::fromUtf8(c.message).arg(path) + CauseLine(c.cause));
  ExpectControls(*main, false);
  EXPECT_FALSE(main->Encoder->Encoding());
  EXPECT_EQ(main->OutputFile, nullptr);
  EXPECT_FALSE(QFileInfo::exists(path)) << "a recording that never began leaves no file";
  if (c.captureStarted) {
    // Capture runs again for the meters.
    ASSERT_NE(driver->LastBuffer(), nullptr);
    EXPECT_TRUE(driver->LastBuffer()->Capturing());
  }

  // The next try works and its file holds only its own encoding.
  dialogs.boxes.clear();
  if (!c.captureStarted) {
    ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  }
  Record(dir.File("retry.ogg"), 900ms);
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(CheckStream(dir.File("retry.ogg")), "");
  const TDecodedVorbis sound = DecodeVorbis(ReadFileBytes(dir.File("retry.ogg").toStdString()));
  EXPECT_EQ(sound.error, "");
  EXPECT_GE(sound.Frames(), SegmentFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BeginFailureTest,
    ::testing::Values(
        TBeginFailureCase{"CaptureNeverStarted", false, std::nullopt, false,
                          "バッファが作成されていません。\n"
                          "録音デバイスがまだありません。デバイスが使えるようになると、すぐに録音できます。"},
        TBeginFailureCase{"StopFails", true, TVirtualOp::Stop, false, "停止に失敗しました。"},
        TBeginFailureCase{"RestartFails", true, TVirtualOp::Start, false, "再生に失敗しました。"},
        TBeginFailureCase{"FileCannotBeCreated", true, std::nullopt, true, "ファイル %1 を作成できません", ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A full disk ----

TEST_F(RecordingTest, AFullDiskIsReportedOnceAndTheRecordingCatchesUpWhenSpaceReturns) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("full.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !main->StatusPanels[1]->text().isEmpty(); }, 3s));

  TFileSizeLimit limit;
  const std::int64_t sizeWhenFull = FileSize(path);
  limit.Lower(static_cast<rlim_t>(sizeWhenFull));
  // A real box runs its own event loop: the timer goes on ticking (and failing) while it is open.
  dialogs.whileBoxShown = [] { ProcessEventsFor(1000ms); };
  ProcessEventsFor(1500ms);
  dialogs.whileBoxShown = nullptr;
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  // The size limit looks to the writer as a full disk does, with a reason of its own.
  EXPECT_EQ(dialogs.boxes[0].text,
            "ストリームへの書き込みエラー\nファイル " + path + ": " + std::strerror(EFBIG) +
                "\n録音は続いています。書き込めない部分は、空きができるまでメモリーに保持されます。");
  EXPECT_TRUE(main->Recording);
  EXPECT_EQ(FileSize(path), sizeWhenFull);
  EXPECT_EQ(main->StatusPanels[1]->text(), FormatByteSize(sizeWhenFull, true));

  limit.Restore();
  ASSERT_TRUE(ProcessEventsUntil([&] { return FileSize(path) > sizeWhenFull; }, 3s));
  EXPECT_EQ(main->StatusPanels[1]->text(), FormatByteSize(FileSize(path), true));
  ProcessEventsFor(500ms);
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_EQ(dialogs.boxes.size(), 1u);
  // Every page arrived: sequence numbers run without a gap to the end-of-stream page.
  EXPECT_EQ(CheckStream(path), "");
  const TDecodedVorbis sound = DecodeVorbis(ReadFileBytes(path.toStdString()));
  EXPECT_EQ(sound.error, "");
  EXPECT_GE(sound.Frames(), 5 * SegmentFrames);
}

// Without a state folder no take can be finished after a kill: the user hears it at the first take of
// the run, once, with the system's reason, and recording goes on as before.
TEST_F(RecordingTest, TakesThatCannotBeRecoveredAreToldOnceARun) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const std::string stateHome = std::getenv("XDG_STATE_HOME");
  const std::string blocked = (dir.Path() / "state").string();
  std::ofstream(blocked) << "a file where the state folder would go";
  ::setenv("XDG_STATE_HOME", blocked.c_str(), 1);
  for (const char* name : {"first.ogg", "second.ogg"}) {
    SCOPED_TRACE(name);
    Record(dir.File(name), 900ms);
    EXPECT_EQ(OgginfoComplaints(dir.File(name).toStdString()), "");
  }
  ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_FALSE(dialogs.boxes[0].news);
  EXPECT_TRUE(dialogs.boxes[0].text.startsWith(QStringLiteral("録音を復旧するための記録を保存できません。")))
      << dialogs.boxes[0].text.toStdString();
  // The system's reason on a line of its own.
  EXPECT_TRUE(dialogs.boxes[0].text.section(u'\n', 1).contains(QString::fromStdString(blocked)))
      << dialogs.boxes[0].text.toStdString();
}

// A pipe has nothing to sync or to finish after a crash: no record of the take, and no reader of our
// own that would keep the pipe open and make writes block once the real reader has gone.
TEST_F(RecordingTest, APipeWhoseReaderLeavesFailsTheWriteInsteadOfBlocking) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("pipe");
  ASSERT_EQ(mkfifo(path.toStdString().c_str(), 0600), 0) << std::strerror(errno);
  const int reader = open(path.toStdString().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ASSERT_TRUE(main->Recording) << (dialogs.boxes.empty() ? "" : dialogs.boxes.back().text.toStdString());
  EXPECT_TRUE(QDir(QString::fromStdString(TakeStateFolder())).entryList(QDir::Files).isEmpty());

  char header[4] = {};
  ASSERT_TRUE(ProcessEventsUntil([&] { return read(reader, header, sizeof header) == 4; }, 3s));
  EXPECT_EQ(std::string(header, 4), "OggS");
  close(reader);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 3s));
  EXPECT_EQ(dialogs.boxes[0].text.section(u'\n', 0, 1),
            "ストリームへの書き込みエラー\nファイル " + path + ": " + std::strerror(EPIPE));
  EXPECT_TRUE(main->Recording);
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_FALSE(main->Recording);
}

TEST_F(RecordingTest, AWriteFailureAtStopStillClosesTheFileAndEndsTheRecording) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("stop-full.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ProcessEventsFor(1000ms);
  std::int64_t limitedSize = 0;
  {
    TFileSizeLimit limit;
    limitedSize = FileSize(path);
    limit.Lower(static_cast<rlim_t>(limitedSize));
    EXPECT_TRUE(ClickStop(*main));  // and the user gives up at the retry box
  }
  EXPECT_TRUE(dialogs.boxes.empty());
  ASSERT_EQ(dialogs.retryBoxes.size(), 1u);
  EXPECT_TRUE(dialogs.retryBoxes[0].text.startsWith("ストリームへの書き込みエラー\n"));
  ExpectControls(*main, false);
  EXPECT_EQ(main->OutputFile, nullptr);
  EXPECT_FALSE(FileIsHeld(path));
  EXPECT_FALSE(main->Encoder->Encoding());
  // Closed "as far as it got" means a stream that ends there, though the disk had no room for more.
  EXPECT_EQ(CheckStream(path), "");
  EXPECT_LE(FileSize(path), limitedSize);

  // Nothing of the failed recording leaks into the next one.
  dialogs.boxes.clear();
  Record(dir.File("after.ogg"), 900ms);
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(CheckStream(dir.File("after.ogg")), "");
}

// The disk refuses to write back what the take wrote (a stick pulled out): the writes themselves
// succeeded, only the flushes fail, and the stop says so instead of finishing quietly.
TEST_F(RecordingTest, AFlushTheDiskRefusedDuringTheTakeIsToldAtTheStop) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  main->OggFilePath->setText(dir.File("unflushed.ogg"));
  main->BeginRecording->click();
  ProcessEventsFor(500ms);
  refusedFlushes = EIO;
  ProcessEventsFor(2500ms);  // past a round of the sync thread
  EXPECT_TRUE(ClickStop(*main));
  refusedFlushes = 0;
  ExpectControls(*main, false);
  EXPECT_EQ(main->OutputFile, nullptr);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text,
            QStringLiteral("ストリームへの書き込みエラー\nファイル %1: ").arg(dir.File("unflushed.ogg")) +
                QString::fromLocal8Bit(std::strerror(EIO)));
}

// The stop's last flush runs beside the window: it goes on answering (its timers tick) and shows that
// the take is being finished, with nothing to click, until the file is done.
TEST_F(RecordingTest, AStopOnADiskSlowToFlushLeavesTheWindowAnsweringUntilTheFileIsFinished) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("slow.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ProcessEventsFor(1000ms);
  slowFlushesMs = 1500;
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  main->EndRecording->click();
  const int ticksAtClick = ticks;
  ASSERT_NE(main->OutputFile, nullptr) << "the stop waited for the disk on the window's thread";
  EXPECT_FALSE(main->Recording);
  EXPECT_FALSE(main->EndRecording->isEnabled());
  EXPECT_FALSE(main->BeginRecording->isEnabled());
  EXPECT_EQ(main->StatusPanels[0]->text(), "録音ファイルを仕上げています...");
  const bool finished = ProcessEventsUntil([&] { return !main->OutputFile; }, 20s);
  slowFlushesMs = 0;
  ASSERT_TRUE(finished);
  EXPECT_GT(ticks - ticksAtClick, 10) << "the window's timers stood still while the file was finished";
  ExpectControls(*main, false);
  EXPECT_NE(main->StatusPanels[0]->text(), "録音ファイルを仕上げています...");
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(CheckStream(path), "");
  EXPECT_FALSE(FileIsHeld(path));
}

TEST_F(RecordingTest, StoppingOnAFullDiskLetsTheUserFreeSpaceAndRetryBeforeTheFileIsClosed) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("retry-full.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ProcessEventsFor(1000ms);
  TFileSizeLimit limit;
  limit.Lower(static_cast<rlim_t>(FileSize(path)));
  // The first retry meets a disk still full; before the second the user has made room.
  dialogs.retryAnswer = [&] {
    if (dialogs.retryBoxes.size() == 2) limit.Restore();
    EXPECT_EQ(main->OutputFile != nullptr, true) << "the file was closed before the user could retry";
    return true;
  };
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_TRUE(dialogs.boxes.empty());
  ASSERT_EQ(dialogs.retryBoxes.size(), 2u);
  EXPECT_EQ(dialogs.retryBoxes[0].caption, "Hibarune");
  EXPECT_TRUE(dialogs.retryBoxes[0].text.startsWith("ストリームへの書き込みエラー\n"));
  ExpectControls(*main, false);
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path.toStdString());
  EXPECT_EQ(CheckOggStream(bytes), "") << "the last pages or the end mark are missing";
  const TDecodedVorbis sound = DecodeVorbis(bytes);
  EXPECT_EQ(sound.error, "");
  EXPECT_GE(sound.Frames(), 2 * SegmentFrames);
}

// ---- The file under the recording ----

struct TRefusedOverCase {
  // A begin click that is refused while the chosen file already exists. The cases cover failures
  // on the capture side as well as one of the file itself.
  const char* name;
  bool captureStarted;
  std::optional<TVirtualOp> failing;
  bool heldByAnother;
  // gtest uses this to print the parameter by its name; without it the structure would be shown as
  // raw bytes.
  friend void PrintTo(const TRefusedOverCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedOverAnExistingFile : public RecordingTest, public ::testing::WithParamInterface<TRefusedOverCase> {};

// Whichever step refuses the recording, the earlier file must not have been emptied or rewritten
// by then. Opening it with truncation before all steps have succeeded would break this.
TEST_P(RefusedOverAnExistingFile, LeavesItByteForByte) {
  const TRefusedOverCase& c = GetParam();
  if (c.captureStarted) {
    ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  }
  const QString path = dir.File("earlier.ogg");
  std::string earlier;
  // i * 7 alone repeats every 256 bytes; adding i / 256 makes neighbouring blocks differ, so a
  // shifted or misplaced block is noticed. For instance, i = 1 gives 7 and i = 257 gives 1800,
  // which is 8 modulo 256.
  for (int i = 0; i < 100000; ++i) earlier += static_cast<char>(i * 7 + i / 256);
  {
    // The scope closes the stream, so all bytes are in the file before the recorder looks at it.
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << earlier;
  }
  int other = -1;
  if (c.heldByAnother) {
    // A separate open has its own lock, so this one process can play the other recorder. The
    // descriptor must stay open until the click is over, as closing it gives up the lock.
    other = ::open(path.toLocal8Bit().constData(), O_RDONLY);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  }
  if (c.failing) driver->Fail(*c.failing, DSERR_GENERIC, 1);
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  if (other >= 0) ::close(other);

  ASSERT_EQ(dialogs.boxes.size(), 1u);
  ExpectControls(*main, false);
  const std::vector<std::uint8_t> after = ReadFileBytes(path.toStdString());
  EXPECT_TRUE(after == std::vector<std::uint8_t>(earlier.begin(), earlier.end()))
      << "the earlier file changed: " << after.size() << " bytes now";
  // Nothing else stays behind in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// In the last case no capture operation is made to fail, so the lock alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(Steps, RefusedOverAnExistingFile,
                         ::testing::Values(TRefusedOverCase{"CaptureNeverStarted", false, std::nullopt, false},
                                           TRefusedOverCase{"StopFails", true, TVirtualOp::Stop, false},
                                           TRefusedOverCase{"RestartFails", true, TVirtualOp::Start, false},
                                           TRefusedOverCase{"HeldByAnotherRecorder", true, std::nullopt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingTest, AReplacedFileKeepsTheEarlierFilesPermissions) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const QString path = dir.File("mode.ogg");
  { std::ofstream(path.toStdString()) << "earlier"; }
  // These permissions are 0640. With the common umask of 022 a newly created file would get 0644,
  // so a recording that replaces the file without carrying the mode over is caught.
  std::filesystem::permissions(path.toStdString(), std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write |
                                                       std::filesystem::perms::group_read);
  Record(path, 500ms);
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(CheckStream(path), "");
  EXPECT_EQ(
      std::filesystem::status(path.toStdString()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
}

enum class TGone { FolderDeleted, FileRenamed, FolderRenamed };

struct TGoneCase {
  const char* name;
  TGone way;
  friend void PrintTo(const TGoneCase& c, std::ostream* os) { *os << c.name; }
};

class FileGoneDuringRecording : public RecordingTest, public ::testing::WithParamInterface<TGoneCase> {};

// Deleted, the recording lives on only in the open file: the user is told, and at stop the save dialog
// proposes its name in the nearest folder that is left. Renamed (the file, or its folder), it is whole
// where it went: the user is told where, and the stop asks nothing.
TEST_P(FileGoneDuringRecording, IsToldOnceAndTheRecordingIsKeptAtStop) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  const std::filesystem::path folder = dir.Path() / "takes";
  std::filesystem::create_directory(folder);
  const QString path = QString::fromStdString((folder / "take.ogg").string());
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ASSERT_TRUE(main->Recording);
  ProcessEventsFor(900ms);
  // A real box stays up while the user reads it: the take goes on reaching the file meanwhile.
  std::int64_t sizeAtBox = -1;
  std::int64_t sizeAfterBox = -1;
  dialogs.whileBoxShown = [&] {
    sizeAtBox = main->OutputFile->Size();
    ProcessEventsFor(1300ms);
    sizeAfterBox = main->OutputFile ? main->OutputFile->Size() : -1;
  };
  std::filesystem::path now;
  switch (GetParam().way) {
    case TGone::FolderDeleted: std::filesystem::remove_all(folder); break;
    case TGone::FileRenamed:
      now = folder / "elsewhere.ogg";
      std::filesystem::rename(folder / "take.ogg", now);
      break;
    case TGone::FolderRenamed:
      now = dir.Path() / "renamed" / "take.ogg";
      std::filesystem::rename(folder, dir.Path() / "renamed");
      break;
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 1000ms)) << "nobody noticed at the next tick";
  dialogs.whileBoxShown = nullptr;
  EXPECT_GT(sizeAtBox, 0);
  EXPECT_GT(sizeAfterBox, sizeAtBox) << "nothing reached the file while the box was up";
  EXPECT_EQ(main->StatusPanels[1]->text(), FormatByteSize(sizeAfterBox, true));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  const QString told = dialogs.boxes[0].text;
  EXPECT_TRUE(told.contains(path)) << told.toStdString();
  // Only a file with no name left is trouble; a moved one is news.
  EXPECT_EQ(dialogs.boxes[0].news, GetParam().way != TGone::FolderDeleted);
  EXPECT_TRUE(main->Recording);

  const QString saved = dir.File("saved.ogg");
  dialogs.saveAnswer = saved;
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_TRUE(dialogs.retryBoxes.empty()) << dialogs.retryBoxes[0].text.toStdString();
  ExpectControls(*main, false);
  std::string kept = saved.toStdString();
  if (GetParam().way == TGone::FolderDeleted) {
    EXPECT_TRUE(told.contains(QStringLiteral("削除"))) << told.toStdString();
    ASSERT_EQ(dialogs.saveRequests.size(), 1u);
    EXPECT_EQ(dialogs.saveRequests[0].fileName, QDir::cleanPath(dir.File("take.ogg")));
  } else {
    const QString where = QString::fromStdString(now.string());
    EXPECT_FALSE(told.contains(QStringLiteral("削除"))) << told.toStdString();
    EXPECT_TRUE(told.contains(where)) << told.toStdString();
    EXPECT_TRUE(dialogs.saveRequests.empty()) << "the user was asked to save a file that is whole where it went";
    // Where it is now, on the status line: the middle of a long path may give way, the name may not.
    const QString line = main->StatusPanels[0]->text();
    EXPECT_TRUE(line.startsWith(QStringLiteral("録音は /")) && line.endsWith(QStringLiteral(" に保存されました。")))
        << line.toStdString();
    EXPECT_TRUE(line.contains(QString::fromStdString(now.filename().string()))) << line.toStdString();
    EXPECT_LE(main->StatusPanels[0]->fontMetrics().horizontalAdvance(line), main->StatusPanels[0]->width());
    EXPECT_FALSE(QFileInfo::exists(saved));
    kept = now.string();
  }
  const std::vector<std::uint8_t> bytes = ReadFileBytes(kept);
  EXPECT_EQ(CheckOggStream(bytes), "");
  EXPECT_EQ(OgginfoComplaints(kept), "");
  const TDecodedVorbis sound = DecodeVorbis(bytes);
  EXPECT_EQ(sound.error, "");
  EXPECT_GE(sound.Frames(), 5 * SegmentFrames);  // about 2.2 s
  EXPECT_NEAR(ChannelFrequency(sound.samples, 0, 2, sound.rate), SineLeftFrequency, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Ways, FileGoneDuringRecording,
                         ::testing::Values(TGoneCase{"FolderDeleted", TGone::FolderDeleted},
                                           TGoneCase{"FileRenamed", TGone::FileRenamed},
                                           TGoneCase{"FolderRenamed", TGone::FolderRenamed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingTest, AFailedEncodingWorkerIsToldOnceAndTheFileKeepsWhatWasEncoded) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  // Atomic because the hook is meant to run in the encoding worker.
  std::atomic<int> blocks{0};
  TOggVorbisEncoderTestAccess::FailAtBlock(*main->Encoder, [&] {
    // fetch_add returns the value before the addition, so the calls numbered 0 and 1 pass and the
    // third one throws.
    if (blocks.fetch_add(1) == 2) throw std::runtime_error("worker broke");
  });
  const QString path = dir.File("worker.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 5s));
  // Further ticks must not repeat the message.
  ProcessEventsFor(1000ms);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  EXPECT_EQ(dialogs.boxes[0].text, "worker broke");
  // Nobody pressed the end button: the failure itself has ended the recording and put the controls
  // back.
  ExpectControls(*main, false);
  EXPECT_EQ(main->OutputFile, nullptr);
  // No captured block may stay queued, or the next recording would begin with it.
  EXPECT_EQ(TOggVorbisEncoderTestAccess::InputCount(*main->Encoder), 0);
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path.toStdString());
  EXPECT_EQ(CheckOggStream(bytes), "");
  const TDecodedVorbis sound = DecodeVorbis(bytes);
  EXPECT_EQ(sound.error, "");
  EXPECT_GT(sound.Frames(), SegmentFrames);
  // The two blocks before the failure are at most two segments; the block that threw adds nothing
  // to the file.
  EXPECT_LE(sound.Frames(), 2 * SegmentFrames);
  // The hook refers to the local counter, while the encoder lives until the fixture is destroyed.
  // It has to be removed before the test returns.
  TOggVorbisEncoderTestAccess::FailAtBlock(*main->Encoder, nullptr);
}

// ---- What CaptureData forwards ----

class SteppedRecordingTest : public RecordingTest {
 protected:
  // With this configuration the tests move the capture position themselves through Advance, so
  // frame counts can be compared exactly and not within bounds.
  SteppedRecordingTest() : RecordingTest(Stepped()) {}

  // Counts the reports that reach CaptureData, which still does all the work.
  void CountReports() {
    std::lock_guard<std::recursive_mutex> lock(main->Capture->CaptureLock());
    main->Capture->SetOnCapture([this](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
      main->Session().CaptureData(sender, offset, size);
      reports.fetch_add(1);
      if (size == 0) emptyReports.fetch_add(1);
    });
  }

  bool WaitForReports(int count) {
    // Waits for at least this many reports, as further ones may arrive between two looks at the
    // counter.
    return ProcessEventsUntil([&] { return reports.load() >= count; }, 5s);
  }

  std::atomic<int> reports{0};
  std::atomic<int> emptyReports{0};
};

TEST_F(SteppedRecordingTest, AnEmptyReportDuringARecordingDoesNotEndTheSound) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  main->LvUpdate->stop();
  CountReports();
  const QString path = dir.File("empty-report.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ASSERT_TRUE(main->Recording);
  ASSERT_TRUE(WaitForReports(1));  // the report of the stop inside BeginRecordingClick

  TVirtualCaptureBuffer* buffer = driver->LastBuffer();
  buffer->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(2));
  buffer->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(3));
  // A stop with the read cursor exactly at the next segment reports zero bytes.
  const int before = emptyReports.load();
  main->Capture->Stop();
  ASSERT_TRUE(WaitForReports(4));
  EXPECT_EQ(emptyReports.load(), before + 1);
  main->Capture->Start();
  buffer->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(5));
  EXPECT_TRUE(ClickStop(*main));

  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(CheckStream(path), "");
  const TDecodedVorbis sound = DecodeVorbis(ReadFileBytes(path.toStdString()));
  EXPECT_EQ(sound.error, "");
  // All three segments were encoded; an end-of-sound block after the second would have cut the third.
  EXPECT_EQ(sound.Frames(), 3 * SegmentFrames);
}

// The file holds what was captured between the clicks, to the byte: the part of a segment captured
// before the record click stays out, the part captured after the last segment boundary before the stop
// click goes in. Bytes are given as the device captures them; a click's stop reports what is pending.
struct TEdgeCase {
  const char* name;
  std::uint32_t beforeClick;          // captured before the record click, not yet reported
  std::vector<std::uint32_t> during;  // captured during the recording, one Advance each
  std::size_t frames;                 // what the file must hold
  friend void PrintTo(const TEdgeCase& c, std::ostream* os) { *os << c.name; }
};

class RecordingEdges : public SteppedRecordingTest, public ::testing::WithParamInterface<TEdgeCase> {};

TEST_P(RecordingEdges, TheFileHoldsExactlyWhatWasCapturedBetweenTheClicks) {
  const TEdgeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  main->LvUpdate->stop();
  CountReports();
  if (c.beforeClick) driver->LastBuffer()->Advance(c.beforeClick);
  const QString path = dir.File("edges.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ASSERT_TRUE(main->Recording);
  ASSERT_TRUE(WaitForReports(1));
  int expectedReports = reports.load();
  std::uint32_t sinceBoundary = 0;
  for (std::uint32_t bytes : c.during) {
    driver->LastBuffer()->Advance(bytes);
    sinceBoundary += bytes;
    if (sinceBoundary >= SegmentBytes) {
      sinceBoundary -= SegmentBytes;
      ASSERT_TRUE(WaitForReports(++expectedReports));
    }
  }
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_TRUE(dialogs.boxes.empty());
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path.toStdString());
  EXPECT_EQ(CheckOggStream(bytes, c.frames), "");
  EXPECT_EQ(DecodeVorbis(bytes).Frames(), c.frames);
}

// Four bytes make a frame: 4 * 441 bytes add 441 frames, and 20000 bytes give 5000. In
// BothEdgesMidSegment the 60000 bytes before the click are dropped, and 70560 + 10000 bytes leave
// 17640 + 2500 = 20140 frames.
INSTANTIATE_TEST_SUITE_P(
    Offsets, RecordingEdges,
    ::testing::Values(TEdgeCase{"StopMidSegment", 0, {SegmentBytes, SegmentBytes / 2}, SegmentFrames * 3 / 2},
                      TEdgeCase{"StopJustAfterABoundary", 0, {SegmentBytes, 4 * 441}, SegmentFrames + 441},
                      TEdgeCase{"StopBeforeTheFirstBoundary", 0, {20000}, 5000},
                      TEdgeCase{"SoundBeforeTheClickStaysOut", SegmentBytes / 2, {SegmentBytes}, SegmentFrames},
                      TEdgeCase{"BothEdgesMidSegment", 60000, {SegmentBytes, 10000}, SegmentFrames + 2500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SteppedRecordingTest, NothingIsForwardedOutsideARecording) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  main->LvUpdate->stop();
  CountReports();
  driver->LastBuffer()->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(1));
  driver->LastBuffer()->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(2));
  const int locks = driver->Calls(TVirtualOp::Lock);
  const QString path = dir.File("later.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ASSERT_TRUE(WaitForReports(3));
  driver->LastBuffer()->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(4));
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_EQ(driver->Calls(TVirtualOp::Lock), locks + 1);  // the one segment of the recording

  driver->LastBuffer()->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(5));
  EXPECT_EQ(driver->Calls(TVirtualOp::Lock), locks + 1);
  EXPECT_EQ(DecodeVorbis(ReadFileBytes(path.toStdString())).Frames(), SegmentFrames);
}

TEST_F(SteppedRecordingTest, AFailedLockForwardsNothingAndTheRecordingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  main->LvUpdate->stop();
  CountReports();
  const QString path = dir.File("lock.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  ASSERT_TRUE(WaitForReports(1));
  driver->Fail(TVirtualOp::Lock, DSERR_GENERIC, 1);
  driver->LastBuffer()->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(2));
  driver->LastBuffer()->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(3));
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(CheckStream(path), "");
  EXPECT_EQ(DecodeVorbis(ReadFileBytes(path.toStdString())).Frames(), SegmentFrames);
  // Every successful lock was unlocked.
  EXPECT_EQ(driver->Calls(TVirtualOp::Unlock), driver->Calls(TVirtualOp::Lock) - 1);
}

#ifdef HIBARUNE_CHECK_THREADS
using CaptureDataDeathTest = SteppedRecordingTest;

// The reports reach CaptureData on the notification thread; a call from the main thread stops the
// process where the rules are checked, before it looks at anything else.
TEST_F(CaptureDataDeathTest, StopsTheProcessOffTheNotificationThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_NO_FATAL_FAILURE(ShowAndStartCapture());
  main->LvUpdate->stop();
  CountReports();
  driver->LastBuffer()->Advance(SegmentBytes);
  ASSERT_TRUE(WaitForReports(1));
  // No recording: the dying child would leave its take's record behind for the tests after it.
  EXPECT_DEATH(main->Session().CaptureData(main->Capture.get(), 0, SegmentBytes),
               "thread rule broken: TTakeSession::CaptureData off the notification thread");
}
#endif

}  // namespace
}  // namespace hibarune::test
