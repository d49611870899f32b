// One station updating many devices at once: N paced virtual devices, one
// kelvor-mcu-update run over all their ports. Prints, per fleet size, the wall
// time against one device, the worst and median write-loop ratio (wire time
// over measured time, per device) and the CPU of the tool, whose threads run
// the devices (the virtual devices' CPU apart: they are children of this
// program).
//
//   kelvor-bench-fleet [--devices 1,4,8,16] [--app-kib 64] [--baud 115200]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "wire_estimate.h"

extern char** environ;

namespace {

using namespace kelvor::bench;

// code stays -1 when the tool did not start or did not exit normally.
struct FleetRun {
  int code = -1;
  double wall = 0;
  double cpu = 0;                   // the tool, user + system
  std::vector<double> write_loops;  // measured write loop per device, seconds
};

// Runs the tool once with every port as its own -p option, its JSON lines going to a temporary
// file and its errors discarded; wall time runs from just before the spawn until the tool is
// reaped.
FleetRun RunFleet(const std::string& image, const std::vector<std::string>& ports) {
  std::vector<std::string> args = {ProgramDir() + "/kelvor-mcu-update", "flash", image, "--json"};
  for (const auto& port : ports) args.insert(args.end(), {"-p", port});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char out_path[] = "/tmp/kelvor-bench-fleet-XXXXXX";
  // mkstemp replaces the X's with a unique name and opens the file; its descriptor becomes the
  // tool's standard output.
  const int out = ::mkstemp(out_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  FleetRun run;
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  // If the spawn fails, the run keeps code -1 and zero times, and the file read below finds
  // nothing.
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.wall = Seconds(std::chrono::steady_clock::now() - start);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // wait4 counts the tool with all its threads.
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);

  std::ifstream in(out_path);
  std::map<std::string, double> begun;
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions yields a discarded value for a bad line, which the object check
    // skips.
    const auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("event", "") != "stage" || e.value("stage", "") != "write") continue;
    const std::string port = e["port"].is_string() ? e["port"].get<std::string>() : "";
    // Begin and end are paired by port: a begin at 1.2 s and an end at 7.5 s give a 6.3 s write
    // loop; an end without a begin measures from 0.
    if (e.value("status", "") == "begin") begun[port] = e.value("elapsed", 0.0);
    if (e.value("status", "") == "end") run.write_loops.push_back(e.value("elapsed", 0.0) - begun[port]);
  }
  ::unlink(out_path);
  return run;
}

std::vector<int> Sizes(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) sizes.push_back(std::stoi(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string devices = "1,4,8,16";
  uint32_t app_kib = 64;
  uint32_t baud = 115200;
  // Options are read in pairs; unknown names and a last option without a value are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--devices") devices = argv[i + 1];
    if (option == "--app-kib") app_kib = uint32_t(std::stoul(argv[i + 1]));
    if (option == "--baud") baud = uint32_t(std::stoul(argv[i + 1]));
  }
  const auto image = MakeImage(app_kib * 1024, Content::Random);
  const std::string file = WriteImage(image, "kelvor-bench-fleet.BIN");
  // Ten line bits per byte: 70000 write bytes at 115200 baud give about 6.08 s on the wire.
  const double wire = double(kelvor::wire::EstimateWire(image).write.bytes()) * 10.0 / baud;

  const auto children_cpu = [] {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  double one_device = 0;
  for (const int n : Sizes(devices)) {
    const double cpu_before = children_cpu();
    std::vector<std::unique_ptr<SimChild>> sims;
    std::vector<std::string> ports;
    for (int i = 0; i < n; ++i) {
      sims.push_back(std::make_unique<SimChild>(std::vector<std::string>{"--mode", "1", "--baud", std::to_string(baud)}));
      ports.push_back(sims.back()->port());
    }
    const FleetRun run = RunFleet(file, ports);
    sims.clear();  // reaped: their CPU is now counted
    // The children's CPU since before this size, less the tool's share, leaves the virtual
    // devices' share.
    const double sims_cpu = children_cpu() - cpu_before - run.cpu;
    // The baseline is the fleet of one, or the first size measured if no size of one has come yet.
    if (n == 1 || one_device == 0) one_device = run.wall;
    std::vector<double> ratios;
    // A ratio of 1 means the loop took exactly its wire time, below 1 longer; a zero-length loop
    // counts as 0 and sorts as the worst.
    for (const double loop : run.write_loops) ratios.push_back(loop > 0 ? wire / loop : 0);
    std::sort(ratios.begin(), ratios.end());
    const double worst = ratios.empty() ? 0 : ratios.front();
    // The list is ascending, so the front is the lowest ratio; with 4 ratios the median is index
    // 2, the upper middle.
    const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    const std::string what = "Fleet of " + std::to_string(n) + ", " + std::to_string(app_kib) + " KiB at " +
                             std::to_string(baud) + " baud";
    Row(what,
        "exit " + std::to_string(run.code) + ", " + std::to_string(run.write_loops.size()) + " written; wall " +
            Fixed(run.wall, 2) + " s (" + Fixed(run.wall / one_device, 3) + " × one); write loop ratio worst " +
            Fixed(worst, 3) + ", median " + Fixed(median, 3) + "; tool CPU " +
            Fixed(100.0 * run.cpu / run.wall, 1) + " % of one core (virtual devices " +
            Fixed(100.0 * sims_cpu / run.wall, 1) + " %)",
        n == 16 ? "ratios ≥ 0.95, wall ≤ 1.1 ×, CPU ≤ 25 %" : "");
  }
  ::unlink(file.c_str());
  return 0;
}
