// Renders the main window after a load, and the About box, to PNG files in
// the folder given as the only argument. Runs against the virtual device.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "Kelvor_MCU_Update_UtilityDlg.h"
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

  kelvor::sim::PtyDevice device;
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

  CAboutDlg about(&dlg);
  about.show();
  QApplication::processEvents();
  saved = about.grab().save(out.filePath(QStringLiteral("about_box.png"))) && saved;
  return saved && failures == 0 ? 0 : 1;
}
