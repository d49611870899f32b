// Drives the update library through its public exports against virtual devices
// that scripts/test-windows.sh serves, one port per scenario. Builds on Windows
// (run under Wine) and on POSIX (the same update, timed natively).
//
// Arguments, each KEY=VALUE; a scenario runs only when its port is given:
//   ok=PORT image=FILE   identification, then a whole update with read-back check
//   silent=PORT          a device that never answers: Connect gives -11
//   missing=PORT         no such port: Connect gives -1
//   unplug=PORT ready=FILE go=FILE
//                        connects, creates `ready`, waits for `go` (the device
//                        has been killed meanwhile), then expects failures
//   share=FILE           (Windows) an image another program holds open for
//                        writing is refused; one it only reads loads
// PORT becomes KELVOR_MCU_PORT for that scenario; "-" leaves it unset (COM6).
// Prints one line per check and "N passed, N failed"; exits 1 on any failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "Kelvor_MCU_Update.h"

namespace {

int g_passed = 0;
int g_failed = 0;

void Check(bool ok, const std::string& what) {
  (ok ? g_passed : g_failed)++;
  std::printf("%s - %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
}

void CheckEq(int32_t got, int32_t want, const std::string& what) {
  Check(got == want, what + " = " + std::to_string(got) + (got == want ? "" : " (want " + std::to_string(want) + ")"));
}

// The library reads the variable from the process environment at each connect.
void UsePort(const std::string& port) {
  const char* value = port == "-" ? nullptr : port.c_str();
#ifdef _WIN32
  SetEnvironmentVariableA("KELVOR_MCU_PORT", value);
#else
  if (value) setenv("KELVOR_MCU_PORT", value, 1); else unsetenv("KELVOR_MCU_PORT");
#endif
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void Identify() {
  int32_t major = 0, minor = -1;
  MCU_Update_Get_DLL_Version(&major, &minor);
  Check(major == 1 && minor == 0, "library version 1.0");
  CheckEq(MCU_Update_Connect(), 1, "Connect");
  CheckEq(MCU_Update_Connect(), 1, "Connect while connected");
  MCU_Update_Disconnect();
}

void Update(const std::string& image_path) {
  const std::vector<uint8_t> image = ReadAll(image_path);
  if (image.size() <= 0x10000) {
    Check(false, "image " + image_path + " readable and larger than 64 KiB");
    return;
  }
  const std::string version(reinterpret_cast<const char*>(image.data()) + 0xFFE0, 8);
  const int32_t blocks = static_cast<int32_t>((image.size() - 0x10000 + 511) / 512);

  CheckEq(MCU_Update_LoadBinFile(".", nullptr, 0), 0, "LoadBinFile of a folder");
  using WideText = std::basic_string<MCU_Update_WideChar>;
  const WideText wide_path(image_path.begin(), image_path.end());
  MCU_Update_WideChar wide_version[9] = {};
  CheckEq(MCU_Update_LoadBinFile_W(wide_path.c_str(), wide_version, 9), 1, "LoadBinFile_W");
  Check(WideText(wide_version) == WideText(version.begin(), version.end()), "LoadBinFile_W version text");
  char text[9] = {};
  CheckEq(MCU_Update_LoadBinFile(image_path.c_str(), text, sizeof text), 1, "LoadBinFile");
  Check(version == text, "version text " + std::string(text));

  const auto start = std::chrono::steady_clock::now();
  CheckEq(MCU_Update_Connect(), 1, "Connect for the update");
  CheckEq(MCU_Update_EnterUpdateModeAndEraseFlash(), 1, "EnterUpdateModeAndEraseFlash");
  CheckEq(MCU_Update_Start(), 1, "Start");
  int32_t written = 0, percent = -1, result = 1;
  while (MCU_Update_IsUpdateFinish(&percent) != 1 && written <= blocks) {
    if ((result = MCU_Update_DoUpdate()) != 1) break;
    ++written;
  }
  Check(result == 1 && written == blocks && percent == 100,
        "DoUpdate wrote " + std::to_string(written) + " of " + std::to_string(blocks) + " blocks");
  CheckEq(MCU_Update_Check_Start(), 1, "Check_Start");
  int32_t checked = 0;
  percent = -1;
  result = 1;
  while (MCU_Update_IsCheckFinish(&percent) != 1 && checked <= blocks) {
    if ((result = MCU_Update_DoCheck()) != 1) break;
    ++checked;
  }
  Check(result == 1 && checked == blocks && percent == 100,
        "DoCheck matched " + std::to_string(checked) + " of " + std::to_string(blocks) + " blocks");
  CheckEq(MCU_Update_Finish(), 1, "Finish");
  CheckEq(MCU_Update_Reboot(), 1, "Reboot");
  MCU_Update_Disconnect();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("update of %d blocks with read-back check took %lld ms\n", blocks, static_cast<long long>(ms.count()));
}

void Silent() {
  CheckEq(MCU_Update_Connect(), -11, "Connect to a silent device");
  CheckEq(MCU_Update_EnterUpdateModeAndEraseFlash(), -1, "EnterUpdateModeAndEraseFlash after the failed connect");
}

void Missing() { CheckEq(MCU_Update_Connect(), -1, "Connect to a port that does not exist"); }

void Unplug(const std::string& ready, const std::string& go) {
  CheckEq(MCU_Update_Connect(), 1, "Connect before the unplug");
  std::ofstream(ready) << "connected\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(go) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Check(std::filesystem::exists(go), "device unplugged within 60 s");
  CheckEq(MCU_Update_EnterUpdateModeAndEraseFlash(), -1, "EnterUpdateModeAndEraseFlash after the unplug");
  CheckEq(MCU_Update_Reboot(), 0, "Reboot after the unplug");
  MCU_Update_Disconnect();  // a hang here fails the driver's time limit in test-windows.sh
  Check(MCU_Update_Connect() != 1, "Connect to the unplugged port fails");
}

#ifdef _WIN32
// The loader opens an image under a share mode that keeps writers out, so a
// file a toolchain is still writing is never read half done.
void ShareMode(const std::string& image_path) {
  using WideText = std::basic_string<MCU_Update_WideChar>;
  const WideText wide_path(image_path.begin(), image_path.end());
  const HANDLE writer = CreateFileA(image_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(writer != INVALID_HANDLE_VALUE, "another handle holds the image open for writing");
  char text[9] = "unread";
  CheckEq(MCU_Update_LoadBinFile(image_path.c_str(), text, sizeof text), 0, "LoadBinFile while a writer holds it");
  Check(std::string(text) == "unread", "its version text is left as it was");
  CheckEq(MCU_Update_LoadBinFile_W(wide_path.c_str(), nullptr, 0), 0, "LoadBinFile_W while a writer holds it");
  CloseHandle(writer);
  const HANDLE reader = CreateFileA(image_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(reader != INVALID_HANDLE_VALUE, "another handle holds the image open for reading");
  CheckEq(MCU_Update_LoadBinFile(image_path.c_str(), text, sizeof text), 1, "LoadBinFile beside another reader");
  CloseHandle(reader);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "usage: %s KEY=VALUE... (see the source's head)\n", argv[0]);
      return 2;
    }
    args[arg.substr(0, equals)] = arg.substr(equals + 1);
  }
  if (args.count("ok")) {
    UsePort(args["ok"]);
    Identify();
    if (args.count("image")) Update(args["image"]);
  }
#ifdef _WIN32
  if (args.count("share")) ShareMode(args["share"]);
#endif
  if (args.count("silent")) {
    UsePort(args["silent"]);
    Silent();
  }
  if (args.count("missing")) {
    UsePort(args["missing"]);
    Missing();
  }
  if (args.count("unplug")) {
    UsePort(args["unplug"]);
    Unplug(args["ready"], args["go"]);
  }
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
