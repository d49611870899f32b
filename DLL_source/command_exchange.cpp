#include "command_exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "frame_codec.h"
#include "platform.h"
#include "serial_link.h"
#include "settings.h"
#include "wire_trace.h"

namespace kelvor {
namespace {

struct DeviceInfo {
  uint8_t text_a[16];
  uint8_t text_b[16];
  uint8_t text_c[32];
  uint8_t text_d[32];
  uint8_t text_e[32];
  uint8_t byte_e;
  uint32_t value_1, value_2, value_3, value_4;
};

}  // namespace

struct CommandExchange::ReplySlot {
  platform::ManualResetEvent event{true};
  std::mutex guard;  // status and the stored values
  int32_t status = 0;
  bool awaited = false;   // an exchange waits for this reply; any reply otherwise is a stray
  bool answered = false;  // the waiting exchange has its reply; a second one is a stray
  // A read-back's exchange takes only a reply that names its address: another
  // request's reply (sent twice, or late) is a stray, and the wait goes on.
  std::optional<uint32_t> address;
};

namespace {

using ReplySlot = CommandExchange::ReplySlot;

struct InfoSlots {
  ReplySlot get_mode, get_device_info, get_id, read_flash, get_status;
  uint8_t mode = 0;
  DeviceInfo device_info{};
  uint8_t id_text[32] = {};
  uint8_t flash_data[FLASH_DATA_MAX] = {};
  uint32_t flash_count = 0;
  uint32_t flash_address = 0;
  uint8_t status_byte = 0;
};

}  // namespace

// The eleven slots, created signalled, in command-table order.
struct CommandExchange::Slots {
  InfoSlots info;
  ReplySlot boot[6];  // BOOT_ENTER .. BOOT_REBOOT
};

namespace {

using Slots = CommandExchange::Slots;

ReplySlot* InfoSlot(Slots& slots, uint32_t command) {
  InfoSlots& info = slots.info;
  switch (command) {
    case INFO_GET_MODE: return &info.get_mode;
    case INFO_GET_DEVICE_INFO: return &info.get_device_info;
    case INFO_GET_ID: return &info.get_id;
    case INFO_READ_FLASH: return &info.read_flash;
    case INFO_GET_STATUS: return &info.get_status;
    default: return nullptr;
  }
}

ReplySlot* BootSlot(Slots& slots, uint32_t command) {
  if (command < BOOT_ENTER || command > BOOT_REBOOT) return nullptr;
  return &slots.boot[command - BOOT_ENTER];
}

// Copies the reply's bytes [offset, offset + count) into `to`; bytes beyond
// the reply stay zero (`to` is cleared by the caller).
void CopyField(uint8_t* to, const uint8_t* data, uint32_t length, uint32_t offset, uint32_t count) {
  if (offset >= length) return;
  std::memcpy(to, data + offset, std::min(count, length - offset));
}

void ParseDeviceInfo(InfoSlots& info, const uint8_t* data, uint32_t length) {
  DeviceInfo& d = info.device_info;
  d = DeviceInfo{};
  CopyField(d.text_a, data, length, 0, 8);
  CopyField(d.text_b, data, length, 8, 8);
  CopyField(d.text_c, data, length, DEVICE_INFO_TEXT_C_OFFSET, 16);
  CopyField(d.text_d, data, length, 32, 16);
  CopyField(d.text_e, data, length, 48, 15);
  if (length > 64) {
    d.byte_e = data[63];
    uint8_t values[16] = {};
    CopyField(values, data, length, 64, 16);
    d.value_1 = ReadLe32(values);
    d.value_2 = ReadLe32(values + 4);
    d.value_3 = ReadLe32(values + 8);
    d.value_4 = ReadLe32(values + 12);
  }
  info.get_device_info.status = CMD_OK;
}

// The mode and the status byte: a reply of exactly one byte is accepted.
void StoreSingleByte(ReplySlot& slot, uint8_t& field, const uint8_t* data, uint32_t length) {
  if (length != 1) return;
  field = data[0];
  slot.status = CMD_OK;
}

void ParseFlashData(InfoSlots& info, const uint8_t* data, uint32_t length) {
  info.flash_address = ReadLe32(data);
  info.flash_count = length - 4;
  std::memcpy(info.flash_data, data + 4, std::min<uint32_t>(length - 4, FLASH_DATA_MAX));
  info.read_flash.status = CMD_OK;
}

// INFO_READ_FLASH and BOOT_WRITE requests begin with two 32-bit fields:
// the flash address and the byte count.
constexpr uint32_t kAddressAndCount = 8;

// Room for every request but BOOT_WRITE, each byte escaped: the longest is
// BOOT_FINISH with its seal.
constexpr uint32_t kShortRequestBuffer = 128;
static_assert(EncodedFrameMax(PAYLOAD_HEADER_LENGTH + FINISH_SEAL_LENGTH) <= kShortRequestBuffer);
// BOOT_WRITE: the frame of BOOT_WRITE_DATA_MAX bytes, every one escaped.
constexpr uint32_t kWriteRequestBuffer = FRAME_BODY_MAX;
static_assert(EncodedFrameMax(PAYLOAD_HEADER_LENGTH + kAddressAndCount + BOOT_WRITE_DATA_MAX) <= kWriteRequestBuffer);

constexpr auto kNoData = [](uint8_t*) { return 0; };
constexpr auto kNothingToCopy = [] {};

void CopyText(char* to, const uint8_t* from, uint32_t count) {
  std::memcpy(to, from, count);
  to[count] = '\0';
}

void DispatchTo(void* exchange, uint8_t group, uint8_t command, const uint8_t* data, uint32_t length) {
  static_cast<CommandExchange*>(exchange)->DispatchReply(group, command, data, length);
}

}  // namespace

CommandExchange::CommandExchange(SerialLink& link) : link_(link), slots_(std::make_unique<Slots>()) {}

CommandExchange::~CommandExchange() { link_.SetReplySink(nullptr, nullptr); }

int32_t CommandExchange::Connect(const LinkSettings& settings) {
  link_.SetReplySink(DispatchTo, this);
  return link_.Connect(settings);
}

// On the receiver thread: a reply that no exchange may take.
void CommandExchange::CountStray(uint8_t group, uint32_t command, const char* why) {
  const uint32_t count = stray_replies_.fetch_add(1) + 1;
  WireTrace& trace = link_.Trace();
  if (!trace.On()) return;
  trace.Event("stray reply " + TraceCommandName(group, static_cast<uint8_t>(command)) + " (" +
              std::to_string(count) + " so far): " + why + "; dropped");
}

// On the receiver thread, slot guard held: whether the reply may answer the
// slot's exchange. Only the first reply while an exchange waits may.
bool CommandExchange::TakesReply(const ReplySlot& slot, uint8_t group, uint32_t command, const uint8_t* data,
                                 uint32_t length) {
  if (!slot.awaited) {
    CountStray(group, command, "no exchange was waiting for it");
    return false;
  }
  if (slot.answered) {
    CountStray(group, command, "a second reply to one request");
    return false;
  }
  if (slot.address && (length < 4 || ReadLe32(data) != *slot.address)) {
    CountStray(group, command, "it names another address than the one asked for");
    return false;
  }
  return true;
}

// One exchange. `build` fills the request data behind the header bytes and
// returns its length (or a CMD_* failure); `copy_out` runs under the slot
// guard when the reply was accepted.
template <uint32_t kBufferSize, typename Build, typename CopyOut>
int32_t CommandExchange::Exchange(ReplySlot& slot, uint8_t group, uint8_t command, bool arguments_ok,
                                  uint32_t timeout_ms, Build build, CopyOut copy_out,
                                  std::optional<uint32_t> reply_address) {
  std::lock_guard<std::mutex> link_guard(link_.Lock());
  platform::SerialPort* port = link_.Port();
  if (!port) return CMD_PORT_CLOSED;
  if (!arguments_ok) return CMD_NULL_ARGUMENT;
  WireTrace& trace = link_.Trace();

  uint8_t payload[kBufferSize] = {TARGET_MCU, group, command};
  uint8_t frame[kBufferSize] = {};
  const int32_t data_length = build(payload + PAYLOAD_HEADER_LENGTH);
  if (data_length < 0) return data_length;
  const uint32_t frame_length =
      MCU_EncodeFrame(payload, PAYLOAD_HEADER_LENGTH + static_cast<uint32_t>(data_length), frame);
  if (trace.On()) {
    trace.FrameLine({.direction = TraceDirection::ToDevice,
                     .target = TARGET_MCU,
                     .group = group,
                     .command = command,
                     .data = payload + PAYLOAD_HEADER_LENGTH,
                     .data_length = static_cast<uint32_t>(data_length),
                     .wire = frame,
                     .wire_length = frame_length});
  }
  link_.WaitReceiverIdle(RECEIVER_IDLE_MAX_MS);
  {
    // The slot opens for this request's reply only now, all under the guard
    // against which a dispatcher stores and signals: whatever came before
    // belongs to an earlier request and was dropped as a stray.
    std::lock_guard<std::mutex> guard(slot.guard);
    slot.status = 0;
    slot.event.Reset();
    slot.awaited = true;
    slot.answered = false;
    slot.address = reply_address;
  }
  if (!port->Write(frame, frame_length)) {
    std::lock_guard<std::mutex> guard(slot.guard);
    slot.awaited = false;
    if (trace.On()) trace.Event("writing " + TraceCommandName(group, command) + " failed");
    return CMD_WRITE_FAILED;
  }

  const int32_t waited = link_.WaitReply(slot.event, timeout_ms);
  if (waited == WAIT_TIMED_OUT) {
    time_outs_.fetch_add(1);
    if (trace.On()) {
      trace.Event("time-out: no reply to " + TraceCommandName(group, command) + " within " +
                  std::to_string(timeout_ms) + " ms");
    }
    // A reply still on its way must land before anything is sent again, or it
    // would answer the next request of its command. Nothing else was sent
    // meanwhile, so the first reply that lands is still this request's: it is
    // taken, and the time-out stays counted for whoever judges the run.
    link_.WaitLineQuiet(LINE_QUIET_MS, LINE_QUIET_MAX_MS);
  }
  std::lock_guard<std::mutex> guard(slot.guard);
  slot.awaited = false;
  if (!slot.answered) return CMD_NO_REPLY;
  if (waited != WAIT_SIGNALLED && trace.On()) {
    trace.Event("late reply " + TraceCommandName(group, command) + " taken: it came before the line went quiet");
  }
  if (slot.status == CMD_OK) copy_out();
  return slot.status;
}

int32_t CommandExchange::BootExchange(uint8_t command, uint32_t timeout_ms) {
  return Exchange<kShortRequestBuffer>(*BootSlot(*slots_, command), GROUP_BOOT, command, true, timeout_ms, kNoData,
                                       kNothingToCopy);
}

// A boot command that carries a key; a malformed key setting is never sent.
template <typename Key>
int32_t CommandExchange::KeyExchange(uint8_t command, bool (KeySource::*load)(Key&), KeySource& keys) {
  return Exchange<kShortRequestBuffer>(
      *BootSlot(*slots_, command), GROUP_BOOT, command, true, REPLY_TIMEOUT_MS,
      [load, &keys](uint8_t* request) {
        Key key;
        if (!(keys.*load)(key)) return CMD_BAD_SETTING;
        std::memcpy(request, key.data(), key.size());
        return static_cast<int32_t>(key.size());
      },
      kNothingToCopy);
}

int32_t CommandExchange::GetMode(int32_t* mode) {
  InfoSlots& info = slots_->info;
  return Exchange<kShortRequestBuffer>(info.get_mode, GROUP_INFO, INFO_GET_MODE, mode != nullptr, REPLY_TIMEOUT_MS,
                                       kNoData, [&] { *mode = info.mode; });
}

int32_t CommandExchange::GetDeviceInfo(char* text_a, char* text_b, char* text_c, char* text_d, char* text_e,
                                       uint8_t* byte_e, uint32_t* value_1, uint32_t* value_2, uint32_t* value_3,
                                       uint32_t* value_4) {
  InfoSlots& info = slots_->info;
  const bool arguments_ok = text_a && text_b && text_c && text_d && text_e && byte_e && value_1 &&
                            value_2 && value_3 && value_4;
  return Exchange<kShortRequestBuffer>(info.get_device_info, GROUP_INFO, INFO_GET_DEVICE_INFO, arguments_ok,
                                       REPLY_TIMEOUT_MS, kNoData, [&] {
                                         const DeviceInfo& d = info.device_info;
                                         CopyText(text_a, d.text_a, 8);
                                         CopyText(text_b, d.text_b, 8);
                                         CopyText(text_c, d.text_c, 16);
                                         CopyText(text_d, d.text_d, 16);
                                         CopyText(text_e, d.text_e, 16);  // 15 bytes and the zero after them
                                         *byte_e = d.byte_e;
                                         *value_1 = d.value_1;
                                         *value_2 = d.value_2;
                                         *value_3 = d.value_3;
                                         *value_4 = d.value_4;
                                       });
}

int32_t CommandExchange::GetId(char* text) {
  InfoSlots& info = slots_->info;
  return Exchange<kShortRequestBuffer>(info.get_id, GROUP_INFO, INFO_GET_ID, text != nullptr, REPLY_TIMEOUT_MS,
                                       kNoData, [&] { CopyText(text, info.id_text, 16); });
}

int32_t CommandExchange::ReadFlashReply(uint32_t address, uint8_t* data, FlashReadReply* reply) {
  InfoSlots& info = slots_->info;
  return Exchange<kShortRequestBuffer>(
      info.read_flash, GROUP_INFO, INFO_READ_FLASH, data != nullptr, REPLY_TIMEOUT_MS,
      [&](uint8_t* request) {
        WriteLe32(request, address);
        WriteLe32(request + 4, READ_FLASH_LENGTH);
        return static_cast<int32_t>(kAddressAndCount);
      },
      [&] {
        std::memcpy(data, info.flash_data, std::min(info.flash_count, FLASH_DATA_MAX));
        if (reply) *reply = {.address = info.flash_address, .count = info.flash_count};
      },
      reply ? std::optional(address) : std::nullopt);
}

int32_t CommandExchange::ReadFlash(uint32_t address, uint8_t* data) { return ReadFlashReply(address, data, nullptr); }

int32_t CommandExchange::ReadFlash(uint32_t address, uint8_t* data, FlashReadReply& reply) {
  return ReadFlashReply(address, data, &reply);
}

LineCounters CommandExchange::Counters() const {
  return {.stray_replies = stray_replies_.load(), .time_outs = time_outs_.load()};
}

int32_t CommandExchange::SettleLine() {
  std::lock_guard<std::mutex> link_guard(link_.Lock());
  if (!link_.Port()) return CMD_PORT_CLOSED;
  link_.WaitLineQuiet(LINE_QUIET_MS, LINE_QUIET_MAX_MS);
  return CMD_OK;
}

int32_t CommandExchange::GetStatus(uint8_t* status_byte) {
  InfoSlots& info = slots_->info;
  return Exchange<kShortRequestBuffer>(info.get_status, GROUP_INFO, INFO_GET_STATUS, status_byte != nullptr,
                                       REPLY_TIMEOUT_MS, kNoData, [&] { *status_byte = info.status_byte; });
}

int32_t CommandExchange::BootEnter() { return BootExchange(BOOT_ENTER, REPLY_TIMEOUT_MS); }
int32_t CommandExchange::BootErase() { return BootExchange(BOOT_ERASE, ERASE_REPLY_TIMEOUT_MS); }
int32_t CommandExchange::BootReboot() { return BootExchange(BOOT_REBOOT, REPLY_TIMEOUT_MS); }

int32_t CommandExchange::BootUnlock(KeySource& keys) {
  return KeyExchange<UnlockWord>(BOOT_UNLOCK, &KeySource::Unlock, keys);
}
int32_t CommandExchange::BootFinish(KeySource& keys) {
  return KeyExchange<FinishSeal>(BOOT_FINISH, &KeySource::Seal, keys);
}

int32_t CommandExchange::BootWrite(uint32_t address, const uint8_t* data, uint32_t length) {
  return Exchange<kWriteRequestBuffer>(
      *BootSlot(*slots_, BOOT_WRITE), GROUP_BOOT, BOOT_WRITE, data != nullptr, REPLY_TIMEOUT_MS,
      [&](uint8_t* request) {
        if (length > BOOT_WRITE_DATA_MAX) return CMD_TOO_LONG;
        WriteLe32(request, address);
        WriteLe32(request + 4, length);
        std::memcpy(request + kAddressAndCount, data, length);
        return static_cast<int32_t>(kAddressAndCount + length);
      },
      kNothingToCopy);
}

void CommandExchange::DispatchReply(uint8_t group, uint8_t command, const uint8_t* data, uint32_t length) {
  if (group == GROUP_INFO) {
    DispatchInfoReply(command, data, length);
  } else if (group == GROUP_BOOT) {
    DispatchBootReply(command, data, length);
  } else {
    CountStray(group, command, "no exchange sends that command");
  }
}

void CommandExchange::DispatchInfoReply(uint32_t command, const uint8_t* data, uint32_t length) {
  ReplySlot* slot = InfoSlot(*slots_, command);
  if (!slot) return CountStray(GROUP_INFO, command, "no exchange sends that command");
  InfoSlots& info = slots_->info;
  {
    std::lock_guard<std::mutex> guard(slot->guard);
    if (!TakesReply(*slot, GROUP_INFO, command, data, length)) return;
    switch (command) {
      case INFO_GET_MODE:
        StoreSingleByte(*slot, info.mode, data, length);
        break;
      case INFO_GET_DEVICE_INFO:
        if (length >= 1) ParseDeviceInfo(info, data, length);
        break;
      case INFO_GET_ID:
        if (length >= 1) {
          std::memset(info.id_text, 0, sizeof info.id_text);
          std::memcpy(info.id_text, data, std::min<uint32_t>(length, sizeof info.id_text));
          slot->status = CMD_OK;
        }
        break;
      case INFO_READ_FLASH:
        if (length >= 4) ParseFlashData(info, data, length);
        break;
      case INFO_GET_STATUS:
        StoreSingleByte(*slot, info.status_byte, data, length);
        break;
    }
    slot->answered = true;
    slot->event.Set();  // under the guard: see Exchange
  }
}

void CommandExchange::DispatchBootReply(uint32_t command, const uint8_t* data, uint32_t length) {
  ReplySlot* slot = BootSlot(*slots_, command);
  if (!slot) return CountStray(GROUP_BOOT, command, "no exchange sends that command");
  std::lock_guard<std::mutex> guard(slot->guard);
  if (!TakesReply(*slot, GROUP_BOOT, command, data, length)) return;
  if (length == 1) slot->status = data[0];
  slot->answered = true;
  slot->event.Set();  // under the guard: see Exchange
}

CommandExchange& DefaultExchange() {
  // Never destroyed: the default link's receiver may still deliver a reply
  // here while the process's statics end.
  static CommandExchange* const exchange = new CommandExchange(DefaultLink());
  return *exchange;
}

}  // namespace kelvor
