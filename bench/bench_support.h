// Shared by the benchmarks: the virtual device as a child process (so that its
// CPU time stays out of the library's figures), test images, and table rows.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvor::bench {

// Directory of the running program: the other programs of the build sit beside it.
std::string ProgramDir();

// kelvor-mcu-sim serving a pty in a child process until destroyed.
class SimChild {
 public:
  // `args` are passed to the device program after the program name.
  explicit SimChild(const std::vector<std::string>& args);
  ~SimChild();
  SimChild(const SimChild&) = delete;
  SimChild& operator=(const SimChild&) = delete;

  const std::string& port() const { return port_; }
  // Points the library at this device (KELVOR_MCU_PORT).
  void Use() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string port_;
};

enum class Content { Random, Reserved };

// A whole image: a 64 KiB boot area with the version text in its info block,
// then `app_bytes` of uniformly random bytes or of reserved values 0xF0..0xF3 only.
std::vector<uint8_t> MakeImage(uint32_t app_bytes, Content content, uint32_t seed = 1);
// Writes it under /tmp and returns the path.
std::string WriteImage(const std::vector<uint8_t>& image, const std::string& name);

// CPU seconds of this process (user + system).
double ProcessCpuSeconds();

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One table row: | what | figure | target |
void Row(const std::string& what, const std::string& figure, const std::string& target = "");
std::string Fixed(double value, int decimals);

// Runs a program to its end; returns its exit status (-1 if it did not run)
// and fills `usage` with its resource use.
int RunChild(const std::vector<std::string>& argv, rusage& usage);

}  // namespace kelvor::bench
