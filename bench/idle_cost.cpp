// What a connected, idle library costs the machine: CPU share of the process
// (the receiver thread polling the port) over a few seconds.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Kelvor_MCU_Update.h"
#include "pty_device.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  kelvor::sim::PtyDevice device;
  setenv("KELVOR_MCU_PORT", device.port_path().c_str(), 1);
  if (MCU_Update_Connect() != 1) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  const double before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - before;
  MCU_Update_Disconnect();
  // The device's own thread sleeps in poll() and adds next to nothing.
  std::printf("idle connected library: %.3f%% of one core over %.1f s\n", 100.0 * cpu / wall, wall);
  return 0;
}
