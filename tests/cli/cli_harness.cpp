/*
 * Runs the updater and the simulated device as child processes for the command-line tests, and
 * inspects other processes through /proc. Process builds the child's environment and arguments
 * before fork and sends its stdout and stderr to files. It keeps the child's wait status once the
 * child is reaped, so later waits, signals and the destructor leave that pid alone. RunCli runs
 * one updater to its end with the port and key settings removed. Sim starts the device, takes its
 * port from the first line of stdout, power-cycles it with SIGUSR1, and stops it with SIGTERM
 * before reading its flash dump.
 */
#include "cli_harness.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

// The parent's environment, copied into the child's so that only the named changes differ.
extern char** environ;

namespace kelvor::test {
namespace {

// Returns the whole file as text; a file that cannot be opened gives an empty string, because the
// iterators then read nothing.
std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps a wait status to a shell-style code: the exit code, or 128 plus the signal number, so
// SIGKILL (9) gives 137; -1 for any other status, such as a stopped child.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Gives a path made distinct within this process by a shared atomic counter, so "cli" gives cli-0,
// then cli-1, even from concurrent threads; callers add the suffixes.
std::filesystem::path Unique(const TempDir& dir, const std::string& stem) {
  static std::atomic<int> counter{0};
  return dir.path() / (stem + "-" + std::to_string(counter++));
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const EnvChanges& env,
                 std::filesystem::path out, std::filesystem::path err)
    : out_(std::move(out)), err_(std::move(err)) {
  // Everything the child needs is built before fork: only exec-safe calls after.
  std::map<std::string, std::string> variables;
  // Variables go into a map, so a change replaces an inherited value and the child's environment
  // comes out sorted by name; an entry without '=' is dropped.
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // A nullopt value removes the variable; when the same name appears twice, the later change wins,
  // because the changes are applied in order.
  for (const auto& [name, value] : env) {
    if (value) variables[name] = *value;
    else variables.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers point into env_text and args, which stay alive in this frame through fork and
  // execve and must not be resized after this.
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  // The path strings are built now, so the child makes no allocating conversion after fork.
  const std::string out_path = out_.string();
  const std::string err_path = err_.string();

  pid_ = ::fork();
  if (pid_ == 0) {
    // A test killed by its watchdog must not leave devices behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child's stdin reads from /dev/null, and its output files are truncated, so each Process
    // starts with empty output.
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit 126 means a file could not be opened, and 127 (below) means execve failed; execve takes
    // argp[0] as a path and does not search PATH.
    if (in < 0 || o < 0 || e < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
}

// A child that has not been reaped is killed and reaped, so no zombie or stray device outlives the
// test; a child already reaped (status_ set) is left alone.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool Process::WaitForOutput(const std::function<bool(const std::string&)>& ready,
                            std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The output is checked before the exit, so output written just before exiting is still seen;
  // after the exit the output is final, and one last check decides. Polls every 20 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(Out())) return true;
    int status = 0;
    // Reaps without blocking and keeps the status, so that Wait and the destructor later know the
    // child has ended.
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    if (status_) return ready(Out());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> Process::Wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms instead of blocking, so the limit holds; on timeout the child is killed and
  // reaped, its status is kept, and nullopt is returned.
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = status;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The code is decoded from the kept status on each call, so a second Wait returns the same code
  // at once.
  return Decode(*status_);
}

void Process::Signal(int signal) {
  // Only a child that has not been reaped gets the signal; once it is reaped, its pid may belong
  // to another process.
  if (!status_) ::kill(pid_, signal);
}

// Both are read afresh from their files on each call, so while the child runs they show the output
// so far.
std::string Process::Out() const { return ReadText(out_); }
std::string Process::Err() const { return ReadText(err_); }

CliRun RunCli(const TempDir& dir, const std::vector<std::string>& args, EnvChanges env,
              std::chrono::seconds limit) {
  bool port_given = false;
  // Any entry naming the port counts as given, including one that removes it.
  for (const auto& change : env) port_given |= change.first == "KELVOR_MCU_PORT";
  // Removed, so that a port set in the test runner's own environment does not reach the updater.
  if (!port_given) env.emplace_back("KELVOR_MCU_PORT", std::nullopt);
  // Keys on their defaults, as the device's are.
  env.emplace_back("KELVOR_MCU_UNLOCK_WORD", std::nullopt);
  env.emplace_back("KELVOR_MCU_FINISH_SEAL", std::nullopt);
  // KELVOR_CLI serves as argv[0] and as the path execve runs.
  std::vector<std::string> argv = {KELVOR_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto stem = Unique(dir, "cli");
  Process cli(argv, env, stem.string() + ".out", stem.string() + ".err");
  CliRun run;
  const std::optional<int> code = cli.Wait(limit);
  run.out = cli.Out();
  run.err = cli.Err();
  // On timeout the child has already been killed: code stays -1, and the output so far is returned
  // with the test marked failed.
  if (!code) {
    ADD_FAILURE() << "kelvor-mcu-update outlived " << limit.count() << " s; stdout:\n" << run.out;
    return run;
  }
  run.code = *code;
  return run;
}

Sim::Sim(const TempDir& dir, const std::vector<std::string>& args) {
  const auto stem = Unique(dir, "sim");
  dump_ = stem.string() + ".flash";
  // The device writes its flash to this file when it stops; Stop reads it back.
  std::vector<std::string> argv = {KELVOR_SIM, "--dump", dump_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The device reads the library's key settings too; both sides keep the defaults.
  const EnvChanges env = {{"KELVOR_MCU_UNLOCK_WORD", std::nullopt}, {"KELVOR_MCU_FINISH_SEAL", std::nullopt}};
  process_ = std::make_unique<Process>(argv, env, stem.string() + ".out", stem.string() + ".err");
  // Waits for a complete first line so that a half-written port name is never taken; if none
  // arrives in time, port_ stays empty.
  const bool started = process_->WaitForOutput(
      [](const std::string& out) { return out.find('\n') != std::string::npos; }, std::chrono::seconds(20));
  if (!started) {
    ADD_FAILURE() << "kelvor-mcu-sim printed no port; stderr:\n" << process_->Err();
    return;
  }
  const std::string out = process_->Out();
  // For output such as "/dev/pts/5\n...", port_ becomes /dev/pts/5.
  port_ = out.substr(0, out.find('\n'));
}

int Sim::PowerCycle() {
  static const std::string kLine = "power-on mode ";
  // Counts the power-on lines before and after SIGUSR1, so a line from an earlier power-on is not
  // taken as the answer; the new line must also be complete (output ending in a newline) before it
  // is parsed.
  auto count = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find(kLine); at != std::string::npos; at = out.find(kLine, at + 1)) ++n;
    return n;
  };
  const size_t before = count(process_->Out());
  process_->Signal(SIGUSR1);
  const bool back = process_->WaitForOutput(
      [&](const std::string& out) { return count(out) > before && out.back() == '\n'; }, std::chrono::seconds(20));
  if (!back) {
    ADD_FAILURE() << "kelvor-mcu-sim did not come back from a power cycle; stderr:\n" << process_->Err();
    return -1;
  }
  const std::string out = process_->Out();
  // Takes the number after the last such line: "power-on mode 1\n" gives 1, because stoi stops at
  // the newline.
  return std::stoi(out.substr(out.rfind(kLine) + kLine.size()));
}

std::vector<uint8_t> Sim::Stop() {
  process_->Signal(SIGTERM);
  // A bounded wait after SIGTERM; the dump is read even when the exit was not clean, and it is
  // empty if the file was never written.
  const std::optional<int> code = process_->Wait(std::chrono::seconds(20));
  EXPECT_EQ(code, 0) << "kelvor-mcu-sim did not stop cleanly; stderr:\n" << process_->Err();
  return ReadBytes(dump_);
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadProcessFile(const std::filesystem::path& file) {
  // Not through a stream: a read that fails because the process just ended
  // (ESRCH) makes the stream buffer throw.
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Empty when the file cannot be opened, as for a process that is already gone.
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    // EINTR retries the read; any other error drops what was read so far, so the caller gets
    // either the whole file or nothing.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      if (got < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadProcessFile(entry.path() / "stat");
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    // A process that vanished reads as empty, has no ')', and is skipped.
    if (close == std::string::npos) continue;
    // After the last ')', the fields are the state and then the ppid: "123 (a) b) S 45 ..." gives
    // state S and ppid 45.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = ReadProcessFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    // An empty or unparsable stat means the process is gone; state Z (zombie) and state X (dead)
    // also count as ended.
    if (stat.empty() || close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0 ||
        stat.compare(close + 1, 3, " X ") == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(out);
  std::string line;
  // Each line is parsed on its own; a bad line fails the test, but the other events are still
  // returned.
  while (std::getline(lines, line)) {
    try {
      events.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception& error) {
      ADD_FAILURE() << "not JSON: " << line << " (" << error.what() << ")";
    }
  }
  return events;
}

}  // namespace kelvor::test
