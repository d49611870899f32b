// The operator's window, built from its real classes, against the real update
// library and the virtual device on a pseudo-terminal. Message boxes and the
// file dialog go through the window's hooks, except where a test looks at the
// real ones.
#include <dlfcn.h>

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QCheckBox>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Utility.h"
#include "Kelvor_MCU_Update_UtilityDlg.h"
#include "bin_file_dialog.h"
#include "dialog_template.h"
#include "pty_device.h"
#include "resource.h"
#include "sample_image.h"

using Dlg = CKelvor_MCU_Update_UtilityDlg;
using kelvor::sim::PtyDevice;

namespace {

// Block size in bytes that the tests expect the write loop to send on each tick. Image sizes are
// given as multiples of it, and Share is computed per block.
constexpr int kBlock = 512;
// Flash address that the tests read back and compare with the image's bytes from offset 0x10000.
constexpr uint32_t kAppFlash = 0x08010000;

// Builds a sample firmware image with `app_bytes` bytes of application part and the given version
// text, copied into a QByteArray for writing to files and comparing with flash. A size of 0 is
// used to reach the "no application part" ending.
QByteArray SampleImage(int app_bytes, const char* version = "KV520V01") {
  const std::vector<uint8_t> image = kelvor::sim::MakeSampleImage(app_bytes, version);
  return QByteArray(reinterpret_cast<const char*>(image.data()), static_cast<qsizetype>(image.size()));
}

// Copies a byte vector, such as what ReadFlash returns, into a QByteArray, so QCOMPARE can compare
// and print it against slices of the image.
QByteArray Bytes(const std::vector<uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The write loop's share after `done` of `total` bytes, as the library reports it.
int Share(int done, int total) {
  // Truncates through a double rather than rounding. For block 29 of 50, 14848 / 25600 gives 0.58,
  // and 0.58 * 100.0 lands just under 58, so the cast yields 57; wholeUpdate checks that case
  // separately. Any `done` at or past `total` gives exactly 100.
  return done >= total ? 100 : static_cast<int>(static_cast<double>(done) / total * 100.0);
}

// Finds a named child of type T anywhere under `dlg` and aborts the whole run with qFatal when
// there is none, so a renamed control stops the tests at once rather than being dereferenced as
// null.
template <class T>
T* Control(const QWidget& dlg, const char* name) {
  auto* control = dlg.findChild<T*>(QLatin1String(name));
  if (!control) qFatal("no control %s", name);
  return control;
}

// Reads a control's text whether it is a line edit or a label. The line edit is tried first;
// anything else falls through to Control, which aborts if no label has that name.
QString Text(const QWidget& dlg, const char* name) {
  if (auto* edit = dlg.findChild<QLineEdit*>(QLatin1String(name))) return edit->text();
  return Control<QLabel>(dlg, name)->text();
}

bool Enabled(const QWidget& dlg, const char* name) { return Control<QWidget>(dlg, name)->isEnabled(); }

// Zero-interval timers registered on the window: the armed UPDATE_TIMER_ID.
int ArmedUpdateTimers(QObject* dlg) {
  int armed = 0;
  // Asks the event dispatcher for every timer owned by the window. The interval, not the timer id,
  // picks out the update timer, so any timer with a non-zero interval is ignored.
  for (const auto& timer : QAbstractEventDispatcher::instance()->registeredTimers(dlg)) {
    if (timer.interval == 0) ++armed;
  }
  return armed;
}

// Counts the requests the virtual device has logged with the given group and command, since it
// started or since its last ClearRequests.
size_t CountRequests(PtyDevice& device, uint8_t group, uint8_t command) {
  size_t count = 0;
  for (const auto& request : device.Requests()) {
    if (request.group == group && request.command == command) ++count;
  }
  return count;
}

// The exact text the window passes to QuestionHook when it is closed during an update.
// closingStopsTheSequence and keysAndClosingDuringUpdate compare questions_ with it.
const QString kCloseQuestion = QStringLiteral(
    "An update is in progress. Closing now leaves the device without a complete firmware. Close anyway?");

// Records a label's text each time it is painted.
class PaintRecorder : public QObject {
 public:
  // Installs itself as the label's event filter and keeps only a raw pointer, so the label must
  // outlive the recorder.
  explicit PaintRecorder(QLabel* label) : label_(label) { label->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false lets every paint event reach the label. The recorder only watches, and the
    // text it stores is the one shown in that paint.
    if (watched == label_ && event->type() == QEvent::Paint) texts << label_->text();
    return false;
  }
  QStringList texts;

 private:
  QLabel* label_;
};

// Closes any modal window left open after `ms`, so that a test waiting in a
// nested event loop cannot hang; the test then fails on what it expected.
class ModalGuard {
 public:
  // The timer repeats every `ms` milliseconds for as long as the guard lives, so each modal window
  // opened later in the same test is held to the same limit.
  explicit ModalGuard(int ms) {
    timer_.setInterval(ms);
    QObject::connect(&timer_, &QTimer::timeout, [] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        qWarning("closing a modal window left open: %s", qPrintable(modal->windowTitle()));
        // reject ends a dialog's exec loop with Rejected, so the code waiting on it returns; any
        // other modal widget is only closed.
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        else modal->close();
      }
    });
    timer_.start();
  }

 private:
  QTimer timer_;
};

}  // namespace

// The fixture works as follows: init installs the hooks and points the library at a missing port
// before each test, cleanup removes them, and a test starts a virtual device only when it needs
// one.
class UtilityWindowTest : public QObject {
  Q_OBJECT

 private:
  // Starts a virtual device and points the library at it.
  PtyDevice& StartDevice(kelvor::sim::DeviceOptions options = {}) {
    kelvor::sim::PtyOptions pty;
    pty.device = std::move(options);
    // Replacing device_ destroys any earlier device, so each test holds at most one. The port
    // variable is then set to the new device's pseudo-terminal path.
    device_ = std::make_unique<PtyDevice>(std::move(pty));
    qputenv("KELVOR_MCU_PORT", QByteArray::fromStdString(device_->port_path()));
    return *device_;
  }
  static kelvor::sim::DeviceOptions UpdateModeDevice() {
    kelvor::sim::DeviceOptions options;
    options.mode = kelvor::MODE_UPDATE;  // no 5 s pause after BOOT_ENTER
    return options;
  }

  // Writes `bytes` to `name` in this test's temporary folder and aborts the run on a failed open
  // or a short write, so no later check runs on a half-written file.
  QString WriteFile(const QString& name, const QByteArray& bytes) {
    const QString path = dir_->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) qFatal("cannot write %s", qPrintable(path));
    return path;
  }

  // Lets the Browse button "choose" `path` and clicks it.
  void Load(Dlg& dlg, const QString& path) {
    // The hook captures `path` by value, so it stays valid after Load returns. Later Browse clicks
    // keep choosing the same path until the hook is replaced.
    Dlg::FileDialogHook = [path] { return path; };
    dlg.OnBrowseClicked();
  }

  // One tick of UPDATE_TIMER_ID, as the armed timer would deliver it.
  static bool Tick(Dlg& dlg) {
    // Refuses to tick unless exactly one zero-interval timer is armed. A test that ticks after the
    // sequence has ended or stalled therefore fails on QVERIFY(Tick(...)) instead of driving an
    // idle window.
    if (ArmedUpdateTimers(&dlg) != 1) return false;
    dlg.OnUpdateTimer(Dlg::UPDATE_TIMER_ID);
    return true;
  }

  std::unique_ptr<PtyDevice> device_;
  std::unique_ptr<QTemporaryDir> dir_;
  // Texts the window passed to MessageBoxHook, in order. on_message_ runs right after each one is
  // recorded, while the window is still in the state that raised it.
  QStringList messages_;
  std::function<void()> on_message_;
  QStringList questions_;
  std::function<bool()> on_question_;  // the answer; Yes when unset

 private slots:
  void initTestCase() {
    // The window must call the shared library, not a static copy of its code
    // that the virtual device's archive could bring along.
    Dl_info info{};
    // dladdr names the object file holding MCU_Update_Connect's address and returns 0 when it
    // cannot, so both lookup failure and a wrong file fail the run up front.
    QVERIFY(dladdr(reinterpret_cast<void*>(&MCU_Update_Connect), &info) != 0);
    QVERIFY2(QByteArray(info.dli_fname).contains("libKelvor_MCU_Update.so"), info.dli_fname);
  }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    messages_.clear();
    on_message_ = nullptr;
    // Every message is recorded instead of shown, so no test blocks on a real box unless it
    // removes this hook.
    Dlg::MessageBoxHook = [this](const QString& text) {
      messages_ << text;
      if (on_message_) on_message_();
    };
    // An empty path stands for a cancelled file dialog until a test installs its own answer.
    Dlg::FileDialogHook = [] { return QString(); };
    questions_.clear();
    on_question_ = nullptr;
    Dlg::QuestionHook = [this](const QString& text) {
      questions_ << text;
      return on_question_ ? on_question_() : true;
    };
    // Points the library at a path that does not exist in the fresh folder, so a window built
    // without StartDevice sees a connection failure.
    qputenv("KELVOR_MCU_PORT", dir_->filePath(QStringLiteral("no-such-port")).toLocal8Bit());
  }

  void cleanup() {
    // The hooks capture `this` and locals of finished tests; clearing them keeps none alive into
    // the next test.
    Dlg::MessageBoxHook = nullptr;
    Dlg::FileDialogHook = nullptr;
    Dlg::QuestionHook = nullptr;
    device_.reset();
    dir_.reset();
  }

  void startWithoutDevice_data() {
    QTest::addColumn<bool>("wrongFamilyDevice");
    QTest::newRow("no port") << false;
    QTest::newRow("device of another family") << true;
  }
  void startWithoutDevice() {
    QFETCH(bool, wrongFamilyDevice);
    if (wrongFamilyDevice) {
      kelvor::sim::DeviceOptions options;
      // Both the identification and the device-info answers are wrong, giving a port that opens
      // but a device outside the expected family.
      options.id = kelvor::sim::Answer::Wrong;
      options.device_info = kelvor::sim::Answer::Wrong;
      StartDevice(options);
    }
    QString version_at_message;
    // Runs while the window's constructor is still inside its connection check. This shows that
    // the library version text is already filled in when the failure is reported.
    on_message_ = [&] {
      // The window is still initialising: find it among the top-level widgets.
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* edit = top->findChild<QLineEdit*>(QStringLiteral("IDC_LIBRARY_VERSION"))) {
          version_at_message = edit->text();
        }
      }
    };
    Dlg dlg;
    QCOMPARE(messages_, QStringList{QStringLiteral("Connect to device failed!!!")});
    QCOMPARE(version_at_message, QStringLiteral("DLL ver : 1.0"));
    QCOMPARE(Text(dlg, "IDC_LIBRARY_VERSION"), QStringLiteral("DLL ver : 1.0"));
    // After a failed connection neither Browse nor Update is usable, and the image fields stay
    // empty.
    QVERIFY(!Enabled(dlg, "IDC_BROWSE"));
    QVERIFY(!Enabled(dlg, "IDC_UPDATE"));
    QCOMPARE(Text(dlg, "IDC_FILE_PATH"), QString());
    QCOMPARE(Text(dlg, "IDC_IMAGE_VERSION"), QString());
  }

  void startWithDevice() {
    StartDevice();
    Dlg dlg;
    dlg.show();
    QCOMPARE(messages_, QStringList());
    QVERIFY(Enabled(dlg, "IDC_BROWSE"));
    QVERIFY(!Enabled(dlg, "IDC_UPDATE"));
    QCOMPARE(Text(dlg, "IDC_LIBRARY_VERSION"), QStringLiteral("DLL ver : 1.0"));
    // Focus reaches the path box only once the window is shown and active, so this waits up to 30
    // s instead of checking once.
    QTRY_COMPARE_WITH_TIMEOUT(dlg.focusWidget(), Control<QWidget>(dlg, "IDC_FILE_PATH"), 30000);
  }

  void load_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("shownVersion");
    QTest::addColumn<bool>("accepted");
    QByteArray long_text = SampleImage(kBlock);
    // Overwrites 16 bytes at 0xFFE0, where the sample image carries its version text, with a
    // longer string. The expected shown version keeps only its first 8 characters.
    long_text.replace(0xFFE0, 16, "KV520ABCDEFGHIJK");
    QByteArray lower_case = SampleImage(kBlock);
    // Only the family prefix is lower-cased, so this row shows that the family comparison is
    // case-sensitive.
    lower_case.replace(0xFFE0, 8, "kv520V01");
    QTest::newRow("family matches") << SampleImage(kBlock) << "KV520V01" << true;
    QTest::newRow("text past 8 characters is cut") << long_text << "KV520ABC" << true;
    QTest::newRow("prefix differs in case") << lower_case << "kv520V01" << false;
    QTest::newRow("other family") << SampleImage(kBlock, "KV521V01") << "KV521V01" << false;
    // A 100-byte file ends long before offset 0xFFE0, so no version can be read, the version box
    // stays empty and the file is refused.
    QTest::newRow("too short for a version") << QByteArray(100, '\x5A') << "" << false;
  }
  void load() {
    QFETCH(QByteArray, image);
    QFETCH(QString, shownVersion);
    QFETCH(bool, accepted);
    StartDevice();
    Dlg dlg;
    dlg.show();
    const QString path = WriteFile(QStringLiteral("image.BIN"), image);
    bool open_at_warning = false;
    // Records whether the window was still visible when the warning came, which proves the warning
    // is raised before the window closes.
    on_message_ = [&] { open_at_warning = dlg.isVisible(); };
    Load(dlg, path);

    if (accepted) {
      QCOMPARE(messages_, QStringList());
      QVERIFY(dlg.isVisible());
      // The path box shows the chosen path with the platform's native separators.
      QCOMPARE(Text(dlg, "IDC_FILE_PATH"), QDir::toNativeSeparators(path));
      QCOMPARE(Text(dlg, "IDC_IMAGE_VERSION"), shownVersion);
      QVERIFY(Enabled(dlg, "IDC_BROWSE"));
      QVERIFY(Enabled(dlg, "IDC_UPDATE"));
    } else {
      QCOMPARE(messages_, QStringList{QStringLiteral("Warning!!! This is not a correct file!!!")});
      QVERIFY(open_at_warning);
      QVERIFY(!dlg.isVisible());
      QCOMPARE(dlg.result(), int(QDialog::Rejected));
      // Closed: disconnected (the image is released) and the controls reset.
      QCOMPARE(MCU_Update_DoUpdate(), -21);
      QCOMPARE(Text(dlg, "IDC_FILE_PATH"), QString());
      QCOMPARE(Text(dlg, "IDC_IMAGE_VERSION"), QString());
      QVERIFY(!Enabled(dlg, "IDC_BROWSE"));
      QVERIFY(!Enabled(dlg, "IDC_UPDATE"));
    }
  }

  void failedLoadKeepsEarlierImage_data() {
    QTest::addColumn<QString>("secondFile");  // relative to the test's folder
    QTest::addColumn<QStringList>("expectedMessages");
    QTest::newRow("missing file") << "missing.BIN" << QStringList{"Load bin file is failed."};
    QTest::newRow("empty file") << "empty.BIN" << QStringList{"Load bin file is failed."};
    // An empty hook result stands for a dialog that was not confirmed; it raises no message and
    // changes nothing.
    QTest::newRow("dialog not confirmed") << "" << QStringList{};
  }
  void failedLoadKeepsEarlierImage() {
    QFETCH(QString, secondFile);
    QFETCH(QStringList, expectedMessages);
    StartDevice();
    Dlg dlg;
    const QString first = WriteFile(QStringLiteral("first.BIN"), SampleImage(kBlock, "KV520AAA"));
    WriteFile(QStringLiteral("empty.BIN"), QByteArray());
    Load(dlg, first);
    QVERIFY(Enabled(dlg, "IDC_UPDATE"));

    Load(dlg, secondFile.isEmpty() ? QString() : dir_->filePath(secondFile));
    QCOMPARE(messages_, expectedMessages);
    // In every row the first image's path and version stay on screen.
    QCOMPARE(Text(dlg, "IDC_FILE_PATH"), QDir::toNativeSeparators(first));
    QCOMPARE(Text(dlg, "IDC_IMAGE_VERSION"), QStringLiteral("KV520AAA"));
    QVERIFY(Enabled(dlg, "IDC_BROWSE"));
    // Only a confirmed but failed load withdraws the Update button.
    QCOMPARE(Enabled(dlg, "IDC_UPDATE"), expectedMessages.isEmpty());
  }

  // A whole run over 50 blocks, one tick at a time; then a second run paced by
  // the real timer.
  void wholeUpdate() {
    PtyDevice& device = StartDevice(UpdateModeDevice());
    Dlg dlg;
    // Fifty 512-byte blocks make 25600 application bytes, so each block adds two points of write
    // share, except where truncation takes one off, as at block 29.
    const int app_bytes = 50 * kBlock;
    const QByteArray image = SampleImage(app_bytes);
    Load(dlg, WriteFile(QStringLiteral("app.BIN"), image));
    QVERIFY(Enabled(dlg, "IDC_UPDATE"));
    // Clears the device's log after loading, so the request counts below cover only the update
    // runs.
    device.device().ClearRequests();

    auto* erase_bar = Control<QProgressBar>(dlg, "IDC_ERASE_BAR");
    auto* update_bar = Control<QProgressBar>(dlg, "IDC_UPDATE_BAR");
    // Records every value the erase bar takes, including those set and replaced within one tick,
    // which a check of the final value alone would miss.
    QSignalSpy erase_values(erase_bar, &QProgressBar::valueChanged);

    Control<QPushButton>(dlg, "IDC_UPDATE")->click();
    QCOMPARE(Text(dlg, "IDC_ERASE_PERCENT"), QStringLiteral("10%"));
    QCOMPARE(erase_bar->value(), 10);
    QCOMPARE(Text(dlg, "IDC_UPDATE_PERCENT"), QStringLiteral("0%"));
    QCOMPARE(Text(dlg, "IDC_CHECK_PERCENT"), QStringLiteral("0%"));
    QVERIFY(!Enabled(dlg, "IDC_BROWSE"));
    QVERIFY(!Enabled(dlg, "IDC_UPDATE"));
    // The click only sets the first erase share and arms the zero-interval timer. The device sees
    // nothing until the first tick, as the empty request log shows.
    QCOMPARE(ArmedUpdateTimers(&dlg), 1);
    QVERIFY(device.Requests().empty());  // the click itself sends nothing

    // Ticks 1 and 2 each move the erase share through two steps, 10 to 30 to 60 and then 60 to 80
    // to 100, giving the five values the spy records.
    QVERIFY(Tick(dlg));
    QCOMPARE(Text(dlg, "IDC_ERASE_PERCENT"), QStringLiteral("60%"));
    QVERIFY(Tick(dlg));
    QCOMPARE(Text(dlg, "IDC_ERASE_PERCENT"), QStringLiteral("100%"));
    QCOMPARE(erase_bar->value(), 100);
    QList<int> erase_seen;
    for (const auto& args : erase_values) erase_seen << args.at(0).toInt();
    QCOMPARE(erase_seen, (QList<int>{10, 30, 60, 80, 100}));

    // Ticks 3 to 52 each write one block. After block b, the bar and text show Share(b * 512,
    // 25600).
    for (int block = 1; block <= 50; ++block) {
      QVERIFY2(Tick(dlg), qPrintable(QStringLiteral("block %1").arg(block)));
      const int share = Share(block * kBlock, app_bytes);
      QCOMPARE(update_bar->value(), share);
      QCOMPARE(Text(dlg, "IDC_UPDATE_PERCENT"), QStringLiteral("%1%").arg(share));
      if (block == 29) QCOMPARE(Text(dlg, "IDC_UPDATE_PERCENT"), QStringLiteral("57%"));
    }
    QCOMPARE(messages_, QStringList());

    bool buttons_off_during_message = false;
    on_message_ = [&] {
      buttons_off_during_message = !Enabled(dlg, "IDC_BROWSE") && !Enabled(dlg, "IDC_UPDATE");
    };
    // The tick after the last block ends the run. on_message_ confirms both buttons are still
    // disabled while the message is up, and they are enabled again only afterwards.
    QVERIFY(Tick(dlg));  // finish and restart
    QCOMPARE(messages_, QStringList{"Update finished, system will restart after 3 sec."});
    QVERIFY(buttons_off_during_message);
    QVERIFY(Enabled(dlg, "IDC_BROWSE"));
    QVERIFY(Enabled(dlg, "IDC_UPDATE"));
    QCOMPARE(ArmedUpdateTimers(&dlg), 0);
    // The check box was off, so the check share never moved.
    QCOMPARE(Text(dlg, "IDC_CHECK_PERCENT"), QStringLiteral("0%"));
    // No block read back unasked; only the info block, after finishing.
    QCOMPARE(CountRequests(device, kelvor::GROUP_INFO, kelvor::INFO_READ_FLASH), size_t{1});
    QCOMPARE(CountRequests(device, kelvor::GROUP_BOOT, kelvor::BOOT_REBOOT), size_t{1});
    // The application area in flash must equal the image from offset 0x10000, and the 16 bytes at
    // 0x0800FFE0 must equal the image's version area at 0xFFE0.
    QCOMPARE(Bytes(device.device().ReadFlash(kAppFlash, app_bytes)), image.mid(0x10000));
    QCOMPARE(Bytes(device.device().ReadFlash(0x0800FFE0, 16)), image.mid(0xFFE0, 16));

    // Again, from the first step with the same image; the restarted device
    // runs its application now, so this run includes the switch into update mode.
    device.device().LoadFlash(kAppFlash, std::vector<uint8_t>(app_bytes, 0));
    Control<QPushButton>(dlg, "IDC_UPDATE")->click();
    QCOMPARE(Text(dlg, "IDC_UPDATE_PERCENT"), QStringLiteral("0%"));
    // No manual ticks here: the armed timer drives the run through the event loop. This run also
    // includes the switch into update mode, hence the long 90 s limit.
    QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), 2, 90000);
    QCOMPARE(messages_.at(1), QStringLiteral("Update finished, system will restart after 3 sec."));
    QCOMPARE(Text(dlg, "IDC_ERASE_PERCENT"), QStringLiteral("100%"));
    QCOMPARE(Text(dlg, "IDC_UPDATE_PERCENT"), QStringLiteral("100%"));
    QVERIFY(Enabled(dlg, "IDC_BROWSE"));
    QVERIFY(Enabled(dlg, "IDC_UPDATE"));
    QCOMPARE(Bytes(device.device().ReadFlash(kAppFlash, app_bytes)), image.mid(0x10000));
    // The first run sent no BOOT_ENTER because the device started in update mode, and the log was
    // not cleared since then. The single BOOT_ENTER counted here therefore comes from the second
    // run.
    QCOMPARE(CountRequests(device, kelvor::GROUP_BOOT, kelvor::BOOT_ENTER), size_t{1});
  }

  // Every ending other than success, over a 4-block image: the message, the
  // bars as the failing step left them, and the buttons back on.
  void failureEndings_data() {
    QTest::addColumn<int>("appBlocks");
    QTest::addColumn<bool>("checked");
    // For 4 blocks without checking: tick 1 enters and erases, tick 2 finishes the erase, ticks 3
    // to 6 write the blocks, and tick 7 finishes and reboots.
    QTest::addColumn<int>("faultBeforeTick");  // 1: the enter-and-erase tick
    QTest::addColumn<int>("faultGroup");       // -1: corrupt the second block in flash instead
    QTest::addColumn<int>("faultCommand");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("percents");  // erase, update, check
    QTest::addColumn<int>("reboots");

    const int boot = kelvor::GROUP_BOOT;
    // BOOT_UNLOCK fails during tick 1 after its first step, leaving the erase share at 30%.
    QTest::newRow("enter and erase") << 4 << false << 1 << boot << int(kelvor::BOOT_UNLOCK)
                                     << "Enter update mode and erase flash is failed!!!"
                                     << QStringList{"30%", "0%", "0%"} << 0;
    // With no application bytes, the second erase tick reaches 80% and then reports that the
    // update cannot start.
    QTest::newRow("no application part") << 0 << false << 0 << 0 << 0 << "Start update error!!!"
                                         << QStringList{"80%", "0%", "0%"} << 0;
    // The fault is set before tick 5, the third block's write. Two of four blocks are done, so the
    // write share stays at 50%.
    QTest::newRow("third block write") << 4 << false << 5 << boot << int(kelvor::BOOT_WRITE)
                                       << "Update is failed!!!" << QStringList{"100%", "50%", "0%"} << 0;
    // With checking on, the second block in flash is overwritten before tick 9. Only the first
    // block checks out, leaving 25%.
    QTest::newRow("second block differs") << 4 << true << 9 << -1 << 0 << "Check error!!!"
                                          << QStringList{"100%", "100%", "25%"} << 0;
    QTest::newRow("finish") << 4 << false << 7 << boot << int(kelvor::BOOT_FINISH) << "Update error!!!"
                            << QStringList{"100%", "100%", "0%"} << 0;
    // The reboot request is still sent and logged once, although the device answers it with the
    // fault.
    QTest::newRow("reboot") << 4 << false << 7 << boot << int(kelvor::BOOT_REBOOT) << "Reboot failed!!!"
                            << QStringList{"100%", "100%", "0%"} << 1;
  }
  void failureEndings() {
    QFETCH(int, appBlocks);
    QFETCH(bool, checked);
    QFETCH(int, faultBeforeTick);
    QFETCH(int, faultGroup);
    QFETCH(int, faultCommand);
    QFETCH(QString, message);
    QFETCH(QStringList, percents);
    QFETCH(int, reboots);

    PtyDevice& device = StartDevice(UpdateModeDevice());
    Dlg dlg;
    Load(dlg, WriteFile(QStringLiteral("app.BIN"), SampleImage(appBlocks * kBlock)));
    Control<QCheckBox>(dlg, "IDC_CHECK_AFTER_UPDATE")->setChecked(checked);
    bool buttons_off_during_message = false;
    on_message_ = [&] {
      buttons_off_during_message = !Enabled(dlg, "IDC_BROWSE") && !Enabled(dlg, "IDC_UPDATE");
    };

    Control<QPushButton>(dlg, "IDC_UPDATE")->click();
    for (int tick = 1; messages_.isEmpty(); ++tick) {
      QVERIFY2(tick <= 20, "no ending");
      // The fault is put in place just before its tick, so every earlier tick runs against a
      // healthy device.
      if (tick == faultBeforeTick) {
        if (faultGroup < 0) {
          // Overwrites the second application block with 0xA5 bytes, which differ from the sample
          // image, so the read-back check fails at that block.
          device.device().LoadFlash(kAppFlash + kBlock, std::vector<uint8_t>(kBlock, 0xA5));
        } else {
          kelvor::sim::Fault fault;
          fault.kind = kelvor::sim::FaultKind::Status;
          fault.arg = 0;
          // From here on the device answers this group and command with the fault's status reply.
          device.SetFault(uint8_t(faultGroup), uint8_t(faultCommand), fault);
        }
      }
      QVERIFY(Tick(dlg));
    }
    QCOMPARE(messages_, QStringList{message});
    QVERIFY(buttons_off_during_message);
    QCOMPARE((QStringList{Text(dlg, "IDC_ERASE_PERCENT"), Text(dlg, "IDC_UPDATE_PERCENT"),
                          Text(dlg, "IDC_CHECK_PERCENT")}),
             percents);
    // The update bar's value must match the shown percent, so a failure leaves bar and text
    // agreeing.
    QCOMPARE(Control<QProgressBar>(dlg, "IDC_UPDATE_BAR")->value(), percents.at(1).chopped(1).toInt());
    QVERIFY(Enabled(dlg, "IDC_BROWSE"));
    QVERIFY(Enabled(dlg, "IDC_UPDATE"));
    QCOMPARE(ArmedUpdateTimers(&dlg), 0);
    QCOMPARE(CountRequests(device, kelvor::GROUP_BOOT, kelvor::BOOT_REBOOT), size_t(reboots));
  }

  // The check box counts as read when the write loop reports it is finished.
  void checkBoxReadWhenWriteLoopEnds_data() {
    QTest::addColumn<bool>("atClick");
    QTest::addColumn<bool>("atLastBlock");
    QTest::newRow("checked after the click") << false << true;
    QTest::newRow("unchecked after the click") << true << false;
  }
  void checkBoxReadWhenWriteLoopEnds() {
    QFETCH(bool, atClick);
    QFETCH(bool, atLastBlock);
    PtyDevice& device = StartDevice(UpdateModeDevice());
    Dlg dlg;
    // 2 * 512 + 100 bytes make three blocks, the last one only partly filled.
    Load(dlg, WriteFile(QStringLiteral("app.BIN"), SampleImage(2 * kBlock + 100)));
    auto* check_box = Control<QCheckBox>(dlg, "IDC_CHECK_AFTER_UPDATE");
    // This is the state at the click. It is flipped after the first tick, long before the write
    // loop ends, to show which reading counts.
    check_box->setChecked(atClick);
    Control<QPushButton>(dlg, "IDC_UPDATE")->click();
    QVERIFY(Tick(dlg));
    check_box->setChecked(atLastBlock);
    for (int tick = 2; messages_.isEmpty(); ++tick) {
      QVERIFY2(tick <= 20, "no ending");
      QVERIFY(Tick(dlg));
    }
    QCOMPARE(messages_, QStringList{"Update finished, system will restart after 3 sec."});
    QCOMPARE(Text(dlg, "IDC_CHECK_PERCENT"), atLastBlock ? QStringLiteral("100%") : QStringLiteral("0%"));
    // The blocks when checked, and the info block after finishing either way.
    QCOMPARE(CountRequests(device, kelvor::GROUP_INFO, kelvor::INFO_READ_FLASH), size_t(atLastBlock ? 4 : 1));
  }

  void otherTimerIdChangesNothing() {
    PtyDevice& device = StartDevice(UpdateModeDevice());
    Dlg dlg;
    Load(dlg, WriteFile(QStringLiteral("app.BIN"), SampleImage(kBlock)));
    device.device().ClearRequests();

    Control<QPushButton>(dlg, "IDC_UPDATE")->click();
    // Ids other than UPDATE_TIMER_ID must be ignored: nothing is sent, the timer stays armed, and
    // the erase share stays at the click's 10%.
    for (const int other : {0, 2, 57}) dlg.OnUpdateTimer(other);
    QCOMPARE(Text(dlg, "IDC_ERASE_PERCENT"), QStringLiteral("10%"));
    QCOMPARE(ArmedUpdateTimers(&dlg), 1);
    QVERIFY(device.Requests().empty());
    QCOMPARE(messages_, QStringList());

    for (int tick = 1; messages_.isEmpty(); ++tick) {
      QVERIFY2(tick <= 10, "no ending");
      QVERIFY(Tick(dlg));
    }
    QCOMPARE(messages_, QStringList{"Update finished, system will restart after 3 sec."});

    // After the ending the sequence is idle: a tick runs nothing and arms nothing.
    const size_t sent = device.Requests().size();
    dlg.OnUpdateTimer(Dlg::UPDATE_TIMER_ID);
    QCOMPARE(ArmedUpdateTimers(&dlg), 0);
    QCOMPARE(device.Requests().size(), sent);
    QCOMPARE(messages_.size(), 1);
  }

  void closingStopsTheSequence() {
    PtyDevice& device = StartDevice(UpdateModeDevice());
    Dlg dlg;
    dlg.show();
    Load(dlg, WriteFile(QStringLiteral("app.BIN"), SampleImage(8 * kBlock)));
    Control<QPushButton>(dlg, "IDC_UPDATE")->click();
    QVERIFY(Tick(dlg));
    QVERIFY(Tick(dlg));
    // on_question_ is unset, so the hook answers Yes and close succeeds.
    QVERIFY(dlg.close());  // the operator answers Yes
    QCOMPARE(questions_, QStringList{kCloseQuestion});
    QCOMPARE(ArmedUpdateTimers(&dlg), 0);
    const size_t sent = device.Requests().size();
    // Gives the event loop 200 ms in which a still-armed timer would fire. The request count must
    // not move.
    QTest::qWait(200);
    QCOMPARE(device.Requests().size(), sent);
    QCOMPARE(messages_, QStringList());
    // Two ticks finish only the erase, so the write share is still at 0%.
    QCOMPARE(Text(dlg, "IDC_UPDATE_PERCENT"), QStringLiteral("0%"));
    QCOMPARE(MCU_Update_DoUpdate(), -21);  // disconnected
  }

  // While an update runs, Enter and Escape do nothing, and closing asks; after
  // No the update goes on to its end. No tick runs while the question is open.
  void keysAndClosingDuringUpdate_data() {
    QTest::addColumn<int>("key");  // 0: the close box, answered No
    QTest::newRow("Escape") << int(Qt::Key_Escape);
    QTest::newRow("Enter in the path box") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    QTest::newRow("close box, No") << 0;
  }
  void keysAndClosingDuringUpdate() {
    QFETCH(int, key);
    PtyDevice& device = StartDevice(UpdateModeDevice());
    Dlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // Six blocks of 512 bytes: after the first block the share is Share(512, 3072), 16.67
    // truncated to 16%.
    const int app_bytes = 6 * kBlock;
    const QByteArray image = SampleImage(app_bytes);
    Load(dlg, WriteFile(QStringLiteral("app.BIN"), image));
    Control<QPushButton>(dlg, "IDC_UPDATE")->click();
    QVERIFY(Tick(dlg));
    QVERIFY(Tick(dlg));
    QVERIFY(Tick(dlg));  // one block written

    int timers_during_question = -1;
    on_question_ = [&] {
      // Counting timers from inside the question shows the update timer is disarmed while it is
      // open, so no tick can run in the question's nested loop.
      timers_during_question = ArmedUpdateTimers(&dlg);
      return false;
    };
    auto* path_box = Control<QWidget>(dlg, "IDC_FILE_PATH");
    path_box->setFocus();
    if (key == 0) {
      // Answering No keeps the window open, so close returns false.
      QVERIFY(!dlg.close());
      QCOMPARE(questions_, QStringList{kCloseQuestion});
      QCOMPARE(timers_during_question, 0);
    } else {
      // Keypad Enter is sent with KeypadModifier so that it arrives as it would from the keypad.
      QTest::keyClick(path_box, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
      QVERIFY(questions_.isEmpty());
    }
    QVERIFY(dlg.isVisible());
    QCOMPARE(messages_, QStringList());
    // Nothing moved during the key or the question: the share still shows one block of six.
    QCOMPARE(Text(dlg, "IDC_UPDATE_PERCENT"), QStringLiteral("16%"));

    // The run must resume, which needs the timer armed again after No; otherwise Tick fails.
    for (int tick = 1; messages_.isEmpty(); ++tick) {
      QVERIFY2(tick <= 20, "no ending");
      QVERIFY(Tick(dlg));
    }
    QCOMPARE(messages_, QStringList{"Update finished, system will restart after 3 sec."});
    QCOMPARE(Bytes(device.device().ReadFlash(kAppFlash, app_bytes)), image.mid(0x10000));

    // Idle again: the keys and the close box behave as before the update.
    questions_.clear();
    // Once the update has ended, close asks nothing and rejects the window.
    QVERIFY(dlg.close());
    QVERIFY(questions_.isEmpty());
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
  }

  // The percent text is painted when it changes, before the blocking call
  // that follows, as the bar is; not only once the event loop runs again.
  void erasePercentPaintedBeforeTheBlockingCall() {
    StartDevice(UpdateModeDevice());
    Dlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    Load(dlg, WriteFile(QStringLiteral("app.BIN"), SampleImage(kBlock)));
    auto* percent = Control<QLabel>(dlg, "IDC_ERASE_PERCENT");
    PaintRecorder painted(percent);
    Control<QPushButton>(dlg, "IDC_UPDATE")->click();
    QVERIFY(Tick(dlg));
    QVERIFY(Tick(dlg));
    // Each tick's event loop never ran between its two texts.
    QVERIFY2(painted.texts.contains(QStringLiteral("30%")), qPrintable(painted.texts.join(' ')));
    QVERIFY2(painted.texts.contains(QStringLiteral("80%")), qPrintable(painted.texts.join(' ')));
  }

  // Enter closes the window unless a push button has the focus; Escape and the
  // close box cancel it. Closing disconnects and resets the controls.
  void keysAndClosing_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");  // 0: the close box
    QTest::addColumn<int>("result");  // -1: still open
    QTest::newRow("Enter in the path box") << "IDC_FILE_PATH" << int(Qt::Key_Return) << int(QDialog::Accepted);
    QTest::newRow("keypad Enter in the version box")
        << "IDC_IMAGE_VERSION" << int(Qt::Key_Enter) << int(QDialog::Accepted);
    QTest::newRow("Enter on Update") << "IDC_UPDATE" << int(Qt::Key_Return) << -1;
    QTest::newRow("Enter on Browse") << "IDC_BROWSE" << int(Qt::Key_Return) << -1;
    QTest::newRow("Escape") << "IDC_FILE_PATH" << int(Qt::Key_Escape) << int(QDialog::Rejected);
    QTest::newRow("close box") << "IDC_FILE_PATH" << 0 << int(QDialog::Rejected);
  }
  void keysAndClosing() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, result);
    StartDevice(UpdateModeDevice());
    Dlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    Load(dlg, WriteFile(QStringLiteral("app.BIN"), SampleImage(kBlock)));
    int dialogs_opened = 0;
    // Counts each file dialog that Enter on Browse opens, answering as if it were cancelled.
    Dlg::FileDialogHook = [&] { ++dialogs_opened; return QString(); };

    auto* target = Control<QWidget>(dlg, focus.toLatin1().constData());
    target->setFocus();
    // Waits until the window reports the target as its focus widget, since what Enter does depends
    // on which control has the focus.
    QTRY_COMPARE_WITH_TIMEOUT(dlg.focusWidget(), target, 30000);
    if (key == 0) {
      dlg.close();
    } else {
      QTest::keyClick(target, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    }

    if (result < 0) {
      QVERIFY(dlg.isVisible());
      QCOMPARE(dialogs_opened, focus == "IDC_BROWSE" ? 1 : 0);
      // Enter on Update starts a run, seen as an erase share above 0%.
      if (focus == "IDC_UPDATE") QVERIFY(Text(dlg, "IDC_ERASE_PERCENT") != QStringLiteral("0%"));  // a run began
      return;
    }
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), result);
    QCOMPARE(MCU_Update_DoUpdate(), -21);  // disconnected: the image is released
    QVERIFY(!Enabled(dlg, "IDC_BROWSE"));
    QVERIFY(!Enabled(dlg, "IDC_UPDATE"));
    QCOMPARE(Text(dlg, "IDC_FILE_PATH"), QString());
    QCOMPARE(Text(dlg, "IDC_IMAGE_VERSION"), QString());
  }

  // A real message box: owned by the window, OK only, no icon, the program's name as caption.
  void messageBoxConvention() {
    // Removes the hook so that the window raises a real QMessageBox.
    Dlg::MessageBoxHook = nullptr;
    ModalGuard guard(30000);
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::Warning;
    QMessageBox::StandardButtons buttons;
    QObject* owner = nullptr;
    // The box is modal and blocks inside the window's constructor. A timer polling every 20 ms
    // reads its properties and clicks OK from within the box's own event loop.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        probe.stop();
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        owner = box->parent();
        box->button(QMessageBox::Ok)->click();
      }
    });
    probe.start(20);
    Dlg dlg;  // no device: the connection failure is reported
    QCOMPARE(text, QStringLiteral("Connect to device failed!!!"));
    // The caption is the program's name, here the test executable's name.
    QCOMPARE(caption, QStringLiteral("utility_window_test"));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(owner, static_cast<QObject*>(&dlg));
  }

  void aboutBox() {
    Dlg dlg;
    dlg.show();
    // The About entry is an action on the window's context menu, not a menu bar item.
    QCOMPARE(dlg.contextMenuPolicy(), Qt::ActionsContextMenu);
    QAction* about = nullptr;
    for (QAction* action : dlg.actions()) {
      if (action->text() == QStringLiteral("&About Kelvor_MCU_Update_Utility...")) about = action;
    }
    QVERIFY(about);

    ModalGuard guard(30000);
    QString caption, text;
    bool icon_shown = false;
    bool ok_is_default = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      auto* box = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
      if (!box) return;
      probe.stop();
      caption = box->windowTitle();
      for (QLabel* label : box->findChildren<QLabel*>()) {
        if (!label->pixmap().isNull()) icon_shown = true;
        if (!label->text().isEmpty()) text = label->text();
      }
      auto* ok = box->findChild<QPushButton*>(QStringLiteral("IDOK"));
      ok_is_default = ok && ok->isDefault() && ok->text() == QStringLiteral("OK");
      // Return is sent to the box itself, so acceptance relies on OK being the default button.
      QTest::keyClick(box, Qt::Key_Return);  // the default button accepts
    });
    probe.start(20);
    about->trigger();
    QCOMPARE(caption, QStringLiteral("About Kelvor MCU Update Utility x64"));
    QCOMPARE(text, QStringLiteral("Kelvor MCU Update Utility, Version 1.0 x64"));
    QVERIFY(icon_shown);
    QVERIFY(ok_is_default);
    QVERIFY(dlg.isVisible());
  }

  // Positions in dialog units, mapped with the dialog font's metrics.
  void layout() {
    Dlg dlg;
    struct Row {
      const char* name;
      QRect units;
      bool hidden;
    };
    // Each rectangle is x, y, width and height in dialog units. Hidden rows are controls that
    // exist but must not be visible.
    const Row rows[] = {
        {"IDC_FILE_PATH", {45, 7, 241, 14}, false},       {"IDC_BROWSE", {291, 7, 25, 14}, false},
        {"IDC_IMAGE_VERSION", {45, 25, 86, 14}, false},   {"IDC_LIBRARY_VERSION", {257, 25, 59, 14}, false},
        {"IDC_ERASE_BAR", {69, 54, 175, 6}, false},       {"IDC_UPDATE_BAR", {69, 67, 175, 6}, false},
        {"IDC_CHECK_BAR", {77, 118, 175, 6}, true},       {"IDC_ERASE_PERCENT", {248, 52, 19, 8}, false},
        {"IDC_UPDATE_PERCENT", {248, 65, 19, 8}, false},  {"IDC_CHECK_PERCENT", {256, 117, 19, 8}, true},
        {"IDC_UPDATE", {272, 45, 46, 38}, false},         {"IDC_CHECK_AFTER_UPDATE", {15, 101, 153, 10}, true},
    };
    const QFontMetrics metrics(dlg.font());
    // Average letter width over 52 letters, halved with rounding. For example, a 364-pixel advance
    // gives (364 / 26 + 1) / 2 = 7.
    const int base_x = (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
    const int base_y = metrics.height();
    // Rounds units * base / per to the nearest pixel. Horizontal units are quarters of base_x and
    // vertical units eighths of base_y, so x = 45 with base_x 7 maps to (315 + 2) / 4 = 79.
    const auto px = [](int units, int base, int per) { return (units * base + per / 2) / per; };
    // Maps both corners separately and takes one off the far corner, so a control's pixel size
    // follows from its rounded edges, not from a rounded width.
    const auto map = [&](const QRect& u) {
      return QRect(QPoint(px(u.x(), base_x, 4), px(u.y(), base_y, 8)),
                   QPoint(px(u.x() + u.width(), base_x, 4) - 1, px(u.y() + u.height(), base_y, 8) - 1));
    };
    dlg.show();
    for (const Row& row : rows) {
      auto* control = Control<QWidget>(dlg, row.name);
      QCOMPARE(control->geometry(), map(row.units));
      QCOMPARE(control->isVisible(), !row.hidden);
    }
    // The window is 325 by 91 units. Equal minimum and maximum sizes mean it cannot be resized.
    QCOMPARE(dlg.size(), map(QRect(0, 0, 325, 91)).size());
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Kelvor MCU Update Utility x64"));
    QVERIFY(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(dlg.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!dlg.windowIcon().isNull());
    QVERIFY(Control<QLineEdit>(dlg, "IDC_IMAGE_VERSION")->isReadOnly());
    QVERIFY(Control<QLineEdit>(dlg, "IDC_LIBRARY_VERSION")->isReadOnly());
    QVERIFY(!Control<QLineEdit>(dlg, "IDC_FILE_PATH")->isReadOnly());
    QVERIFY(Control<QLabel>(dlg, "IDC_ERASE_PERCENT")->alignment() & Qt::AlignRight);
    for (const char* button : {"IDC_BROWSE", "IDC_UPDATE"}) {
      QVERIFY(!Control<QPushButton>(dlg, button)->autoDefault());
    }

    // Tab order is template order.
    QStringList order;
    // Walks the focus chain once around, starting from the path box, and collects only controls
    // that accept Tab focus.
    QWidget* widget = Control<QWidget>(dlg, "IDC_FILE_PATH");
    do {
      if (widget->focusPolicy() & Qt::TabFocus) order << widget->objectName();
      widget = widget->nextInFocusChain();
    } while (widget != Control<QWidget>(dlg, "IDC_FILE_PATH"));
    QCOMPARE(order, (QStringList{"IDC_FILE_PATH", "IDC_BROWSE", "IDC_IMAGE_VERSION", "IDC_LIBRARY_VERSION",
                                 "IDC_UPDATE", "IDC_CHECK_AFTER_UPDATE"}));
  }

  // The filter reads "*.BIN" but lists .bin files too, whatever the file system's case rules.
  void fileDialogListsBothCases() {
    // Of these five files, only the three whose suffix is bin in some letter case may be listed;
    // d.txt and e.BIN.bak must not be.
    for (const char* name : {"a.BIN", "b.bin", "c.Bin", "d.txt", "e.BIN.bak"}) WriteFile(QLatin1String(name), "x");
    kelvor::ui::BinFileDialog dialog(nullptr);
    QCOMPARE(dialog.nameFilters(), QStringList{"BIN Files (*.BIN)"});
    QCOMPARE(dialog.fileMode(), QFileDialog::ExistingFile);
    auto* model = dialog.findChild<QFileSystemModel*>();
    QVERIFY(model);
    // The model loads the folder asynchronously. Waiting for directoryLoaded and then for three
    // rows avoids reading a half-filled listing.
    QSignalSpy loaded(model, &QFileSystemModel::directoryLoaded);
    dialog.setDirectory(dir_->path());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
    const QModelIndex root = model->index(dir_->path());
    QStringList listed;
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(root), 3, 30000);
    for (int row = 0; row < model->rowCount(root); ++row) listed << model->index(row, 0, root).data().toString();
    listed.sort();
    QCOMPARE(listed, (QStringList{"a.BIN", "b.bin", "c.Bin"}));
  }

  // The application object: the organisation name is set, the window runs
  // modally, and start-up reports false once it has closed.
  void applicationStart() {
    // main builds this class as the application object, so qApp can be cast to it.
    auto* app = static_cast<CKelvor_MCU_Update_UtilityApp*>(qApp);
    ModalGuard guard(30000);
    QWidget* main_window = nullptr;
    QTimer closer;
    // Polls every 20 ms for the main window and rejects it once it is visible, which ends
    // InitInstance's modal run.
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (app->m_pMainWnd && app->m_pMainWnd->isVisible()) {
        main_window = app->m_pMainWnd;
        static_cast<QDialog*>(main_window)->reject();
      }
    });
    closer.start(20);
    // InitInstance runs the window modally and returns false after the window closes.
    QCOMPARE(app->InitInstance(), false);
    QVERIFY(main_window);
    // After closing, the application no longer holds a pointer to the window.
    QCOMPARE(app->m_pMainWnd, nullptr);
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Local AppWizard-Generated Applications"));
    // No device was started, so the window reported the connection failure exactly once.
    QCOMPARE(messages_, QStringList{"Connect to device failed!!!"});
  }
};

int main(int argc, char** argv) {
  // The application object is built before the test object, so qApp is this class when
  // applicationStart casts it.
  CKelvor_MCU_Update_UtilityApp app(argc, argv);
  UtilityWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "utility_window_test.moc"
