// Renders the main window after a load and halfway through an update, the
// About box and the icon's pictures to PNG files in the folder given as the
// only argument. Runs against the virtual device.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "Kelvor_MCU_Update_UtilityDlg.h"
#include "app_icon.h"
#include "pty_device.h"
#include "sample_image.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(QStringLiteral("."))) return 1;

  kelvor::sim::PtyOptions options;
  options.device.mode = kelvor::MODE_UPDATE;
  kelvor::sim::PtyDevice device(options);
  qputenv("KELVOR_MCU_PORT", QByteArray::fromStdString(device.port_path()));

  QTemporaryDir dir;
  const QString image_path = dir.filePath(QStringLiteral("KV520V01.BIN"));
  QFile image(image_path);
  const std::vector<uint8_t> bytes = kelvor::sim::MakeSampleImage();
  if (!image.open(QIODevice::WriteOnly) ||
      image.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size())) {
    return 1;
  }
  image.close();

  int failures = 0;
  CKelvor_MCU_Update_UtilityDlg::MessageBoxHook = [&](const QString& text) {
    std::fprintf(stderr, "message: %s\n", qPrintable(text));
    ++failures;
  };
  CKelvor_MCU_Update_UtilityDlg::FileDialogHook = [&] { return image_path; };

  CKelvor_MCU_Update_UtilityDlg dlg;
  dlg.OnBrowseClicked();
  dlg.show();
  QApplication::processEvents();
  bool saved = dlg.grab().save(out.filePath(QStringLiteral("main_window.png")));

  // Drive the sequence by hand until the write loop is about halfway.
  dlg.findChild<QPushButton*>(QStringLiteral("IDC_UPDATE"))->click();
  auto* percent = dlg.findChild<QLabel*>(QStringLiteral("IDC_UPDATE_PERCENT"));
  for (int tick = 0; tick < 1000 && percent->text().chopped(1).toInt() < 50 && failures == 0; ++tick) {
    dlg.OnUpdateTimer(CKelvor_MCU_Update_UtilityDlg::UPDATE_TIMER_ID);
  }
  QApplication::processEvents();
  saved = dlg.grab().save(out.filePath(QStringLiteral("main_window_updating.png"))) && saved;

  for (const int size : kelvor::ui::kAppIconSizes) {
    saved = kelvor::ui::RenderAppIcon(size).save(out.filePath(QStringLiteral("app_icon_%1.png").arg(size))) && saved;
  }

  CAboutDlg about(&dlg);
  about.show();
  QApplication::processEvents();
  saved = about.grab().save(out.filePath(QStringLiteral("about_box.png"))) && saved;
  return saved && failures == 0 ? 0 : 1;
}
