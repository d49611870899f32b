/*
 * The utility's resources held as data: the control lists of the main and About windows, the two
 * dialog templates that CreateFromTemplate builds windows from, a one-entry string table and an
 * icon lookup. Each control entry gives a kind, the identifier both as a number and as its macro
 * name, a caption, position and size numbers, and style flags, and the About icon also gives its
 * icon id.
 */
#include "Kelvor_MCU_Update_Utility_rc.h"

#include <array>

#include "app_icon.h"

namespace kelvor::ui {
namespace {

// Expands to the identifier followed by its name as a string, so ID_AND_NAME(IDC_BROWSE) gives
// IDC_BROWSE, "IDC_BROWSE", which fills two template fields from one mention.
#define ID_AND_NAME(id) id, #id

// Style shared by the main window's edit fields: a border, a tab stop and sideways scrolling for
// text longer than the box.
constexpr unsigned kEdit = kBorder | kTabStop | kAutoHScroll;

// Rows below y = 88 are the read-back option, kept hidden: the window as laid
// out offers no verification.
const std::array kMainControls = {
    ControlTemplate{ControlKind::LeftText, ID_AND_NAME(IDC_STATIC), "File Name :", 7, 9, 36, 8, 0},
    ControlTemplate{ControlKind::Edit, ID_AND_NAME(IDC_FILE_PATH), "", 45, 7, 241, 14, kEdit},
    ControlTemplate{ControlKind::PushButton, ID_AND_NAME(IDC_BROWSE), "...", 291, 7, 25, 14, kTabStop},
    ControlTemplate{ControlKind::LeftText, ID_AND_NAME(IDC_STATIC), "Version :", 7, 27, 29, 8, 0},
    ControlTemplate{ControlKind::Edit, ID_AND_NAME(IDC_IMAGE_VERSION), "", 45, 25, 86, 14, kEdit | kReadOnly},
    ControlTemplate{ControlKind::Edit, ID_AND_NAME(IDC_LIBRARY_VERSION), "", 257, 25, 59, 14, kEdit | kReadOnly},
    ControlTemplate{ControlKind::LeftText, ID_AND_NAME(IDC_STATIC), "Erase Flash :", 7, 52, 42, 8, 0},
    ControlTemplate{ControlKind::LeftText, ID_AND_NAME(IDC_STATIC), "Update Progress :", 7, 65, 59, 8, 0},
    ControlTemplate{ControlKind::LeftText, ID_AND_NAME(IDC_STATIC), "Check Progress :", 15, 117, 55, 8, kHidden},
    ControlTemplate{ControlKind::ProgressBar, ID_AND_NAME(IDC_ERASE_BAR), nullptr, 69, 54, 175, 6, kBorder},
    ControlTemplate{ControlKind::ProgressBar, ID_AND_NAME(IDC_UPDATE_BAR), nullptr, 69, 67, 175, 6, kBorder},
    ControlTemplate{ControlKind::ProgressBar, ID_AND_NAME(IDC_CHECK_BAR), nullptr, 77, 118, 175, 6, kBorder | kHidden},
    ControlTemplate{ControlKind::RightText, ID_AND_NAME(IDC_ERASE_PERCENT), "0%", 248, 52, 19, 8, 0},
    ControlTemplate{ControlKind::RightText, ID_AND_NAME(IDC_UPDATE_PERCENT), "0%", 248, 65, 19, 8, 0},
    ControlTemplate{ControlKind::RightText, ID_AND_NAME(IDC_CHECK_PERCENT), "0%", 256, 117, 19, 8, kHidden},
    ControlTemplate{ControlKind::PushButton, ID_AND_NAME(IDC_UPDATE), "Update", 272, 45, 46, 38, kTabStop},
    ControlTemplate{ControlKind::AutoCheckBox, ID_AND_NAME(IDC_CHECK_AFTER_UPDATE),
                    "Check MCU code after successful upgrade.", 15, 101, 153, 10, kTabStop | kHidden},
    ControlTemplate{ControlKind::GroupBox, ID_AND_NAME(IDC_STATIC), "Option", 7, 88, 310, 45, kHidden},
};

// The About box: the icon drawn from IDI_APP_ICON, one line of text, and an OK button that the
// About box's constructor wires to accept.
const std::array kAboutControls = {
    ControlTemplate{ControlKind::Icon, ID_AND_NAME(IDC_STATIC), nullptr, 14, 14, 21, 20, 0, IDI_APP_ICON},
    ControlTemplate{ControlKind::LeftText, ID_AND_NAME(IDC_STATIC),
                    "Kelvor MCU Update Utility, Version 1.0 x64", 42, 14, 166, 8, kNoPrefix},
    ControlTemplate{ControlKind::DefPushButton, ID_AND_NAME(IDOK), "OK", 161, 41, 50, 14, kTabStop},
};

#undef ID_AND_NAME

}  // namespace

// Both templates use the same font at size 8; only the main window carries kMinimizeBox.
const DialogTemplate kMainDialogTemplate{
    IDD_MAIN, "Kelvor MCU Update Utility x64", 325, 91, "MS Shell Dlg", 8, kMinimizeBox, kMainControls};

const DialogTemplate kAboutDialogTemplate{
    IDD_ABOUT, "About Kelvor MCU Update Utility x64", 218, 62, "MS Shell Dlg", 8, 0, kAboutControls};

// Only IDS_SYSMENU_ABOUT has a text. Any other id gives an empty string, which OnInitDialog takes
// as "no About item".
QString LoadResourceString(int id) {
  switch (id) {
    case IDS_SYSMENU_ABOUT: return QStringLiteral("&About Kelvor_MCU_Update_Utility...");
    default: return {};
  }
}

// Only IDI_APP_ICON resolves; any other id gives a null QIcon.
QIcon LoadIconResource(int id) {
  return id == IDI_APP_ICON ? AppIcon() : QIcon();
}

}  // namespace kelvor::ui
