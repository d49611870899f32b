// The utility's resources for the Qt window: dialog templates and string
// table generated at build time from Kelvor_MCU_Update_Utility.rc (the one
// source of the layout, also compiled into the native Windows program), and
// the icon.
#pragma once

#include <QIcon>
#include <QString>
#include <span>

#include "dialog_template.h"
#include "resource.h"

namespace kelvor::ui {

extern const DialogTemplate kMainDialogTemplate;   // IDD_MAIN
extern const DialogTemplate kAboutDialogTemplate;  // IDD_ABOUT

struct ResourceString {
  int id;
  const char* text;
};
extern const std::span<const ResourceString> kStringTable;

// Empty for an identifier the table does not hold.
QString LoadResourceString(int id);

// Null for an identifier that is not an icon.
QIcon LoadIconResource(int id);

}  // namespace kelvor::ui
