// Looks at the windows of another program under Wine, as scripts/test-windows.sh
// drives the window with real input (xdotool): it finds windows by title and
// reads their controls, and finds where to click. It sends no input itself.
//
//   win_probe wait TITLE SECONDS         a visible window of that title appears
//   win_probe gone TITLE SECONDS         no window of that title is left
//   win_probe text TITLE ID              prints a control's text
//   win_probe enabled TITLE ID           prints 1 or 0
//   win_probe center TITLE ID            prints "X Y", a control's centre on the screen
//   win_probe closebox TITLE             prints "X Y" of the window's close box
//   win_probe rect TITLE                 prints "X Y W H", the window with its frame
//   win_probe message SECONDS            waits for a message box of the utility, prints its text
//   win_probe write-time TITLE SECONDS   milliseconds from the erase bar's 100% to the
//                                        update bar's 100%: the write loop, as shown
//   win_probe labels TITLE               each visible text label, the width its text needs in
//                                        the dialog's font and the width it has (dialog units),
//                                        and "fits" or "cut"
// Exit status 0 on success, 1 when the window or control is not there in time.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A message box's text control, and the caption the utility gives its boxes.
constexpr int kMessageTextId = 0xFFFF;
constexpr char kMessageCaption[] = "Kelvor_MCU_Update_Utility";
// The percent texts beside the erase and update bars.
constexpr int kErasePercent = 1007;
constexpr int kUpdatePercent = 1008;

HWND Find(const char* title) {
  HWND window = ::FindWindowA(nullptr, title);
  return window && ::IsWindowVisible(window) ? window : nullptr;
}

HWND WaitFor(const char* title, double seconds) {
  const DWORD deadline = ::GetTickCount() + static_cast<DWORD>(seconds * 1000);
  for (;;) {
    if (HWND window = Find(title)) return window;
    if (static_cast<LONG>(::GetTickCount() - deadline) >= 0) return nullptr;
    ::Sleep(20);
  }
}

// The window's owner answers between two steps of its work; a step may block it for seconds.
bool ControlText(HWND control, std::string& text) {
  char buffer[512] = {};
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutA(control, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer),
                             SMTO_NORMAL, 30000, &length)) {
    return false;
  }
  text.assign(buffer, std::strlen(buffer));
  return true;
}

// The dialogs' font, as DS_SHELLFONT and "MS Shell Dlg", 8 pt make it (the
// system substitutes its shell font), and its dialog base unit across.
struct DialogFont {
  HFONT font = nullptr;
  int base_x = 0;
};

DialogFont MakeDialogFont(HDC dc) {
  DialogFont result;
  LOGFONTA face{};
  face.lfHeight = -::MulDiv(8, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
  face.lfWeight = FW_NORMAL;
  face.lfCharSet = DEFAULT_CHARSET;
  std::strcpy(face.lfFaceName, "MS Shell Dlg");
  result.font = ::CreateFontIndirectA(&face);
  const HGDIOBJ old = ::SelectObject(dc, result.font);
  // The system's rule: the average width of the 52 letters, rounded.
  constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE size{};
  ::GetTextExtentPoint32A(dc, kLetters, 52, &size);
  result.base_x = (size.cx / 26 + 1) / 2;
  ::SelectObject(dc, old);
  return result;
}

BOOL CALLBACK ReportLabel(HWND control, LPARAM window_handle) {
  char kind[32] = {};
  ::GetClassNameA(control, kind, sizeof kind);
  const LONG style = ::GetWindowLongA(control, GWL_STYLE);
  const LONG type = style & SS_TYPEMASK;
  if (_stricmp(kind, "Static") != 0 || !::IsWindowVisible(control) ||
      (type != SS_LEFT && type != SS_RIGHT && type != SS_CENTER && type != SS_LEFTNOWORDWRAP)) {
    return TRUE;
  }
  std::string text;
  if (!ControlText(control, text) || text.empty()) return TRUE;
  const HDC dc = ::GetDC(reinterpret_cast<HWND>(window_handle));
  const DialogFont font = MakeDialogFont(dc);
  const HGDIOBJ old = ::SelectObject(dc, font.font);
  SIZE needed{};
  ::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &needed);
  ::SelectObject(dc, old);
  ::DeleteObject(font.font);
  ::ReleaseDC(reinterpret_cast<HWND>(window_handle), dc);
  RECT rect{};
  ::GetClientRect(control, &rect);
  // Widths in dialog units, rounded up: what the template must give.
  const int needed_units = (needed.cx * 4 + font.base_x - 1) / font.base_x;
  const int has_units = (rect.right * 4 + font.base_x - 1) / font.base_x;
  std::printf("%d \"%s\" needs %ld px (%d units), has %ld px (%d units): %s\n", ::GetDlgCtrlID(control),
              text.c_str(), needed.cx, needed_units, rect.right, has_units, needed.cx <= rect.right ? "fits" : "cut");
  return TRUE;
}

int Fail(const char* what, const char* title) {
  std::fprintf(stderr, "win_probe: %s: %s\n", what, title);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: win_probe COMMAND ARGS (see the source's head)\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "wait" && argc == 4) {
    return WaitFor(argv[2], std::atof(argv[3])) ? 0 : Fail("no window", argv[2]);
  }
  if (command == "gone" && argc == 4) {
    const DWORD deadline = ::GetTickCount() + static_cast<DWORD>(std::atof(argv[3]) * 1000);
    while (::FindWindowA(nullptr, argv[2])) {
      if (static_cast<LONG>(::GetTickCount() - deadline) >= 0) return Fail("still there", argv[2]);
      ::Sleep(20);
    }
    return 0;
  }
  if (command == "message" && argc == 3) {
    HWND box = WaitFor(kMessageCaption, std::atof(argv[2]));
    if (!box) return Fail("no message box", kMessageCaption);
    std::string text;
    if (!ControlText(::GetDlgItem(box, kMessageTextId), text)) return Fail("no text", kMessageCaption);
    std::printf("%s\n", text.c_str());
    return 0;
  }
  HWND window = Find(argv[2]);
  if (!window) return Fail("no window", argv[2]);
  if (command == "rect" && argc == 3) {
    RECT rect;
    ::GetWindowRect(window, &rect);
    std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    return 0;
  }
  if (command == "closebox" && argc == 3) {
    // Walk the caption row from the right until the window says "close box here".
    RECT rect;
    ::GetWindowRect(window, &rect);
    for (LONG y = rect.top + 2; y < rect.top + 40; y += 2) {
      for (LONG x = rect.right - 2; x > rect.right - 80; x -= 2) {
        const LRESULT hit = ::SendMessageA(window, WM_NCHITTEST, 0, MAKELPARAM(x, y));
        if (hit == HTCLOSE) {
          std::printf("%ld %ld\n", x - 4, y + 4);
          return 0;
        }
      }
    }
    return Fail("no close box", argv[2]);
  }
  if (command == "write-time" && argc == 4) {
    const DWORD deadline = ::GetTickCount() + static_cast<DWORD>(std::atof(argv[3]) * 1000);
    HWND erase = ::GetDlgItem(window, kErasePercent);
    HWND update = ::GetDlgItem(window, kUpdatePercent);
    LARGE_INTEGER frequency, start{}, now;
    ::QueryPerformanceFrequency(&frequency);
    bool started = false;
    std::string text;
    while (static_cast<LONG>(::GetTickCount() - deadline) < 0) {
      if (!started && ControlText(erase, text) && text == "100%") {
        ::QueryPerformanceCounter(&start);
        started = true;
      }
      if (started && ControlText(update, text) && text == "100%") {
        ::QueryPerformanceCounter(&now);
        std::printf("%lld\n", (now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
        return 0;
      }
      // Each query waits for the window's next pause between two steps; ask
      // seldom enough not to crowd its timer.
      ::Sleep(5);
    }
    return Fail("the write loop did not end in time", argv[2]);
  }
  if (command == "labels" && argc == 3) {
    ::EnumChildWindows(window, ReportLabel, reinterpret_cast<LPARAM>(window));
    return 0;
  }
  if (argc != 4) return Fail("bad arguments for", argv[1]);
  HWND control = ::GetDlgItem(window, std::atoi(argv[3]));
  if (!control) return Fail("no such control in", argv[2]);
  if (command == "text") {
    std::string text;
    if (!ControlText(control, text)) return Fail("no answer from", argv[2]);
    std::printf("%s\n", text.c_str());
    return 0;
  }
  if (command == "enabled") {
    std::printf("%d\n", ::IsWindowEnabled(control) ? 1 : 0);
    return 0;
  }
  if (command == "center") {
    RECT rect;
    ::GetWindowRect(control, &rect);
    std::printf("%ld %ld\n", (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    return 0;
  }
  return Fail("unknown command", argv[1]);
}
