// Runs the real updater and the real virtual device as child processes, with
// their output in files (no pipe can fill up and stall either side) and every
// wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace kelvor::test {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Process {
 public:
  Process(const std::vector<std::string>& argv, const EnvChanges& env, std::filesystem::path out,
          std::filesystem::path err);
  ~Process();  // kills and reaps a child that still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Polls stdout until `ready` accepts it; false after `limit`.
  bool WaitForOutput(const std::function<bool(const std::string&)>& ready, std::chrono::seconds limit);
  // The exit code (128 + signal when killed by one); nullopt if it outlived
  // `limit`, in which case it has been killed.
  std::optional<int> Wait(std::chrono::seconds limit);
  void Signal(int signal);
  pid_t pid() const { return pid_; }

  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs kelvor-mcu-update to its end (killed after `limit`, failing the test).
// KELVOR_MCU_PORT is removed unless `env` sets it.
CliRun RunCli(const TempDir& dir, const std::vector<std::string>& args, EnvChanges env = {},
              std::chrono::seconds limit = std::chrono::seconds(90));

// A kelvor-mcu-sim on its own pseudo-terminal; flash dumped at stop.
class Sim {
 public:
  Sim(const TempDir& dir, const std::vector<std::string>& args);
  const std::string& port() const { return port_; }
  // Switches the device off and on (SIGUSR1); the mode it comes back in, or
  // -1 when it does not say so in time.
  int PowerCycle();
  // Stops the device and returns its whole flash.
  std::vector<uint8_t> Stop();
  std::string Err() const { return process_->Err(); }

 private:
  std::filesystem::path dump_;
  std::unique_ptr<Process> process_;
  std::string port_;
};

std::vector<uint8_t> ReadBytes(const std::filesystem::path& file);
// A file of /proc/PID; empty when it cannot be read, as when the process has
// just ended.
std::string ReadProcessFile(const std::filesystem::path& file);

// The processes whose parent is `parent` (from /proc).
std::vector<pid_t> ChildrenOf(pid_t parent);
// True once `pid` has ended (gone, or a zombie nobody reaped yet); false if it
// still runs after `limit`.
bool EndsWithin(pid_t pid, std::chrono::seconds limit);
bool Contains(const std::string& text, const std::string& part);

// Each line of a --json run's output as a JSON value; a line that is not JSON
// fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& out);

}  // namespace kelvor::test
