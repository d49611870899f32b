// The open-file dialog of the Browse button.
#pragma once

#include <QFileDialog>

namespace kelvor::ui {

// One filter, "BIN Files (*.BIN)", single existing file, no default suffix.
// The pattern matches regardless of letter case, so on a case-sensitive file
// system ".bin" files are listed as well, as the filter's own text promises.
class BinFileDialog : public QFileDialog {
  Q_OBJECT

 public:
  explicit BinFileDialog(QWidget* owner);
};

}  // namespace kelvor::ui
