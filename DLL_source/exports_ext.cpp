// The extension exports, documented in Kelvor_MCU_Update_Ext.h. The
// MCU_Update_* ones work on the default session, their MCU_Session_* twins on
// the session they are handed; both go through the same helpers here.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Kelvor_MCU_Update_Ext.h"
#include "port_name.h"
#include "session.h"

using namespace kelvor;

// The opaque handle behind every MCU_Session_* export. MCU_Session_Create builds it with nothrow
// new from a SessionConfig and MCU_Session_Destroy deletes it, so each handle owns one Session
// with its own link, exchange, image and updater.
struct MCU_Session {
  explicit MCU_Session(const SessionConfig& config) : session(config) {}
  Session session;
};

namespace {

// Turns a CMD_* result into the MCU_EXT_* code of the extension exports. Any result not listed
// falls through to MCU_EXT_BAD_ANSWER. For example, a GetMode reply of two bytes leaves the slot
// status at 0 (CMD_NOT_ACCEPTED), and that is reported as a bad answer.
int32_t FromCommand(int32_t result) {
  switch (result) {
    case CMD_OK: return MCU_EXT_OK;
    case CMD_PORT_CLOSED: return MCU_EXT_NOT_CONNECTED;
    case CMD_WRITE_FAILED: return MCU_EXT_WRITE_FAILED;
    case CMD_NO_REPLY: return MCU_EXT_NO_ANSWER;
    case CMD_NULL_ARGUMENT: return MCU_EXT_NULL_ARGUMENT;
  }
  return MCU_EXT_BAD_ANSWER;
}

// Copies `text` and its NUL when they fit.
int32_t CopyText(const std::string& text, char* buffer, uint32_t capacity) {
  // A null buffer is reported before the size, so a caller with no buffer learns that first.
  if (!buffer) return MCU_EXT_NULL_ARGUMENT;
  // The NUL needs room as well: "COM3" needs a capacity of 5, and with 4 nothing is written and
  // MCU_EXT_TOO_SMALL is returned.
  if (text.size() + 1 > capacity) return MCU_EXT_TOO_SMALL;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return MCU_EXT_OK;
}

// Without an open port the link's name is not copied at all; the caller gets MCU_EXT_NOT_CONNECTED
// whatever buffer it passed.
int32_t GetPortName(Session& s, char* buffer, uint32_t capacity) {
  if (!s.link().Port()) return MCU_EXT_NOT_CONNECTED;
  return CopyText(s.link().PortName(), buffer, capacity);
}

int32_t GetIdText(Session& s, char* buffer, uint32_t capacity) {
  // Checked here so that a null buffer never costs an INFO_GET_ID exchange on the line.
  if (!buffer) return MCU_EXT_NULL_ARGUMENT;
  // GetId writes the first 16 id bytes and a NUL, hence 17. The std::string made from it stops at
  // the first zero byte, so a short id needs only its length plus one in the caller's buffer.
  char text[17] = {};
  const int32_t result = s.exchange().GetId(text);
  if (result != CMD_OK) return FromCommand(result);
  return CopyText(text, buffer, capacity);
}

int32_t GetForeignIdText(Session& s, char* buffer, uint32_t capacity) {
  const std::string text = s.link().ForeignId();
  // An empty foreign id counts as no answer, but only when a buffer was given. With a null buffer
  // the null argument wins, and CopyText reports the same for a non-empty id.
  if (text.empty()) return buffer ? MCU_EXT_NO_ANSWER : MCU_EXT_NULL_ARGUMENT;
  return CopyText(text, buffer, capacity);
}

int32_t GetMode(Session& s, int32_t* mode) {
  // Rejected before the exchange, as in GetIdText, so no request is sent.
  if (!mode) return MCU_EXT_NULL_ARGUMENT;
  return FromCommand(s.exchange().GetMode(mode));
}

int32_t GetDeviceInfo(Session& s, MCU_Update_DeviceInfo* info, uint32_t size) {
  if (!info) return MCU_EXT_NULL_ARGUMENT;
  // `size` is the caller's idea of the struct. A struct smaller than this build's is refused
  // rather than written past.
  if (size < sizeof(MCU_Update_DeviceInfo)) return MCU_EXT_TOO_SMALL;
  // The reply lands in a local copy, so the caller's struct is left untouched unless the whole
  // exchange returns CMD_OK.
  MCU_Update_DeviceInfo got{};
  const int32_t result = s.exchange().GetDeviceInfo(got.text_a, got.text_b, got.text_c, got.text_d, got.text_e,
                                                    &got.byte_e, &got.value_1, &got.value_2, &got.value_3,
                                                    &got.value_4);
  if (result != CMD_OK) return FromCommand(result);
  *info = got;
  return MCU_EXT_OK;
}

int32_t GetLineCounters(Session& s, MCU_Update_LineCounters* counters, uint32_t size) {
  if (!counters) return MCU_EXT_NULL_ARGUMENT;
  if (size < sizeof(MCU_Update_LineCounters)) return MCU_EXT_TOO_SMALL;
  // One snapshot of the two atomics. Both only grow, so a caller compares two readings taken at
  // different times.
  const LineCounters now = s.exchange().Counters();
  *counters = {.stray_replies = now.stray_replies, .time_outs = now.time_outs};
  return MCU_EXT_OK;
}

int32_t LoadImage(Session& s, const uint8_t* bytes, uint32_t size, char* version, uint32_t capacity) {
  return LoadImageBytes(s.image(), bytes, size, version, capacity);
}

int32_t GetTraceProblem(Session& s, char* buffer, uint32_t capacity) {
  // The trace's problem text goes through CopyText, so an empty problem still needs a capacity of
  // 1 for its NUL.
  return CopyText(s.link().Trace().Problem(), buffer, capacity);
}

// Texts for the session-level codes and the shared MCU_EXT_* failures. An unlisted code gives
// nullptr, so MCU_Session_ResultText can go on to its next lookup.
const char* SessionResultText(int32_t result) {
  switch (result) {
    case MCU_SESSION_OK: return "done";
    case MCU_SESSION_NULL_ARGUMENT: return "a required pointer was null";
    case MCU_SESSION_BAD_SETTINGS: return "the settings are incomplete (no port, or a size field too small)";
    case MCU_SESSION_BAD_PORT_NAME: return "the port name is malformed";
    case MCU_SESSION_BAD_UNLOCK_WORD: return "the unlock word must be 6 printable ASCII characters";
    case MCU_SESSION_BAD_FINISH_SEAL: return "the finish seal must be 32 hexadecimal digits";
    case MCU_SESSION_NO_MEMORY: return "out of memory";
    case MCU_SESSION_STOPPED: return "stopped on request";
    case MCU_SESSION_UPDATE_FAILED: return "the update failed (the last progress report says where)";
    case MCU_EXT_NOT_CONNECTED: return "not connected";
    case MCU_EXT_WRITE_FAILED: return "the request could not be written";
    case MCU_EXT_NO_ANSWER: return "the device did not answer";
    case MCU_EXT_BAD_ANSWER: return "the device answered with the wrong length";
    case MCU_EXT_TOO_SMALL: return "the buffer is too small";
  }
  return nullptr;
}

// A result is looked up only in its operation's own table. An unknown operation, or a result that
// operation does not list, breaks out of the table and gives nullptr.
const char* StepResultText(int32_t operation, int32_t result) {
  switch (operation) {
    case MCU_OP_CONNECT:
      switch (result) {
        case MCU_CONNECT_OK: return "connected";
        case MCU_CONNECT_PORT_FAILED: return "the port could not be opened or configured";
        case MCU_CONNECT_THREAD_FAILED: return "the receiver thread could not be started";
        case MCU_CONNECT_NO_DEVICE: return "no device of the family answered";
      }
      break;
    case MCU_OP_LOAD:
      switch (result) {
        case MCU_LOAD_OK: return "loaded";
        case MCU_LOAD_CANNOT_OPEN: return "the image file cannot be opened";
        case MCU_LOAD_NOTHING_READ: return "the image is empty or could not be read";
        case MCU_LOAD_REWIND_FAILED: return "the image file could not be rewound";
        case MCU_LOAD_NO_MEMORY: return "not enough memory to hold the image";
        case MCU_LOAD_TOO_LARGE: return "the image is too large";
      }
      break;
    case MCU_OP_ENTER:
      switch (result) {
        case MCU_ENTER_OK: return "in update mode, unlocked and erased";
        case MCU_ENTER_MODE_QUERY_FAILED: return "the device did not answer the mode query";
        case MCU_ENTER_SWITCH_FAILED: return "the device did not switch into update mode";
        case MCU_ENTER_ERASE_FAILED: return "erasing the application flash failed";
        case MCU_ENTER_UNLOCK_FAILED: return "the device refused to unlock";
        case MCU_ENTER_NOT_UPDATE_MODE: return "the device does not report update mode";
        case MCU_ENTER_STOPPED: return "stopped on request before the unlock";
      }
      break;
    case MCU_OP_START:
      switch (result) {
        case MCU_START_OK: return "started";
        case MCU_START_NO_APPLICATION: return "the image has no application part";
      }
      break;
    case MCU_OP_WRITE:
      switch (result) {
        case MCU_WRITE_OK: return "block written";
        case MCU_WRITE_NO_IMAGE: return "no image is held";
        case MCU_WRITE_NOTHING_LEFT: return "every block is written";
        case MCU_WRITE_FAILED: return "the device did not acknowledge the block";
      }
      break;
    case MCU_OP_CHECK:
      switch (result) {
        case MCU_CHECK_OK: return "the block reads back equal";
        case MCU_CHECK_NO_IMAGE: return "no image is held";
        case MCU_CHECK_NOTHING_LEFT: return "every block is checked";
        case MCU_CHECK_MISMATCH: return "the device's flash differs from the image";
        case MCU_CHECK_IMAGE_RELEASED: return "the image was released during the read";
        case MCU_CHECK_READ_FAILED: return "reading the block back got no valid answer";
      }
      break;
    case MCU_OP_FINISH:
      switch (result) {
        case MCU_FINISH_OK: return "finished";
        case MCU_FINISH_COMMAND_FAILED: return "the device did not accept the finish command";
        case MCU_FINISH_STATUS_FAILED: return "the device did not answer the status query";
        case MCU_FINISH_INFO_BLOCK_FAILED: return "writing the info block failed";
      }
      break;
    case MCU_OP_REBOOT:
      switch (result) {
        case MCU_REBOOT_OK: return "restart acknowledged";
        case MCU_REBOOT_FAILED: return "the device did not acknowledge the restart";
      }
      break;
  }
  return nullptr;
}

// Settings as the caller's version of the struct has them: fields past its
// `size` are taken as zero.
MCU_Session_Settings KnownSettings(const MCU_Session_Settings& given) {
  // Only the bytes the caller declared in `size` are copied, and the rest stays zero. A caller
  // built against a shorter struct thus gets zero for every newer field, and a longer struct is
  // cut to what this build knows.
  MCU_Session_Settings known{};
  std::memcpy(&known, &given, std::min<size_t>(given.size, sizeof known));
  // The copy now holds this build's full layout, so its size field is set to match.
  known.size = sizeof known;
  return known;
}

}  // namespace

extern "C" {

// Each MCU_Update_* extension export here runs the shared helper on Session::Default(); its
// MCU_Session_* twin below runs the same helper on a handed session.
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetPortName(char* buffer, uint32_t capacity) {
  return GetPortName(Session::Default(), buffer, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetIdText(char* buffer, uint32_t capacity) {
  return GetIdText(Session::Default(), buffer, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetForeignIdText(char* buffer, uint32_t capacity) {
  return GetForeignIdText(Session::Default(), buffer, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetMode(int32_t* mode) { return GetMode(Session::Default(), mode); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetDeviceInfo(MCU_Update_DeviceInfo* info, uint32_t size) {
  return GetDeviceInfo(Session::Default(), info, size);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_FindDevices(const char* port_name, char* names, uint32_t capacity,
                                                              uint32_t* count) {
  // `names` may be null only with a capacity of 0. This lets a caller pass no buffer and get the
  // count, with MCU_EXT_TOO_SMALL whenever any device is found.
  if (!port_name || !count || (!names && capacity > 0)) return MCU_EXT_NULL_ARGUMENT;
  const PortName name = ParsePortName(port_name);
  // The pattern is checked before the default session is touched, so a malformed name leaves an
  // open connection as it was.
  if (name.kind == PortKind::Invalid) return MCU_EXT_BAD_PORT_NAME;
  // The default session's connection is closed before MCU_FindDevices runs, whatever the scan then
  // finds.
  Session::Default().Disconnect();
  const std::vector<std::string> found = MCU_FindDevices(port_name);
  *count = static_cast<uint32_t>(found.size());
  size_t needed = 0;
  // Names go back to back, each with its NUL: "COM3" and "COM10" need 5 + 6 = 11 bytes.
  for (const auto& path : found) needed += path.size() + 1;
  if (needed > capacity) return MCU_EXT_TOO_SMALL;
  for (const auto& path : found) {
    std::memcpy(names, path.c_str(), path.size() + 1);
    names += path.size() + 1;
  }
  return MCU_EXT_OK;
}

// Only the default session's updater is asked to stop. A created session is stopped through
// MCU_Session_RequestStop.
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_RequestStop(void) { Session::Default().updater().RequestStop(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetLineCounters(MCU_Update_LineCounters* counters,
                                                                  uint32_t size) {
  return GetLineCounters(Session::Default(), counters, size);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_SettleLine(void) {
  // SettleLine gives only CMD_OK or CMD_PORT_CLOSED, which map to MCU_EXT_OK and
  // MCU_EXT_NOT_CONNECTED.
  return FromCommand(Session::Default().exchange().SettleLine());
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_RewriteCheckedBlock(void) {
  return Session::Default().updater().RewriteCheckedBlock();
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_CheckInfoBlock(void) {
  return Session::Default().updater().CheckInfoBlock();
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadImage(const uint8_t* bytes, uint32_t size, char* version,
                                                            uint32_t capacity) {
  return LoadImage(Session::Default(), bytes, size, version, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetTraceProblem(char* buffer, uint32_t capacity) {
  return GetTraceProblem(Session::Default(), buffer, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Create(const MCU_Session_Settings* settings,
                                                         MCU_Session** session) {
  // Once the pointers are known to be good, the handle is cleared first, so every failure below
  // leaves the caller holding null.
  if (!settings || !session) return MCU_SESSION_NULL_ARGUMENT;
  *session = nullptr;
  // The caller's struct must reach at least to the end of `port`. Anything shorter cannot even
  // name a port, and KnownSettings would read it as zero.
  if (settings->size < offsetof(MCU_Session_Settings, port) + sizeof settings->port) return MCU_SESSION_BAD_SETTINGS;
  const MCU_Session_Settings known = KnownSettings(*settings);
  // A null port and an empty one are both incomplete settings, not malformed names.
  if (!known.port || !*known.port) return MCU_SESSION_BAD_SETTINGS;
  if (ParsePortName(known.port).kind == PortKind::Invalid) return MCU_SESSION_BAD_PORT_NAME;
  SessionConfig config;
  // The unlock word and finish seal are parsed into the config before anything is allocated, so a
  // bad key setting never creates a session.
  if (!ParseUnlockWord(known.unlock_word, config.unlock)) return MCU_SESSION_BAD_UNLOCK_WORD;
  if (!ParseFinishSeal(known.finish_seal, config.seal)) return MCU_SESSION_BAD_FINISH_SEAL;
  // A null trace setting is passed on as an empty string, never as a null pointer.
  config.link = {.port = known.port, .trace = known.trace ? known.trace : "", .trace_max = known.trace_max};
  // A negative retry count is clamped to 0: -3 becomes 0, and 2 stays 2.
  config.retries = known.retries < 0 ? 0 : known.retries;
  config.progress = known.progress;
  config.progress_context = known.progress_context;
  *session = new (std::nothrow) MCU_Session(config);
  return *session ? MCU_SESSION_OK : MCU_SESSION_NO_MEMORY;
}

// Deleting a null handle does nothing, so destroying a failed Create's result is harmless.
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Session_Destroy(MCU_Session* session) { delete session; }

MCU_UPDATE_API const char* MCU_UPDATE_CALL MCU_Session_ResultText(int32_t operation, int32_t result) {
  // MCU_OP_SESSION skips the step tables, so its codes go straight to the session texts. For any
  // other operation its own table is tried first, then the shared session and MCU_EXT_* texts.
  if (const char* text = operation == MCU_OP_SESSION ? nullptr : StepResultText(operation, result)) return text;
  if (const char* text = SessionResultText(result)) return text;
  if (result == MCU_EXT_NULL_ARGUMENT) return "a required pointer was null";
  if (result == MCU_EXT_BAD_PORT_NAME) return "the port name or pattern is malformed";
  // Every path returns a string, so a caller never receives null.
  return "unknown result";
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Connect(MCU_Session* session) {
  if (!session) return MCU_SESSION_NULL_ARGUMENT;
  return session->session.Connect();
}

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Session_Disconnect(MCU_Session* session) {
  if (session) session->session.Disconnect();
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Identify(MCU_Session* session, MCU_Session_Identity* identity) {
  if (!session || !identity) return MCU_SESSION_NULL_ARGUMENT;
  // A null handle or identity gives a session code, but a too-small identity gives
  // MCU_EXT_TOO_SMALL.
  if (identity->size < sizeof(MCU_Session_Identity)) return MCU_EXT_TOO_SMALL;
  Session& s = session->session;
  MCU_Session_Identity got{};
  got.size = sizeof got;
  // The four queries run in order and the first failure stops the rest. A closed port thus fails
  // on the name without any request being sent, and the caller's identity is written only when all
  // four succeeded.
  int32_t result = GetPortName(s, got.port, sizeof got.port);
  if (result == MCU_EXT_OK) result = GetIdText(s, got.id_text, sizeof got.id_text);
  if (result == MCU_EXT_OK) result = GetMode(s, &got.mode);
  if (result == MCU_EXT_OK) result = GetDeviceInfo(s, &got.info, sizeof got.info);
  if (result == MCU_EXT_OK) *identity = got;
  return result;
}

// Each MCU_Session_* twin from here on returns MCU_SESSION_NULL_ARGUMENT for a null handle before
// it looks at its other arguments.
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetPortName(MCU_Session* session, char* buffer, uint32_t capacity) {
  return session ? GetPortName(session->session, buffer, capacity) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetForeignIdText(MCU_Session* session, char* buffer,
                                                                  uint32_t capacity) {
  return session ? GetForeignIdText(session->session, buffer, capacity) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetIdText(MCU_Session* session, char* buffer, uint32_t capacity) {
  return session ? GetIdText(session->session, buffer, capacity) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetMode(MCU_Session* session, int32_t* mode) {
  return session ? GetMode(session->session, mode) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetDeviceInfo(MCU_Session* session, MCU_Update_DeviceInfo* info,
                                                                uint32_t size) {
  return session ? GetDeviceInfo(session->session, info, size) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_LoadFile(MCU_Session* session, const char* path, char* version,
                                                           uint32_t capacity) {
  return session ? LoadImageFile(session->session.image(), path, version, capacity) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_LoadImage(MCU_Session* session, const uint8_t* bytes,
                                                            uint32_t size, char* version, uint32_t capacity) {
  return session ? LoadImage(session->session, bytes, size, version, capacity) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_EnterAndErase(MCU_Session* session) {
  // The call goes straight to the session's updater, and the updater's result is returned without
  // being mapped.
  return session ? session->session.updater().EnterUpdateModeAndErase() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_StartWrite(MCU_Session* session) {
  return session ? session->session.updater().StartWrite() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_WriteNext(MCU_Session* session) {
  return session ? session->session.updater().WriteNextBlock() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_WriteProgress(MCU_Session* session, int32_t* percent) {
  return session ? session->session.updater().WriteProgress(percent) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_StartCheck(MCU_Session* session) {
  return session ? session->session.updater().StartCheck() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_CheckNext(MCU_Session* session) {
  return session ? session->session.updater().CheckNextBlock() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_CheckProgress(MCU_Session* session, int32_t* percent) {
  return session ? session->session.updater().CheckProgress(percent) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_RewriteCheckedBlock(MCU_Session* session) {
  return session ? session->session.updater().RewriteCheckedBlock() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_CheckInfoBlock(MCU_Session* session) {
  return session ? session->session.updater().CheckInfoBlock() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Finish(MCU_Session* session) {
  return session ? session->session.updater().FinishUpdate() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Reboot(MCU_Session* session) {
  return session ? session->session.updater().RebootDevice() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_SettleLine(MCU_Session* session) {
  // As MCU_Update_SettleLine, with the same mapping through FromCommand.
  return session ? FromCommand(session->session.exchange().SettleLine()) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_EnterUpdateMode(MCU_Session* session) {
  // Unlike EnterAndErase, this asks the updater only to enter update mode.
  return session ? session->session.updater().EnterUpdateMode() : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_ReadFlash(MCU_Session* session, uint32_t address,
                                                            uint8_t* buffer, uint32_t* count) {
  if (!session) return MCU_SESSION_NULL_ARGUMENT;
  // Once the handle is known, a null buffer or count gives MCU_EXT_NULL_ARGUMENT, the code family
  // the read's own failures use.
  if (!buffer || !count) return MCU_EXT_NULL_ARGUMENT;
  // The updater reads into this READ_FLASH_LENGTH-byte (512) block first. The caller's buffer gets
  // only the `given` bytes, and only when the read returned CMD_OK.
  uint8_t block[READ_FLASH_LENGTH];
  uint32_t given = 0;
  const int32_t result = session->session.updater().ReadFlash(address, block, given);
  // A failed read is mapped through FromCommand, and neither the buffer nor the count is touched.
  if (result != CMD_OK) return FromCommand(result);
  std::memcpy(buffer, block, given);
  *count = given;
  return MCU_EXT_OK;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetLineCounters(MCU_Session* session,
                                                                  MCU_Update_LineCounters* counters, uint32_t size) {
  return session ? GetLineCounters(session->session, counters, size) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetTraceProblem(MCU_Session* session, char* buffer,
                                                                  uint32_t capacity) {
  return session ? GetTraceProblem(session->session, buffer, capacity) : MCU_SESSION_NULL_ARGUMENT;
}

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Session_RequestStop(MCU_Session* session) {
  // Both the stop request and ClearStop go to the handed session's updater alone, never to the
  // default session.
  if (session) session->session.updater().RequestStop();
}

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Session_ClearStop(MCU_Session* session) {
  if (session) session->session.updater().ClearStop();
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Update(MCU_Session* session, int32_t verify,
                                                         MCU_Session_Proof* proof) {
  if (!session) return MCU_SESSION_NULL_ARGUMENT;
  // The proof is optional. Its size is checked only when one is given, and a struct older than
  // this build's is refused.
  if (proof && proof->size < sizeof(MCU_Session_Proof)) return MCU_EXT_TOO_SMALL;
  // Any non-zero `verify` counts as true.
  return session->session.Update(verify != 0, proof);
}

}  // extern "C"
