#include "session_settings.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "cli_platform.h"
#include "port_name.h"
#include "trace_setting.h"

namespace kelvor::cli {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The live sessions, for the interrupt handler: a slot holds a session, null,
// or kBusy while the handler asks that session to stop (so that it is not
// destroyed under the handler's feet).
char g_busy_mark;
MCU_Session* const kBusy = reinterpret_cast<MCU_Session*>(&g_busy_mark);
std::atomic<MCU_Session*> g_live[kMaxLiveSessions];

size_t Register(MCU_Session* session) {
  for (size_t i = 0; i < kMaxLiveSessions; ++i) {
    MCU_Session* expected = nullptr;
    if (!g_live[i].compare_exchange_strong(expected, session)) continue;
    // An interrupt that came before it was registered did not reach it.
    if (platform::Interrupted()) MCU_Session_RequestStop(session);
    return i;
  }
  // Never with a run's devices bounded by kMaxLiveSessions; such a session
  // still stops between steps, only not inside an erase.
  if (platform::Interrupted()) MCU_Session_RequestStop(session);
  return kMaxLiveSessions;
}

void Unregister(size_t slot, MCU_Session* session) {
  if (slot >= kMaxLiveSessions) return;
  for (;;) {
    MCU_Session* expected = session;
    if (g_live[slot].compare_exchange_strong(expected, nullptr)) return;
    std::this_thread::yield();  // the handler on another thread holds it for a moment
  }
}

}  // namespace

std::string ConfiguredPortName() { return Variable(PORT_SETTING); }

std::string DefaultPortName() {
  const std::string configured = ConfiguredPortName();
  return configured.empty() ? platform::DefaultPort() : configured;
}

SessionChoices ReadSessionChoices(const std::optional<std::string>& trace_option, bool with_keys, int32_t retries) {
  SessionChoices choices;
  choices.trace = trace_option ? *trace_option : Variable(TRACE_SETTING);
  choices.trace_source = trace_option ? "--trace" : TRACE_SETTING;
  choices.trace_max = ParseTraceMax(Variable(TRACE_MAX_SETTING).c_str());
  if (with_keys) {
    choices.unlock_word = Variable(UNLOCK_WORD_SETTING);
    choices.finish_seal = Variable(FINISH_SEAL_SETTING);
  }
  choices.retries = retries;
  return choices;
}

std::string KeysProblem(const SessionChoices& choices) {
  // The library judges the keys; a session made only to ask it opens nothing.
  Session probe;
  const int32_t result = probe.Create(platform::DefaultPort(), choices);
  const char* variable = result == MCU_SESSION_BAD_UNLOCK_WORD   ? UNLOCK_WORD_SETTING
                         : result == MCU_SESSION_BAD_FINISH_SEAL ? FINISH_SEAL_SETTING
                                                                 : nullptr;
  if (!variable) return {};
  return std::string("the ") + variable + " variable is malformed (" + MCU_Session_ResultText(MCU_OP_SESSION, result) +
         "); nothing was sent to any device.";
}

Session::~Session() {
  if (!session_) return;
  Unregister(slot_, session_);
  MCU_Session_Destroy(session_);
}

int32_t Session::Create(const std::string& port, const SessionChoices& choices) {
  MCU_Session_Settings settings{};
  settings.size = sizeof settings;
  settings.port = port.c_str();
  settings.unlock_word = choices.unlock_word.c_str();
  settings.finish_seal = choices.finish_seal.c_str();
  settings.trace = choices.trace.c_str();
  settings.trace_max = choices.trace_max;
  settings.retries = choices.retries;
  MCU_Session* session = nullptr;
  const int32_t result = MCU_Session_Create(&settings, &session);
  if (result != MCU_SESSION_OK) return result;
  session_ = session;
  slot_ = Register(session);
  return result;
}

std::string Session::DisconnectAndTraceProblem() {
  if (!session_) return {};
  MCU_Session_Disconnect(session_);
  char problem[1024] = {};
  if (MCU_Session_GetTraceProblem(session_, problem, sizeof problem) != MCU_EXT_OK) return {};
  return problem;
}

void StopEverySession() {
  for (std::atomic<MCU_Session*>& slot : g_live) {
    MCU_Session* session = slot.load();
    if (!session || session == kBusy || !slot.compare_exchange_strong(session, kBusy)) continue;
    MCU_Session_RequestStop(session);
    slot.store(session);
  }
}

}  // namespace kelvor::cli
