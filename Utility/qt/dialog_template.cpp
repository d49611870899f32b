/*
 * Builds Qt dialogs from the generated templates. CreateFromTemplate sets the font, caption and
 * window flags, then measures the dialog's base units from that font. It converts the dialog size
 * and each control's rectangle from dialog units to pixels and creates one widget per control.
 * Each widget carries its template identifier in a dynamic property, which GetDlgItem later
 * searches for among the dialog's direct children.
 */
#include "dialog_template.h"

#include <QCheckBox>
#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "Kelvor_MCU_Update_Utility_rc.h"

namespace kelvor::ui {
namespace {

// Dynamic property holding each control's template identifier for GetDlgItem; a widget without it
// reads back as 0.
constexpr char kIdProperty[] = "controlId";

// a * b / c rounded half away from zero, as the dialog manager scales.
int MulDiv(int a, int b, int c) {
  // Widened to long long so the product cannot overflow before the division; e.g. MulDiv(5, 7, 4)
  // is (35 + 2) / 4 = 9, and MulDiv(-5, 7, 4) is -9.
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// Creates the widget for one template entry, parented to the dialog so Qt deletes it with the
// dialog, at the pixel rectangle the caller already mapped.
QWidget* CreateControl(const ControlTemplate& ctl, QDialog* dialog, const QRect& rect) {
  // A null text, as in icon and progress entries, gives an empty string.
  const QString text = ctl.text ? QString::fromLatin1(ctl.text) : QString();
  QWidget* widget = nullptr;
  switch (ctl.kind) {
    case ControlKind::LeftText:
    case ControlKind::RightText: {
      auto* label = new QLabel(text, dialog);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment((ctl.kind == ControlKind::RightText ? Qt::AlignRight : Qt::AlignLeft) |
                          Qt::AlignTop);
      widget = label;
      break;
    }
    case ControlKind::Edit: {
      auto* edit = new QLineEdit(text, dialog);
      edit->setReadOnly(ctl.style & kReadOnly);
      edit->setFrame(ctl.style & kBorder);
      widget = edit;
      break;
    }
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
      auto* button = new QPushButton(text, dialog);
      // Only a default button answers Enter by itself; the dialog decides otherwise.
      const bool is_default = ctl.kind == ControlKind::DefPushButton;
      button->setAutoDefault(is_default);
      button->setDefault(is_default);
      widget = button;
      break;
    }
    case ControlKind::ProgressBar: {
      auto* bar = new QProgressBar(dialog);
      bar->setRange(0, 100);
      bar->setValue(0);
      bar->setTextVisible(false);
      widget = bar;
      break;
    }
    case ControlKind::AutoCheckBox:
      widget = new QCheckBox(text, dialog);
      break;
    case ControlKind::GroupBox:
      widget = new QGroupBox(text, dialog);
      // A group box only frames its neighbours; clicks go through to them.
      widget->setAttribute(Qt::WA_TransparentForMouseEvents);
      break;
    case ControlKind::Icon: {
      auto* label = new QLabel(dialog);
      // Drawn at the rectangle's smaller side, so the icon stays square and fits.
      const int side = std::min(rect.width(), rect.height());
      label->setPixmap(LoadIconResource(ctl.icon).pixmap(side, side));
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      widget = label;
      break;
    }
  }

  widget->setObjectName(QString::fromLatin1(ctl.name));
  widget->setProperty(kIdProperty, ctl.id);
  widget->setGeometry(rect);
  // Labels and progress bars start with NoFocus and keep it; focusable widgets get StrongFocus for
  // a tab stop and ClickFocus otherwise, so Tab skips them.
  if (widget->focusPolicy() != Qt::NoFocus) {
    widget->setFocusPolicy((ctl.style & kTabStop) ? Qt::StrongFocus : Qt::ClickFocus);
  }
  if (ctl.style & kHidden) widget->hide();
  return widget;
}

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The width of 52 letters divided by 26 is twice the average, so adding 1 and halving rounds it;
  // e.g. 312 pixels gives 12, then (12 + 1) / 2 = 6.
  return {(width / 26 + 1) / 2, metrics.height()};
}

QRect MapDialogRect(const QRect& units, DialogBaseUnits base) {
  // Both corners are mapped and the size is taken as their difference, so neighbouring controls
  // share edges without rounding gaps; e.g. with base x 6, x 7 and width 50 give left 11 and right
  // 86, so the width is 75.
  const int left = MulDiv(units.x(), base.x, 4);
  const int top = MulDiv(units.y(), base.y, 8);
  const int right = MulDiv(units.x() + units.width(), base.x, 4);
  const int bottom = MulDiv(units.y() + units.height(), base.y, 8);
  return QRect(left, top, right - left, bottom - top);
}

void CreateFromTemplate(QDialog* dialog, const DialogTemplate& tmpl) {
  QFont font(QString::fromLatin1(tmpl.font_face), tmpl.font_points);
  font.setStyleHint(QFont::SansSerif);
  dialog->setFont(font);
  dialog->setWindowTitle(QString::fromLatin1(tmpl.caption));

  // CustomizeWindowHint drops Qt's default title-bar buttons, so only the ones listed here appear,
  // plus minimize when the template asks for it.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (tmpl.style & kMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
  dialog->setWindowFlags(flags);

  // Measured from the font the dialog actually resolved after setFont, so the units follow any
  // substituted face.
  const DialogBaseUnits base = BaseUnitsOf(dialog->font());
  dialog->setFixedSize(MapDialogRect(QRect(0, 0, tmpl.cx, tmpl.cy), base).size());
  for (const ControlTemplate& ctl : tmpl.controls) {
    CreateControl(ctl, dialog, MapDialogRect(QRect(ctl.x, ctl.y, ctl.cx, ctl.cy), base));
  }
}

QWidget* GetDlgItem(const QWidget* dialog, int id) {
  // Only direct children are searched, and the first child whose identifier matches is returned.
  for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->property(kIdProperty).toInt() == id) return child;
  }
  return nullptr;
}

}  // namespace kelvor::ui
