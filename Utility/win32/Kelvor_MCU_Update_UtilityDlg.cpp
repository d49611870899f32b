/*
 * Implements the native view of the main window and the About box, both built by the system from
 * the resource templates. The static DialogProc finds the C++ object through the window's user
 * data and hands each message to OnMessage, which turns clicks, timer ticks, dialog keys and close
 * requests into calls on the CMainDialogLogic member. The logic answers through the
 * CMainDialogView overrides at the end, which set texts, checks, progress and the timer, show
 * message boxes or end the dialog. The object must outlive DoModal, since the window keeps a raw
 * pointer to it.
 */
#include "Kelvor_MCU_Update_UtilityDlg.h"

#include <commctrl.h>
#include <commdlg.h>

#include "Kelvor_MCU_Update_Utility.h"
#include "resource.h"

namespace {

HINSTANCE Instance() { return TheApp().m_hInstance; }

// The program's file name without its extension: the message boxes' caption.
std::string ApplicationName() {
  char path[MAX_PATH] = {};
  // On truncation GetModuleFileNameA returns the full buffer size, so a length of MAX_PATH leaves
  // the name empty instead of using a cut path.
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string name(path, length < MAX_PATH ? length : 0);
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // The directory is already gone, so only the extension's dot is found here: a path ending in
  // \tools\Updater.exe gives "Updater"; a name with no dot stays whole.
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// CAboutDlg

void CAboutDlg::DoModal(HWND owner) {
  ::DialogBoxParamA(Instance(), MAKEINTRESOURCEA(IDD_ABOUT), owner, DialogProc, 0);
}

// Only OK and Cancel (Escape included) end the box, each with its own id as the result; returning
// TRUE from WM_INITDIALOG lets the system place the focus.
INT_PTR CALLBACK CAboutDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        ::EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// ---------------------------------------------------------------------------
// CKelvor_MCU_Update_UtilityDlg

CKelvor_MCU_Update_UtilityDlg::CKelvor_MCU_Update_UtilityDlg()
    : m_hIcon(::LoadIconA(Instance(), MAKEINTRESOURCEA(IDI_APP_ICON))) {}

CKelvor_MCU_Update_UtilityDlg::~CKelvor_MCU_Update_UtilityDlg() = default;

INT_PTR CKelvor_MCU_Update_UtilityDlg::DoModal() {
  return ::DialogBoxParamA(Instance(), MAKEINTRESOURCEA(IDD_MAIN), nullptr, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CKelvor_MCU_Update_UtilityDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                                           LPARAM lParam) {
  // Messages such as WM_SETFONT come before WM_INITDIALOG, while the user data is still zero; dlg
  // is then null and they get the default handling.
  auto* dlg = reinterpret_cast<CKelvor_MCU_Update_UtilityDlg*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
  if (message == WM_INITDIALOG) {
    // lParam is the `this` that DoModal passed; storing it lets every later message reach the same
    // object.
    dlg = reinterpret_cast<CKelvor_MCU_Update_UtilityDlg*>(lParam);
    ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    dlg->m_hWnd = hwnd;
    TheApp().m_pMainWnd = hwnd;
  }
  if (!dlg) return FALSE;
  return dlg->OnMessage(message, wParam, lParam);
}

INT_PTR CKelvor_MCU_Update_UtilityDlg::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog();
    case WM_SYSCOMMAND:
      // The system uses the low four bits of a system command, so they are masked off;
      // ID_SYSMENU_ABOUT (0x0010) survives the mask.
      if ((wParam & 0xFFF0) == ID_SYSMENU_ABOUT) {
        OnSysCommand(static_cast<UINT>(wParam));
        return TRUE;
      }
      return FALSE;  // move, minimise, close and the rest: the default handling
    case WM_PAINT:
      // FALSE while not minimised leaves painting to the dialog's default handling.
      return OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
      // One of the messages whose result a dialog procedure returns directly.
      return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_DESTROY:
      OnDestroy();
      return FALSE;
    // Every timer id is passed on; the logic receives the id and decides what it means.
    case WM_TIMER:
      OnUpdateTimer(wParam);
      return TRUE;
    // Returning TRUE stops the default close handling, so only OnClose decides whether the window
    // ends.
    case WM_CLOSE:
      OnClose();
      return TRUE;
    case WM_HELP:
      TheApp().OnHelp();
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_BROWSE:
          // Other notifications from these buttons are taken as handled but do nothing.
          if (HIWORD(wParam) == BN_CLICKED) OnBrowseClicked();
          return TRUE;
        case IDC_UPDATE:
          if (HIWORD(wParam) == BN_CLICKED) OnUpdateClicked();
          return TRUE;
        case IDOK:
        case IDCANCEL:
          OnDialogKey(LOWORD(wParam));
          return TRUE;
        case CKelvor_MCU_Update_UtilityApp::ID_HELP:
          TheApp().OnHelp();
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

BOOL CKelvor_MCU_Update_UtilityDlg::OnInitDialog() {
  if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE)) {
    char about[128] = {};
    // The About entry and its separator are added only when the string resource loads with text.
    if (::LoadStringA(Instance(), IDS_SYSMENU_ABOUT, about, sizeof about) > 0 && about[0] != '\0') {
      ::AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
      ::AppendMenuA(menu, MF_STRING, ID_SYSMENU_ABOUT, about);
    }
  }

  ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  // Each of the three bars is given the range 0..100, the scale on which ShowProgress sets their
  // positions.
  for (const int bar : {IDC_ERASE_BAR, IDC_UPDATE_BAR, IDC_CHECK_BAR}) {
    ::SendDlgItemMessageA(m_hWnd, bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  }
  // Runs after the icon and the bar ranges are set, so the logic finds the controls ready.
  m_logic.OnInitDialog();
  // The system puts the focus on the first tab stop, the path box.
  return TRUE;
}

void CKelvor_MCU_Update_UtilityDlg::OnSysCommand(UINT) { CAboutDlg::DoModal(m_hWnd); }

bool CKelvor_MCU_Update_UtilityDlg::OnPaint() {
  if (!::IsIconic(m_hWnd)) return false;
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(m_hWnd, &paint);
  ::SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  // Centres the icon in the minimised window: a 48-pixel client with a 32-pixel icon gives (48 -
  // 32 + 1) / 2 = 8.
  const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
  ::DrawIcon(dc, x, y, m_hIcon);
  ::EndPaint(m_hWnd, &paint);
  return true;
}

void CKelvor_MCU_Update_UtilityDlg::OnDestroy() { m_logic.OnDestroy(); }

void CKelvor_MCU_Update_UtilityDlg::OnBrowseClicked() {
  char path[MAX_PATH] = {};
  OPENFILENAMEA dialog;
  ZeroMemory(&dialog, sizeof dialog);
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = m_hWnd;
  // The literal's own terminator supplies the second null that ends the filter list.
  dialog.lpstrFilter = "BIN Files (*.BIN)\0*.BIN\0";
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = path;
  dialog.nMaxFile = MAX_PATH;
  dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY;
  // Cancel or failure of the file dialog leaves the logic untouched.
  if (!::GetOpenFileNameA(&dialog)) return;
  m_logic.OnFileChosen(path);
}

void CKelvor_MCU_Update_UtilityDlg::OnUpdateClicked() { m_logic.OnUpdateClicked(); }

void CKelvor_MCU_Update_UtilityDlg::OnUpdateTimer(UINT_PTR nIDEvent) { m_logic.OnUpdateTimer(nIDEvent); }

// Enter (IDOK, the template has no default button) and Escape (IDCANCEL).
void CKelvor_MCU_Update_UtilityDlg::OnDialogKey(int command) {
  // Enter and Escape close the window only when the logic allows it.
  if (m_logic.DialogKeysClose()) ::EndDialog(m_hWnd, command);
}

// The close box, Alt+F4 and the system menu's Close.
void CKelvor_MCU_Update_UtilityDlg::OnClose() {
  // The logic may refuse, and the window then stays open.
  if (m_logic.OnCloseRequest()) ::EndDialog(m_hWnd, IDCANCEL);
}

// ---------------------------------------------------------------------------
// What the logic asks of the view

void CKelvor_MCU_Update_UtilityDlg::SetControlText(int id, const std::string& text) {
  ::SetDlgItemTextA(m_hWnd, id, text.c_str());
}

void CKelvor_MCU_Update_UtilityDlg::EnableControl(int id, bool enabled) {
  ::EnableWindow(::GetDlgItem(m_hWnd, id), enabled ? TRUE : FALSE);
}

bool CKelvor_MCU_Update_UtilityDlg::IsChecked(int id) {
  // Any non-zero state counts as checked, the indeterminate one included.
  return ::SendDlgItemMessageA(m_hWnd, id, BM_GETCHECK, 0, 0) != 0;
}

void CKelvor_MCU_Update_UtilityDlg::SetChecked(int id, bool checked) {
  ::SendDlgItemMessageA(m_hWnd, id, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void CKelvor_MCU_Update_UtilityDlg::ShowProgress(int bar_id, int percent_id, int value,
                                                 const std::string& percent_text) {
  ::SendDlgItemMessageA(m_hWnd, bar_id, PBM_SETPOS, static_cast<WPARAM>(value), 0);
  ::SetDlgItemTextA(m_hWnd, percent_id, percent_text.c_str());
  // The bar paints itself at once; the text would wait for a paint message
  // that the blocking step after this one holds back.
  ::UpdateWindow(::GetDlgItem(m_hWnd, percent_id));
}

void CKelvor_MCU_Update_UtilityDlg::ShowMessage(const std::string& text) {
  ::MessageBoxA(m_hWnd, text.c_str(), ApplicationName().c_str(), MB_OK);
}

bool CKelvor_MCU_Update_UtilityDlg::AskYesNo(const std::string& text) {
  // No is the default button: a stray Enter keeps the update going.
  return ::MessageBoxA(m_hWnd, text.c_str(), ApplicationName().c_str(), MB_YESNO | MB_DEFBUTTON2) == IDYES;
}

// The system raises an elapse of 0 to its minimum, so ticks arrive about as fast as the message
// loop allows; setting the same id again replaces the running timer.
void CKelvor_MCU_Update_UtilityDlg::SetUpdateTimer() { ::SetTimer(m_hWnd, UPDATE_TIMER_ID, 0, nullptr); }

void CKelvor_MCU_Update_UtilityDlg::KillUpdateTimer() { ::KillTimer(m_hWnd, UPDATE_TIMER_ID); }

// Ends the window with the same result as the close box.
void CKelvor_MCU_Update_UtilityDlg::Cancel() { ::EndDialog(m_hWnd, IDCANCEL); }
