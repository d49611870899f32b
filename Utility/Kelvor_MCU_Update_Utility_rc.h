// The utility's resources: dialog templates, string table and icon.
#pragma once

#include <QIcon>
#include <QString>

#include "dialog_template.h"
#include "resource.h"

namespace kelvor::ui {

extern const DialogTemplate kMainDialogTemplate;   // IDD_MAIN
extern const DialogTemplate kAboutDialogTemplate;  // IDD_ABOUT

// Empty for an identifier the table does not hold.
QString LoadResourceString(int id);

// Null for an identifier that is not an icon.
QIcon LoadIconResource(int id);

}  // namespace kelvor::ui
