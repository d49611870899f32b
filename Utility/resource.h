// Resource identifiers of the update utility, shared by the resource script
// (Kelvor_MCU_Update_Utility.rc), the native Windows dialog and the Qt window.
// Plain #defines, since the resource compiler reads this file too. In the Qt
// window each control's objectName is its identifier's name, so tests and
// accessibility tools can find it.
#pragma once

// Dialog templates.
#define IDD_ABOUT 100
#define IDD_MAIN 102

// Strings.
#define IDS_SYSMENU_ABOUT 101

// Icons.
#define IDI_APP_ICON 128

// Controls of IDD_MAIN.
#define IDC_FILE_PATH 1000
#define IDC_BROWSE 1001
#define IDC_IMAGE_VERSION 1002
#define IDC_LIBRARY_VERSION 1003
#define IDC_ERASE_BAR 1004
#define IDC_UPDATE_BAR 1005
#define IDC_CHECK_BAR 1006
#define IDC_ERASE_PERCENT 1007
#define IDC_UPDATE_PERCENT 1008
#define IDC_CHECK_PERCENT 1009
#define IDC_UPDATE 1010
#define IDC_CHECK_AFTER_UPDATE 1011

// Controls without an identifier of their own, and the accept command; the
// system's headers define both with these values.
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
#ifndef IDOK
#define IDOK 1
#endif

// Window-menu command that opens the About box.
#define ID_SYSMENU_ABOUT 0x0010
