// Dialog templates as data, laid out in dialog units and built into Qt widgets.
// A dialog unit is a quarter of the dialog font's average character width
// across and an eighth of its character height down, so a template keeps its
// proportions with whatever font the system substitutes.
#pragma once

#include <QRect>
#include <span>

class QDialog;
class QFont;
class QWidget;

namespace kelvor::ui {

enum class ControlKind {
  LeftText,
  RightText,
  Edit,
  PushButton,
  DefPushButton,
  ProgressBar,
  AutoCheckBox,
  GroupBox,
  Icon,
};

enum ControlStyle : unsigned {
  kTabStop = 1u << 0,
  kBorder = 1u << 1,
  kReadOnly = 1u << 2,
  kAutoHScroll = 1u << 3,
  kHidden = 1u << 4,
  kNoPrefix = 1u << 5,
};

struct ControlTemplate {
  ControlKind kind;
  int id;
  const char* name;  // the identifier's name; the control's objectName
  const char* text;  // for an icon control: unused
  int x, y, cx, cy;  // dialog units
  unsigned style;
  int icon = 0;      // icon resource of an icon control
};

enum DialogStyle : unsigned {
  kMinimizeBox = 1u << 0,
};

struct DialogTemplate {
  int id;
  const char* caption;
  int cx, cy;  // client area, dialog units
  const char* font_face;
  int font_points;
  unsigned style;
  std::span<const ControlTemplate> controls;
};

struct DialogBaseUnits {
  int x;  // average character width, pixels
  int y;  // character height, pixels
};

// The average width is taken over the 52 Latin letters and rounded.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// Maps a rectangle's corners from dialog units to pixels (rounded as MulDiv does).
QRect MapDialogRect(const QRect& units, DialogBaseUnits base);

// Sets the dialog's caption, font, flags and fixed client size, and creates
// its controls in template order, which is also the tab order.
void CreateFromTemplate(QDialog* dialog, const DialogTemplate& tmpl);

// The control with identifier `id`, or null.
QWidget* GetDlgItem(const QWidget* dialog, int id);

}  // namespace kelvor::ui
