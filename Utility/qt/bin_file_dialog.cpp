#include "bin_file_dialog.h"

namespace kelvor::ui {

BinFileDialog::BinFileDialog(QWidget* owner) : QFileDialog(owner) {
  // Qt's own dialog on every platform: a native one may match patterns by case.
  setOption(QFileDialog::DontUseNativeDialog);
  setAcceptMode(QFileDialog::AcceptOpen);
  setFileMode(QFileDialog::ExistingFile);
  setNameFilter(QStringLiteral("BIN Files (*.BIN)"));
  setFilter(filter() & ~QDir::CaseSensitive);
}

}  // namespace kelvor::ui
