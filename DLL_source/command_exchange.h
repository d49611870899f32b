// Command exchange: one request, one reply, through the command's reply slot.
// Builds on the serial link (serial_link.h), which delivers the replies here.
// Each session has its own exchange; nothing is shared between two.
//
// Results of the MCU_Cmd_* operations:
//     1  a reply was accepted (for a boot command: the device answered 1)
//     0  a reply came but was not accepted (wrong length), or a boot command's byte 0
//  2..255  boot commands: the device's status byte, passed through
//    -1  the port was not open
//    -2  writing the request failed
//    -4  no reply within the time-out (20 s for the erase, 2 s otherwise)
//   -13  a required pointer was null (nothing sent)
//   -14  BOOT_WRITE longer than BOOT_WRITE_DATA_MAX (nothing built or sent)
//   -15  the key setting (unlock word, finish seal) is malformed (nothing sent)
// Out values are written only on 1.
//
// Before a request is sent, what has arrived since the last exchange ended is
// handed on by the receiver first, so that it meets no waiting slot.
// A reply is taken only by the exchange that waits for it, and only the first
// reply to one request: a reply that comes while no exchange of its command
// waits (late, or sent twice) or after the exchange already has its answer is
// a stray. Strays are counted and dropped, never stored, so that one cannot
// answer a later request. After a time-out the exchange waits for the line to
// go quiet before it returns, so that a reply still on its way lands before
// anything is sent again: the first one to land is still taken (nothing else
// was asked meanwhile), the time-out stays counted.
//
// A slot's values are guarded: a reply that arrives while an exchange copies
// them out waits for the copy to finish (a bounded copy of at most 2 KiB).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "serial_link.h"
#include "settings.h"

namespace kelvor {

inline constexpr int32_t CMD_OK = 1;
inline constexpr int32_t CMD_NOT_ACCEPTED = 0;
inline constexpr int32_t CMD_PORT_CLOSED = -1;
inline constexpr int32_t CMD_WRITE_FAILED = -2;
inline constexpr int32_t CMD_NO_REPLY = -4;
inline constexpr int32_t CMD_NULL_ARGUMENT = -13;
inline constexpr int32_t CMD_TOO_LONG = -14;
inline constexpr int32_t CMD_BAD_SETTING = -15;

inline constexpr uint32_t REPLY_TIMEOUT_MS = 2000;
inline constexpr uint32_t ERASE_REPLY_TIMEOUT_MS = 20000;
// The line counts as quiet after this long without a byte. Longer than the
// longest reply takes on the wire at 115200 baud (a read-back, every byte
// escaped: about 90 ms) and than a USB adapter's latency timer holds bytes
// back (16 ms at most), so a reply under way always shows within it.
inline constexpr uint32_t LINE_QUIET_MS = 200;
// A line that never goes quiet (a device streaming noise) is waited for no
// longer than this; the exchange then returns all the same.
inline constexpr uint32_t LINE_QUIET_MAX_MS = 2000;
// Before a request goes out, the receiver gets this long to hand on what
// arrived before it (a read-back reply takes about 90 ms on the wire).
inline constexpr uint32_t RECEIVER_IDLE_MAX_MS = 100;
inline constexpr uint32_t READ_FLASH_LENGTH = 512;
inline constexpr uint32_t FLASH_DATA_MAX = 2048;
// The most data a BOOT_WRITE frame holds even when every byte needs escaping.
inline constexpr uint32_t BOOT_WRITE_DATA_MAX = 2035;

// What a read reply said besides its data: the address it carries and how many
// data bytes came (before the cut to FLASH_DATA_MAX).
struct FlashReadReply {
  uint32_t address = 0;
  uint32_t count = 0;
};

// What the exchanges have met on the line since the exchange was created;
// each count only grows, so a caller compares two readings.
struct LineCounters {
  uint32_t stray_replies = 0;  // replies no exchange was waiting for, or second replies to one request
  uint32_t time_outs = 0;      // exchanges that got no reply in time
};

// One session's exchanges over its link, with the eleven reply slots (one per
// command, created signalled). Connect registers the exchange as the link's
// reply sink, so the exchange must outlive the link's connection.
class CommandExchange {
 public:
  explicit CommandExchange(SerialLink& link);
  ~CommandExchange();
  CommandExchange(const CommandExchange&) = delete;
  CommandExchange& operator=(const CommandExchange&) = delete;

  // Takes the link's replies from now on and connects it: MCU_CONNECT_*.
  [[nodiscard]] int32_t Connect(const LinkSettings& settings);
  SerialLink& Link() { return link_; }

  [[nodiscard]] int32_t GetMode(int32_t* mode);
  // Text buffers need 9, 9, 17, 17 and 17 bytes.
  [[nodiscard]] int32_t GetDeviceInfo(char* text_a, char* text_b, char* text_c, char* text_d, char* text_e,
                                      uint8_t* byte_e, uint32_t* value_1, uint32_t* value_2, uint32_t* value_3,
                                      uint32_t* value_4);
  // `text` needs 17 bytes: the first 16 of the id text and a NUL.
  [[nodiscard]] int32_t GetId(char* text);
  // Asks for READ_FLASH_LENGTH bytes; `data` needs FLASH_DATA_MAX bytes, of
  // which the delivered count (0..2048) is written from the start.
  [[nodiscard]] int32_t ReadFlash(uint32_t address, uint8_t* data);
  // The same for a read-back: only a reply that names `address` is taken (any
  // other is a stray, and the wait goes on), and `reply` tells what it carried
  // (written only on 1).
  [[nodiscard]] int32_t ReadFlash(uint32_t address, uint8_t* data, FlashReadReply& reply);
  [[nodiscard]] int32_t GetStatus(uint8_t* status_byte);
  [[nodiscard]] int32_t BootEnter();
  [[nodiscard]] int32_t BootUnlock(KeySource& keys);
  [[nodiscard]] int32_t BootErase();
  [[nodiscard]] int32_t BootWrite(uint32_t address, const uint8_t* data, uint32_t length);
  [[nodiscard]] int32_t BootFinish(KeySource& keys);
  [[nodiscard]] int32_t BootReboot();

  [[nodiscard]] LineCounters Counters() const;
  // Waits, under the link lock, until the line has been quiet for
  // LINE_QUIET_MS (at most LINE_QUIET_MAX_MS): a reply sent twice or late has
  // then landed and been counted. CMD_OK, or CMD_PORT_CLOSED without a port.
  [[nodiscard]] int32_t SettleLine();

  // The link's reply sink: routes a reply by group to the two dispatchers
  // below; other groups are strays. On the receiver thread; never blocks.
  void DispatchReply(uint8_t group, uint8_t command, const uint8_t* data, uint32_t length);
  void DispatchInfoReply(uint32_t command, const uint8_t* data, uint32_t length);
  void DispatchBootReply(uint32_t command, const uint8_t* data, uint32_t length);

  struct ReplySlot;
  struct Slots;

 private:
  void CountStray(uint8_t group, uint32_t command, const char* why);
  bool TakesReply(const ReplySlot& slot, uint8_t group, uint32_t command, const uint8_t* data,
                  uint32_t length);
  template <uint32_t kBufferSize, typename Build, typename CopyOut>
  int32_t Exchange(ReplySlot& slot, uint8_t group, uint8_t command, bool arguments_ok, uint32_t timeout_ms,
                   Build build, CopyOut copy_out, std::optional<uint32_t> reply_address = std::nullopt);
  int32_t BootExchange(uint8_t command, uint32_t timeout_ms);
  template <typename Key>
  int32_t KeyExchange(uint8_t command, bool (KeySource::*load)(Key&), KeySource& keys);
  int32_t ReadFlashReply(uint32_t address, uint8_t* data, FlashReadReply* reply);

  SerialLink& link_;
  std::unique_ptr<Slots> slots_;
  std::atomic<uint32_t> stray_replies_{0};
  std::atomic<uint32_t> time_outs_{0};
};

// The process's default exchange over the default link, behind the fourteen
// exports; never destroyed.
CommandExchange& DefaultExchange();

}  // namespace kelvor
