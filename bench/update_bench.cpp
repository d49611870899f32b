// Whole-update figures against the virtual device in a child process:
//
//   kelvor-bench-update paced [--baud N] [--app-kib K] [--content random|reserved]
//                             [--latency MS] [--write-time MS] [--port NAME]
//       write and check loop against a paced line: wire-limit time, measured
//       time and their ratio. With --port (a device path, socket://HOST:PORT or
//       rfc2217://HOST:PORT) the device is the one already served there, in
//       update mode and paced at --baud; else the benchmark starts its own.
//   kelvor-bench-update sessions [--count N] [--baud N] [--app-kib K]
//       N sessions in this one process, each on its own thread and its own
//       paced device: every session's write-loop ratio
//   kelvor-bench-update exchange [--count N]
//       unpaced block exchanges: rate, median and 99th percentile, CPU share
//   kelvor-bench-update idle [--seconds S]
//       CPU share of a connected, idle library
//   kelvor-bench-update rss [--image-kib K]
//       peak resident memory of the command-line updater
//
// Prints Markdown table rows; scripts/bench.sh adds the header.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Ext.h"
#include "bench_support.h"
#include "wire_estimate.h"

namespace {

using namespace kelvor::bench;
using Clock = std::chrono::steady_clock;

// --name value pairs after the mode.
std::map<std::string, std::string> Options(int argc, char** argv) {
  // Names are taken two at a time from argv[2] onward. A last name with no value after it is
  // dropped, and a name given twice keeps its later value.
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  return options;
}

// strtoul with base 0 also accepts "0x" hex and leading-zero octal. Text that is not a number
// gives 0 rather than the fallback. Values above 32 bits are cut to uint32_t by the cast.
uint32_t Number(const std::map<std::string, std::string>& options, const char* name, uint32_t fallback) {
  const auto found = options.find(name);
  return found == options.end() ? fallback : static_cast<uint32_t>(std::strtoul(found->second.c_str(), nullptr, 0));
}

// Connects, loads `path`, enters update mode and erases; false with a message on failure.
bool Prepare(const std::string& path, double* erase_seconds = nullptr) {
  if (MCU_Update_Connect() != 1) {
    std::fprintf(stderr, "connect failed\n");
    return false;
  }
  char version[64] = {};
  if (MCU_Update_LoadBinFile(path.c_str(), version, sizeof version) != 1) {
    std::fprintf(stderr, "load failed\n");
    return false;
  }
  // The clock starts after the image is loaded, so erase_seconds covers only entering update mode
  // and erasing.
  const auto start = Clock::now();
  if (MCU_Update_EnterUpdateModeAndEraseFlash() != 1) {
    std::fprintf(stderr, "enter update mode and erase failed\n");
    return false;
  }
  // erase_seconds is optional; with null the timing is measured but not reported.
  if (erase_seconds) *erase_seconds = Seconds(Clock::now() - start);
  return true;
}

int Paced(const std::map<std::string, std::string>& options) {
  const uint32_t baud = Number(options, "--baud", 115200);
  const uint32_t app_kib = Number(options, "--app-kib", 256);
  const uint32_t latency = Number(options, "--latency", 0);
  const uint32_t write_time = Number(options, "--write-time", 0);
  // Only the exact value "reserved" selects reserved content; a missing --content, "random" or any
  // other text gives random content.
  const bool reserved = options.count("--content") && options.at("--content") == "reserved";

  const auto image = MakeImage(app_kib * 1024, reserved ? Content::Reserved : Content::Random);
  const auto path = WriteImage(image, "paced.BIN");
  // The estimated wire traffic of the write and check loops is the basis of each loop's wire-limit
  // time in report below.
  const auto wire = kelvor::wire::EstimateWire(image);

  const std::string port = options.count("--port") ? options.at("--port") : "";
  // Held in a unique_ptr so that, when one is started, the child device stays alive until Paced
  // returns, including on every early failure return.
  std::unique_ptr<SimChild> device;
  if (port.empty()) {
    device = std::make_unique<SimChild>(std::vector<std::string>{
        "--mode", "1", "--baud", std::to_string(baud), "--latency", std::to_string(latency), "--write-time",
        std::to_string(write_time)});
    device->Use();
  } else {
    ::setenv("KELVOR_MCU_PORT", port.c_str(), 1);
  }
  double erase_seconds = 0;
  if (!Prepare(path, &erase_seconds)) return 1;

  int32_t percent = 0;
  // Start comes before the clock, so only the block loop itself is timed. The do-while makes at
  // least one DoUpdate before the first finish test; percent is written but never read.
  if (MCU_Update_Start() != 1) return 1;
  const auto write_start = Clock::now();
  do {
    if (MCU_Update_DoUpdate() != 1) {
      std::fprintf(stderr, "block write failed\n");
      return 1;
    }
  } while (MCU_Update_IsUpdateFinish(&percent) != 1);
  const double write_seconds = Seconds(Clock::now() - write_start);

  // The check loop mirrors the write loop and is timed on its own clock.
  if (MCU_Update_Check_Start() != 1) return 1;
  const auto check_start = Clock::now();
  do {
    if (MCU_Update_DoCheck() != 1) {
      std::fprintf(stderr, "block check failed\n");
      return 1;
    }
  } while (MCU_Update_IsCheckFinish(&percent) != 1);
  const double check_seconds = Seconds(Clock::now() - check_start);
  // Reboot is attempted only when Finish returned 1, because && short-circuits.
  const bool finished = MCU_Update_Finish() == 1 && MCU_Update_Reboot() == 1;
  // Disconnecting and removing the image come before the finished test, so a failed finish or
  // reboot still leaves no image file behind.
  MCU_Update_Disconnect();
  std::remove(path.c_str());
  if (!finished) {
    std::fprintf(stderr, "finish or reboot failed\n");
    return 1;
  }

  // The temporary strings behind the two c_str() arguments live until the end of the full
  // expression, so they are valid during the snprintf call. Longer text is cut at 255 characters.
  // Example: "256 KiB random, 115200 baud".
  char setting[256];
  std::snprintf(setting, sizeof setting, "%u KiB %s, %u baud%s%s", app_kib,
                reserved ? "all reserved" : "random", baud,
                latency || write_time ? (", latency " + std::to_string(latency) + " ms, write " +
                                         std::to_string(write_time) + " ms").c_str()
                                      : "",
                port.empty() ? "" : (", through " + port).c_str());
  // report turns a byte count into a wire-limit time and compares it with the measured time of
  // that loop.
  auto report = [&](const char* loop, const kelvor::wire::Traffic& traffic, double measured, const char* target) {
    // Each byte costs ten bit times on the line. Example: 300000 bytes at 115200 baud gives 26.04
    // s. If the loop took 26.80 s, the ratio is 0.972, where 1.0 would mean the line never idled.
    const double limit = double(traffic.bytes()) * 10.0 / baud;
    Row(std::string(loop) + " loop, " + setting + " (" + std::to_string(traffic.bytes()) + " wire bytes)",
        "wire " + Fixed(limit, 2) + " s, measured " + Fixed(measured, 2) + " s, ratio **" +
            Fixed(limit / measured, 3) + "**",
        target);
  };
  // The ratio target applies only to a benchmark-started device with no added latency or write
  // time. Those delays, or an outside port, slow the loop for reasons other than the library, so
  // such runs get no target.
  report("Write", wire.write, write_seconds, latency || write_time || !port.empty() ? "" : "ratio >= 0.97");
  report("Check", wire.check, check_seconds, "");
  Row(std::string("Enter update mode and erase, ") + setting,
      Fixed(erase_seconds * 1000, 0) + " ms (the fixed 200 ms pause after erase included)", "");
  return 0;
}

// One session's write loop against its own paced device; seconds, or -1.
double SessionWriteLoop(const std::string& port, const std::vector<uint8_t>& image) {
  MCU_Session_Settings settings{};
  settings.size = sizeof settings;
  settings.port = port.c_str();
  MCU_Session* session = nullptr;
  if (MCU_Session_Create(&settings, &session) != MCU_SESSION_OK) return -1;
  char version[16] = {};
  // This stays -1 unless every step before the loop succeeds and the loop finishes without a
  // failed write. Only the write loop is timed; connecting, loading and erasing are not.
  double seconds = -1;
  int32_t percent = 0;
  if (MCU_Session_Connect(session) == MCU_CONNECT_OK &&
      MCU_Session_LoadImage(session, image.data(), static_cast<uint32_t>(image.size()), version, sizeof version) ==
          MCU_LOAD_OK &&
      MCU_Session_EnterAndErase(session) == MCU_ENTER_OK && MCU_Session_StartWrite(session) == MCU_START_OK) {
    const auto start = Clock::now();
    bool ok = true;
    do {
      // A failed WriteNext stops the loop at once, before the progress call, and leaves seconds at
      // -1.
      ok = MCU_Session_WriteNext(session) == MCU_WRITE_OK;
    } while (ok && MCU_Session_WriteProgress(session, &percent) != MCU_PROGRESS_FINISHED);
    if (ok) seconds = Seconds(Clock::now() - start);
  }
  // Create succeeded by this point, so the session is destroyed on both the success and the
  // failure path.
  MCU_Session_Destroy(session);
  return seconds;
}

int Sessions(const std::map<std::string, std::string>& options) {
  const uint32_t count = Number(options, "--count", 2);
  const uint32_t baud = Number(options, "--baud", 115200);
  const uint32_t app_kib = Number(options, "--app-kib", 256);
  const auto image = MakeImage(app_kib * 1024, Content::Random);
  const auto wire = kelvor::wire::EstimateWire(image);
  // All sessions write the same image at the same baud, so one wire limit serves every ratio.
  const double limit = double(wire.write.bytes()) * 10.0 / baud;

  // The devices are started before the clock and the CPU reading, so their startup is not in the
  // timing.
  std::vector<std::unique_ptr<SimChild>> devices;
  for (uint32_t i = 0; i < count; ++i) {
    devices.push_back(std::make_unique<SimChild>(std::vector<std::string>{"--mode", "1", "--baud", std::to_string(baud)}));
  }
  // Each thread writes only its own slot, indexed by the i it captured by value. The preset -1
  // marks a session that failed.
  std::vector<double> seconds(count, -1);
  std::vector<std::thread> threads;
  const double cpu_before = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (uint32_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { seconds[i] = SessionWriteLoop(devices[i]->port(), image); });
  }
  // The threads are joined before the results are read, so the wall time spans the slowest
  // session.
  for (std::thread& thread : threads) thread.join();
  const double wall = Seconds(Clock::now() - start);
  const double cpu = ProcessCpuSeconds() - cpu_before;
  std::string figures;
  // Starting at 1e9 lets the first ratio replace it, so worst ends as the lowest ratio.
  double worst = 1e9;
  for (uint32_t i = 0; i < count; ++i) {
    // A single failed session fails the whole run, but only after all threads have finished.
    if (seconds[i] <= 0) {
      std::fprintf(stderr, "session %u failed\n", i + 1);
      return 1;
    }
    worst = std::min(worst, limit / seconds[i]);
    // Example figures text for two sessions: "0.995, 0.993".
    figures += (i ? ", " : "") + Fixed(limit / seconds[i], 3);
  }
  Row("Write loop, " + std::to_string(count) + " sessions in one process, each on its own thread and device, " +
          std::to_string(app_kib) + " KiB random, " + std::to_string(baud) + " baud",
      "wire " + Fixed(limit, 2) + " s each; ratios " + figures + ", worst **" + Fixed(worst, 3) +
          "**; library CPU " + Fixed(cpu / wall * 100.0, 1) + " % of one core",
      "each ratio >= 0.99");
  return 0;
}

// Works on a copy, so the caller's order is kept. The index is share times the count, rounded down
// and clamped to the last element. Example: with 3000 values, 0.5 picks index 1500 and 0.99 picks
// index 2970.
double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(share * double(values.size())));
  return values[index];
}

int Exchange(const std::map<std::string, std::string>& options) {
  const uint32_t count = Number(options, "--count", 3000);
  const auto image = MakeImage(256 * 1024, Content::Random);
  const auto path = WriteImage(image, "exchange.BIN");
  SimChild device({"--mode", "1"});
  device.Use();
  if (!Prepare(path)) return 1;

  // The write loop, restarted from its first block as often as needed.
  std::vector<double> write_us;
  write_us.reserve(count);
  int32_t percent = 0;
  const double cpu_before = ProcessCpuSeconds();
  const auto start = Clock::now();
  while (write_us.size() < count) {
    // Because && short-circuits, Start is called only when the finish test reports 1. A failed
    // restart ends the run.
    if (MCU_Update_IsUpdateFinish(&percent) == 1 && MCU_Update_Start() != 1) return 1;
    // Each exchange is timed on its own; the finish test and any restart fall outside its sample
    // but inside write_wall.
    const auto t = Clock::now();
    if (MCU_Update_DoUpdate() != 1) {
      std::fprintf(stderr, "block write failed\n");
      return 1;
    }
    write_us.push_back(Seconds(Clock::now() - t) * 1e6);
  }
  const double write_wall = Seconds(Clock::now() - start);
  const double write_cpu = ProcessCpuSeconds() - cpu_before;

  std::vector<double> check_us;
  check_us.reserve(count);
  // The check loop gets its own CPU and wall readings, taken after the write loop ends, so neither
  // loop's figures include the other's.
  const double check_cpu_before = ProcessCpuSeconds();
  const auto check_start = Clock::now();
  while (check_us.size() < count) {
    if (MCU_Update_IsCheckFinish(&percent) == 1 && MCU_Update_Check_Start() != 1) return 1;
    const auto t = Clock::now();
    if (MCU_Update_DoCheck() != 1) {
      std::fprintf(stderr, "block check failed\n");
      return 1;
    }
    check_us.push_back(Seconds(Clock::now() - t) * 1e6);
  }
  const double check_wall = Seconds(Clock::now() - check_start);
  const double check_cpu = ProcessCpuSeconds() - check_cpu_before;
  MCU_Update_Disconnect();
  std::remove(path.c_str());

  // The rate is the count over the loop's wall time, restarts included. Example: 3000 exchanges in
  // 2.5 s gives 1200/s.
  Row("Unpaced block writes (BOOT_WRITE, 512 bytes), bare pty, " + std::to_string(count) + " exchanges",
      "**" + Fixed(count / write_wall, 0) + "/s**; median " + Fixed(Percentile(write_us, 0.5), 0) + " µs, p99 " +
          Fixed(Percentile(write_us, 0.99), 0) + " µs",
      ">= 1000/s");
  Row("Unpaced block reads (INFO_READ_FLASH, 512 bytes), bare pty, " + std::to_string(count) + " exchanges",
      Fixed(count / check_wall, 0) + "/s; median " + Fixed(Percentile(check_us, 0.5), 0) + " µs, p99 " +
          Fixed(Percentile(check_us, 0.99), 0) + " µs",
      "");
  Row("Library CPU during an unpaced update (write loop / check loop)",
      Fixed(100.0 * write_cpu / write_wall, 1) + "% / " + Fixed(100.0 * check_cpu / check_wall, 1) + "% of one core",
      "");
  return 0;
}

// Only connects and sleeps, so any CPU the process uses meanwhile is the connected library's
// background work. The share divides by the measured wall time, not by the requested seconds.
// Example: 0.02 s of CPU over 10.0 s gives 0.200%.
int Idle(const std::map<std::string, std::string>& options) {
  const uint32_t seconds = Number(options, "--seconds", 10);
  SimChild device({"--mode", "1"});
  device.Use();
  if (MCU_Update_Connect() != 1) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  const double before = ProcessCpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = Seconds(Clock::now() - start);
  const double cpu = ProcessCpuSeconds() - before;
  MCU_Update_Disconnect();
  Row("Idle connected library, " + std::to_string(seconds) + " s", "**" + Fixed(100.0 * cpu / wall, 3) + "%** of one core",
      "<= 1%");
  return 0;
}

int Rss(const std::map<std::string, std::string>& options) {
  const uint32_t image_kib = Number(options, "--image-kib", 1024);
  // 0x10000 is 64 KiB, taken off the requested size before MakeImage. Example: the default 1024
  // gives 1048576 − 65536 = 983040 bytes.
  const auto image = MakeImage(image_kib * 1024 - 0x10000, Content::Random);
  const auto path = WriteImage(image, "rss.BIN");
  // The simulated flash is never smaller than 1024 KiB. Example: 2048 gives 2097152 bytes, and 512
  // still gives 1048576.
  SimChild device({"--mode", "1", "--flash-size", std::to_string(std::max<uint32_t>(image_kib, 1024) * 1024)});
  rusage usage{};
  const auto start = Clock::now();
  // RunChild fills usage for the child updater. Its ru_maxrss is in kilobytes on Linux, hence the
  // division by 1024 for MiB below.
  const int status = RunChild({ProgramDir() + "/kelvor-mcu-update", "flash", path, "--port", device.port(), "--quiet"},
                              usage);
  const double wall = Seconds(Clock::now() - start);
  std::remove(path.c_str());
  // The image file is already removed, so a failing updater leaves nothing behind.
  if (status != 0) {
    std::fprintf(stderr, "kelvor-mcu-update exited with %d\n", status);
    return 1;
  }
  Row("Peak resident memory, kelvor-mcu-update flash of a " + std::to_string(image_kib) + " KiB image (unpaced)",
      "**" + Fixed(double(usage.ru_maxrss) / 1024.0, 1) + " MiB** (ru_maxrss); took " + Fixed(wall, 2) + " s", "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is the mode; every option pair after it goes to the chosen mode.
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto options = Options(argc, argv);
  // Any std::exception escaping a mode becomes exit code 1 with its message. An unknown or missing
  // mode falls through to the usage text and exit code 2.
  try {
    if (mode == "paced") return Paced(options);
    if (mode == "sessions") return Sessions(options);
    if (mode == "exchange") return Exchange(options);
    if (mode == "idle") return Idle(options);
    if (mode == "rss") return Rss(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelvor-bench-update: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: kelvor-bench-update paced|sessions|exchange|idle|rss [--option value]...\n");
  return 2;
}
