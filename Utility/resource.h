// Resource identifiers of the update utility. Each control's objectName is
// its identifier's name, so tests and accessibility tools can find it.
#pragma once

// Dialog templates.
inline constexpr int IDD_ABOUT = 100;
inline constexpr int IDD_MAIN = 102;

// Strings.
inline constexpr int IDS_SYSMENU_ABOUT = 101;

// Icons.
inline constexpr int IDI_APP_ICON = 128;

// Controls of IDD_MAIN.
inline constexpr int IDC_FILE_PATH = 1000;
inline constexpr int IDC_BROWSE = 1001;
inline constexpr int IDC_IMAGE_VERSION = 1002;
inline constexpr int IDC_LIBRARY_VERSION = 1003;
inline constexpr int IDC_ERASE_BAR = 1004;
inline constexpr int IDC_UPDATE_BAR = 1005;
inline constexpr int IDC_CHECK_BAR = 1006;
inline constexpr int IDC_ERASE_PERCENT = 1007;
inline constexpr int IDC_UPDATE_PERCENT = 1008;
inline constexpr int IDC_CHECK_PERCENT = 1009;
inline constexpr int IDC_UPDATE = 1010;
inline constexpr int IDC_CHECK_AFTER_UPDATE = 1011;

// Controls without an identifier of their own, and the accept command.
inline constexpr int IDC_STATIC = -1;
inline constexpr int IDOK = 1;

// Window-menu command that opens the About box.
inline constexpr int ID_SYSMENU_ABOUT = 0x0010;
