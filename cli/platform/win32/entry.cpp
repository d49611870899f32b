// Windows: the program's entry. The arguments arrive in UTF-16 and go on as
// UTF-8, so that a file in any language can be named; a console shows the
// UTF-8 output through WriteConsoleW, whatever its code page, while files and
// pipes get the UTF-8 bytes unchanged.
#include <windows.h>

#include <algorithm>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "command_line.h"
#include "utf16.h"

namespace {

using kelvor::cli::platform::Widen;

// Gathers UTF-8 bytes and writes whole characters to the console at each flush.
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    pending_.append(text, static_cast<size_t>(count));
    return count;
  }

  int sync() override {
    const size_t whole = WholeCharacters(pending_);
    const std::wstring wide = Widen(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 16 * 1024));
      if (!::WriteConsoleW(console_, wide.data() + done, chunk, &written, nullptr) || written == 0) return -1;
      done += written;
    }
    return 0;
  }

 private:
  // The bytes up to the last whole character: one split between two writes
  // waits for its rest.
  static size_t WholeCharacters(const std::string& text) {
    const size_t end = text.size();
    for (size_t back = 1; back <= 3 && back <= end; ++back) {
      const auto byte = static_cast<unsigned char>(text[end - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return length > back ? end - back : end;
    }
    return end;
  }

  HANDLE console_;
  std::string pending_;
};

void ShowOnConsole(std::ostream& stream, DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !::GetConsoleMode(handle, &mode)) return;
  // Never freed: the streams are flushed at exit, after static objects are gone.
  stream.rdbuf(new ConsoleBuffer(handle));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(kelvor::cli::platform::Narrow(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  ShowOnConsole(std::cout, STD_OUTPUT_HANDLE);
  ShowOnConsole(std::cerr, STD_ERROR_HANDLE);
  return kelvor::cli::RunCommandLine(argc, pointers.data());
}
