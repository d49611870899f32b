/*
 * Supports the benchmarks with child processes and test data. SimChild starts kelvor-mcu-sim
 * beside this program with its standard output on a pipe, reads the first line as the port path,
 * and Use publishes it through an environment variable; the destructor stops and reaps the child.
 * MakeImage and WriteImage build a repeatable image and store it under /tmp, and RunChild runs a
 * program with output discarded and returns its exit status with its resource use.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace kelvor::bench {
namespace {

// The pointers point into `args`, which must live unchanged until the spawn; posix_spawn needs the
// closing null.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string ProgramDir() {
  char path[PATH_MAX];
  // readlink does not add a terminator, so only `length` bytes are used; on failure the current
  // directory stands in.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string text(path, static_cast<size_t>(length));
  // "/opt/kelvor/bin/bench" gives "/opt/kelvor/bin".
  return text.substr(0, text.find_last_of('/'));
}

SimChild::SimChild(const std::vector<std::string>& args) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 onto its standard
  // output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> all{ProgramDir() + "/kelvor-mcu-sim"};
  all.insert(all.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto argv = Argv(all);
  const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_fd_ = out[0];
  if (error != 0) throw std::runtime_error("cannot start " + all[0]);
  // The first line is the pty's path.
  char c = 0;
  while (true) {
    pollfd pfd{out_fd_, POLLIN, 0};
    // Each byte gets up to 10 s; a timeout, an error or end of file before the newline throws.
    if (::poll(&pfd, 1, 10000) <= 0 || ::read(out_fd_, &c, 1) != 1) throw std::runtime_error("device did not start");
    if (c == '\n') break;
    port_ += c;
  }
}

SimChild::~SimChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void SimChild::Use() const { ::setenv("KELVOR_MCU_PORT", port_.c_str(), 1); }

std::vector<uint8_t> MakeImage(uint32_t app_bytes, Content content, uint32_t seed) {
  // 64 KiB of zeros then the application area: app_bytes 1024 gives 66560 bytes, with the 8-byte
  // version text at 0xFFE0.
  std::vector<uint8_t> image(0x10000 + app_bytes, 0);
  const char version[] = "KV520B01";
  for (int i = 0; i < 8; ++i) image[0xFFE0 + i] = static_cast<uint8_t>(version[i]);
  std::mt19937 random(seed);
  for (uint32_t i = 0x10000; i < image.size(); ++i) {
    const uint32_t r = random();
    // The fixed seed makes each run's image the same; r >> 30 is 0..3, so reserved content is
    // 0xF0..0xF3 only.
    image[i] = content == Content::Random ? static_cast<uint8_t>(r >> 24) : static_cast<uint8_t>(0xF0 + (r >> 30));
  }
  return image;
}

std::string WriteImage(const std::vector<uint8_t>& image, const std::string& name) {
  // The process id keeps images of benchmarks running at once apart.
  const std::string path = "/tmp/kelvor-bench-" + std::to_string(::getpid()) + "-" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return path;
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Row(const std::string& what, const std::string& figure, const std::string& target) {
  std::printf("| %s | %s | %s |\n", what.c_str(), figure.c_str(), target.c_str());
  // Flushing makes each row appear at once, even when the output is piped.
  std::fflush(stdout);
}

std::string Fixed(double value, int decimals) {
  char text[64];
  // Fixed(1.23456, 2) gives "1.23".
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

int RunChild(const std::vector<std::string>& args, rusage& usage) {
  auto argv = Argv(args);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  usage = rusage{};
  // wait4 reports the resource use of this child alone.
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  // A child ended by a signal gives -1, the same as one that never ran.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvor::bench
