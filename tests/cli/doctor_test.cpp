// kelvor-mcu-update doctor, run for real: each case plants one problem on a
// real pseudo-terminal (or a real TCP port on 127.0.0.1) and doctor must name
// it, with its fix, and exit as a failed connect unless a device answers.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "ser2net.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The updater's exit code for a failed connect, which each case without an answering device
// expects.
constexpr int kExitConnect = 4;

// A pseudo-terminal whose device side this test holds: nobody answers, and
// whatever the port's user writes is read and dropped (so a write never
// stalls on a full buffer). With `noise`, a line of it arrives every 50 ms.
class PtyLine {
 public:
  explicit PtyLine(std::string noise = {}) : noise_(std::move(noise)) {
    // The master is non-blocking, so the drain loop returns at once when nothing waits and the
    // thread checks stop_ every 50 ms.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // On failure, port_ stays empty and no thread starts; the destructor then closes nothing.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    // The slave side's path, which the cases hand to doctor as the port.
    port_ = ::ptsname(master_);
    thread_ = std::thread([this] {
      uint8_t sink[256];
      while (!stop_) {
        // Drains until read fails, as it does on the empty non-blocking master.
        while (::read(master_, sink, sizeof sink) > 0) {
        }
        // A failed or short write of the noise is ignored; the next round writes the line again.
        if (!noise_.empty()) (void)!::write(master_, noise_.data(), noise_.size());
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // The thread is stopped and joined before the master is closed, so it never reads a closed or
  // reused descriptor.
  ~PtyLine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
  }
  const std::string& port() const { return port_; }

 private:
  std::string noise_;
  int master_ = -1;
  std::string port_;
  // Atomic, because the destructor's thread writes it while the drain thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What one case plants: the port to name, the parts that keep the problem
// alive, and the texts the report must hold.
struct Planted {
  std::string port;
  std::vector<std::string> expected;
  // Owns whatever keeps the problem in place (the pty, a holder process or a device) for as long
  // as the Planted lives; the type is erased so that each case can keep a different thing, and it
  // is nullptr when nothing needs keeping.
  std::shared_ptr<void> keep;
};

struct DoctorCase {
  const char* name;
  // Runs inside the test with the test's own folder, so each case builds its problem afresh.
  std::function<Planted(const TempDir&)> plant;
  // The exit code doctor must give for this case.
  int code;
};

// Lets gtest show a case by its name instead of its bytes.
void PrintTo(const DoctorCase& c, std::ostream* os) { *os << c.name; }

class CliDoctor : public ::testing::TestWithParam<DoctorCase> {};

TEST_P(CliDoctor, NamesThePlantedProblem) {
  Watchdog watchdog(120s);
  TempDir dir;
  // planted lives until the test ends, so its keep holds the problem in place while doctor runs.
  const Planted planted = GetParam().plant(dir);
  // RunCli removes the port variable, so the port comes only from --port.
  const CliRun run = RunCli(dir, {"doctor", "--port", planted.port});
  EXPECT_EQ(run.code, GetParam().code) << run.out << run.err;
  for (const std::string& part : planted.expected) EXPECT_TRUE(Contains(run.out, part)) << part << " in\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Problems, CliDoctor,
    ::testing::Values(
        DoctorCase{"Missing",
                   [](const TempDir&) {
                     // A path in a directory that does not exist, so the device check is skipped;
                     // nothing needs keeping.
                     return Planted{"/nonexistent/ttyX",
                                    {"FAIL  exists: /nonexistent/ttyX does not exist", "kelvor-mcu-update ports",
                                     "SKIP  device: the port does not exist", "Verdict: no device answers"},
                                    nullptr};
                   },
                   kExitConnect},
        DoctorCase{"Held",
                   [](const TempDir& dir) {
                     auto line = std::make_shared<PtyLine>();
                     // A program that holds the port open, as a forgotten terminal program would.
                     auto holder = std::make_shared<Process>(
                         std::vector<std::string>{"/bin/sh", "-c", "exec sleep 100 <" + line->port()}, EnvChanges{},
                         dir.path() / "holder.out", dir.path() / "holder.err");
                     const std::string pid = std::to_string(holder->pid());
                     // Waits up to 200 × 20 ms = 4 s until the shell has exec'd into sleep, which
                     // then holds the port as its stdin; before that, the pid's comm would read
                     // sh.
                     for (int i = 0; i < 200 && ReadProcessFile("/proc/" + pid + "/comm") != "sleep\n"; ++i) {
                       std::this_thread::sleep_for(20ms);
                     }
                     // The pair keeps both the pty and the holder; on destruction the holder goes
                     // first (killing sleep), then the pty.
                     return Planted{line->port(),
                                    {"FAIL  held: " + line->port() + " is open in pid " + pid + " (sleep) `sleep 100`",
                                     "Close that program"},
                                    std::make_shared<std::pair<std::shared_ptr<PtyLine>, std::shared_ptr<Process>>>(
                                        line, holder)};
                   },
                   kExitConnect},
        DoctorCase{"Locked",
                   [](const TempDir& dir) {
                     auto line = std::make_shared<PtyLine>();
                     // flock(1) takes the port's lock, as another updater does.
                     auto holder = std::make_shared<Process>(
                         std::vector<std::string>{"/usr/bin/flock", line->port(), "sleep", "100"}, EnvChanges{},
                         dir.path() / "holder.out", dir.path() / "holder.err");
                     // Probes the lock from this process: while flock(1) has not yet taken it, the
                     // probe gets it, releases it and tries again, for up to 4 s.
                     const int fd = ::open(line->port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                     for (int i = 0; i < 200 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; ++i) {
                       ::flock(fd, LOCK_UN);
                       std::this_thread::sleep_for(20ms);
                     }
                     ::close(fd);
                     // The report must name the holder by its pid, along with the skipped line and
                     // device checks.
                     return Planted{line->port(),
                                    {"pid " + std::to_string(holder->pid()) + " (flock)",
                                     "another program holds its lock (flock)", "SKIP  line: another program holds the port",
                                     "SKIP  device: another program holds the port"},
                                    std::make_shared<std::pair<std::shared_ptr<PtyLine>, std::shared_ptr<Process>>>(
                                        line, holder)};
                   },
                   kExitConnect},
        DoctorCase{"SilentLine",
                   [](const TempDir&) {
                     // Nobody answers and nothing arrives, so the line checks pass and only the
                     // device check fails.
                     auto line = std::make_shared<PtyLine>();
                     return Planted{line->port(),
                                    {"OK    held: no other program", "OK    line: quiet line",
                                     "FAIL  device: no KV520 device answered", "the device is powered on"},
                                    line};
                   },
                   kExitConnect},
        DoctorCase{"NoFrames",
                   [](const TempDir&) {
                     // A line of unframed text arrives every 50 ms; doctor must report data
                     // without frames, show its first bytes in hex, and suggest another baud rate
                     // or protocol.
                     auto line = std::make_shared<PtyLine>("$GPGGA,123519,4807.038,N*47\r\n");
                     return Planted{line->port(),
                                    {"WARN  line: data but no frames", "24 47 50 47", "another baud rate or another protocol",
                                     "FAIL  device:"},
                                    line};
                   },
                   kExitConnect},
        DoctorCase{"Healthy",
                   [](const TempDir& dir) {
                     // A simulated device, started with --mode 1 and kept for the whole test; this
                     // is the one case expected to exit 0.
                     auto sim = std::make_shared<Sim>(dir, std::vector<std::string>{"--mode", "1"});
                     return Planted{sim->port(),
                                    {"OK    exists:", "OK    access:", "OK    held:", "OK    line: quiet line",
                                     "OK    device: a device answers: KV520", "Identification  KV520",
                                     "Verdict: a device answers on " + sim->port() + "; all is well"},
                                    sim};
                   },
                   0},
        DoctorCase{"NetworkRefused",
                   [](const TempDir&) {
                     // A loopback port on which the case expects the connect to be refused;
                     // nothing needs keeping.
                     const std::string where = "127.0.0.1:" + std::to_string(FreePort());
                     return Planted{"socket://" + where,
                                    {"OK    resolve: 127.0.0.1 resolves",
                                     "FAIL  connect: nothing accepted a connection at 127.0.0.1 port", "Connection refused",
                                     "ser2net", "SKIP  device: no connection"},
                                    nullptr};
                   },
                   kExitConnect}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliDoctor, AHealthyDeviceNeedsNoFixAndItsJsonHasEveryCheck) {
  Watchdog watchdog(120s);
  TempDir dir;
  Sim sim(dir, {"--mode", "1"});
  const CliRun text = RunCli(dir, {"doctor", "--port", sim.port()});
  EXPECT_EQ(text.code, 0) << text.out << text.err;
  EXPECT_FALSE(Contains(text.out, "FAIL")) << text.out;
  EXPECT_FALSE(Contains(text.out, "fix:")) << text.out;

  // The second run takes the port from the environment variable instead of --port, and asks for
  // JSON.
  const CliRun run = RunCli(dir, {"doctor", "--json"}, {{"KELVOR_MCU_PORT", sim.port()}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // Parses without exceptions: output that is not JSON gives a discarded value, which fails the
  // is_object check and shows the output.
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["port"], sim.port());
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["exit_code"], 0);
  EXPECT_TRUE(report["verdict"].is_string());
  std::vector<std::string> names;
  // Each check must pass or be skipped and carry no fix, and the names must come in exactly this
  // order.
  for (const json& check : report["checks"]) {
    names.push_back(check["name"]);
    EXPECT_TRUE(check["status"] == "ok" || check["status"] == "skip") << check;
    EXPECT_TRUE(check["detail"].is_string()) << check;
    EXPECT_TRUE(check["fix"].is_null()) << check;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"exists", "access", "held", "modem_manager", "latency", "line", "device"}));
  EXPECT_EQ(report["device"]["id_text"].get<std::string>().substr(0, 5), "KV520");
  // Stop also checks that the device exits cleanly.
  sim.Stop();
}

TEST(CliDoctor, JsonNamesTheFailedCheckAndItsFix) {
  Watchdog watchdog(60s);
  TempDir dir;
  const CliRun run = RunCli(dir, {"doctor", "--port", "/nonexistent/ttyX", "--json"});
  EXPECT_EQ(run.code, kExitConnect);
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["exit_code"], kExitConnect);
  ASSERT_FALSE(report["checks"].empty());
  // The first check (exists) fails with a fix, and the last is skipped, because the device check
  // cannot run without a port.
  EXPECT_EQ(report["checks"][0]["name"], "exists");
  EXPECT_EQ(report["checks"][0]["status"], "fail");
  EXPECT_TRUE(report["checks"][0]["fix"].is_string());
  EXPECT_EQ(report["checks"].back()["status"], "skip");
}

TEST(CliDoctor, ThroughSer2netEveryNetworkCheckPasses) {
  // Skipped rather than failed when the ser2net program is not found.
  if (Ser2netProgram().empty()) GTEST_SKIP() << "ser2net is not installed";
  Watchdog watchdog(120s);
  // A server of its own for each kind: one that still holds the device for
  // the first connection would refuse the second.
  for (const bool telnet : {false, true}) {
    TempDir dir;
    Sim sim(dir, {"--mode", "1"});
    Ser2net server(dir, sim.port());
    // The same device is served as a raw socket and then as RFC 2217 over telnet; only the second
    // must report the line settings the server set.
    const std::string url = telnet ? server.Rfc2217Url() : server.SocketUrl();
    const CliRun run = RunCli(dir, {"doctor", "--port", url});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    for (const char* part : {"OK    resolve: 127.0.0.1 resolves", "OK    connect: the connection to 127.0.0.1 port",
                             "OK    device: a device answers: KV520"}) {
      EXPECT_TRUE(Contains(run.out, part)) << part << " in\n" << run.out;
    }
    EXPECT_EQ(Contains(run.out, "OK    rfc2217: the server set the line to 115200 8N1"), telnet) << run.out;
    sim.Stop();
  }
}

// Root may open anything, so the check runs as an ordinary user on a port
// that only its owner and group may use.
TEST(CliDoctor, APortWithoutPermissionNamesItsGroupAndTheUsermodLine) {
  // Root is needed to drop to the user nobody, and setpriv does the drop.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run doctor as another user (nobody)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv, to run doctor as nobody";
  Watchdog watchdog(90s);
  TempDir dir;
  PtyLine line;
  // The group that owns serial ports on Debian, where it exists.
  const group* dialout = ::getgrnam("dialout");
  // Mode 0660, with the group set to dialout where that group exists: nobody is neither the owner
  // nor in the group (its groups are cleared), so its open is refused.
  ASSERT_EQ(::chmod(line.port().c_str(), 0660), 0);
  if (dialout) {
    ASSERT_EQ(::chown(line.port().c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
  }
  // Run directly rather than through RunCli so that setpriv can wrap the updater; only the port
  // variable is removed, and the key settings stay inherited.
  Process doctor({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KELVOR_CLI, "doctor",
                  "--port", line.port()},
                 {{"KELVOR_MCU_PORT", std::nullopt}}, dir.path() / "doctor.out", dir.path() / "doctor.err");
  const std::optional<int> code = doctor.Wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, kExitConnect) << doctor.Out() << doctor.Err();
  const std::string out = doctor.Out();
  EXPECT_TRUE(Contains(out, "FAIL  access: permission denied: nobody may not open " + line.port())) << out;
  // The usermod advice is expected only when the dialout group exists.
  if (dialout) {
    EXPECT_TRUE(Contains(out, "sudo usermod -aG dialout nobody")) << out;
  }
  EXPECT_TRUE(Contains(out, "log out and in again")) << out;
  EXPECT_TRUE(Contains(out, "SKIP  device: this user cannot open the port")) << out;
}

}  // namespace
}  // namespace kelvor::test
