// The device firmware's side of the commands: its mode and lock, the
// identification answers, and the boot commands acting on the flash. Decides
// each reply and when it may go out; how it travels is the line's business.
//
// Not locked: its owner (VirtualDevice) serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "flash_model.h"
#include "protocol.h"
#include "keys.h"
#include "traffic.h"

namespace kelvor::sim {

// How the device answers one of the two identification requests.
enum class Answer {
  Ok,      // with the expected family or board code
  Silent,  // not at all
  Wrong,   // with another family or board code
};

struct FirmwareSettings {
  uint8_t mode = MODE_APPLICATION;  // at start
  Answer id = Answer::Ok;
  Answer device_info = Answer::Ok;
  std::chrono::milliseconds enter_delay{0};  // from the BOOT_ENTER acknowledgement to update mode
  std::chrono::milliseconds erase_time{0};   // before the BOOT_ERASE reply
  std::chrono::milliseconds write_time{0};   // before each BOOT_WRITE reply
  bool readable_in_application = true;       // false: reads in application mode get the address alone
  std::string serial = "SN-SIM-00000001";    // text_d of the device information, at most 16 bytes
};

// What a scripted fault makes the firmware do wrong with one request
// (FaultKind::Unstored, FaultKind::WrongAddress); other commands ignore it.
struct Misstep {
  bool skip_programming = false;  // BOOT_WRITE: checked and acknowledged as usual, its bytes not stored
  bool read_next_block = false;   // INFO_READ_FLASH: reads and answers BLOCK_SIZE past the address asked
};

class CommandHandler {
 public:
  // Reads the unlock word and finish seal from the environment (settings.h);
  // throws std::invalid_argument for a malformed setting.
  CommandHandler(FlashModel& flash, FirmwareSettings settings);

  // The reply to a request, or none when the firmware stays silent.
  [[nodiscard]] std::optional<Reply> Handle(const Request& request, Misstep misstep = {});
  // Completes a switch into update mode whose time has come.
  void Advance(SimClock::time_point now);
  // A restart by watchdog or power: application mode, locked, status cleared.
  void Restart();
  // Power back after a loss: the boot loader keeps the device in update mode
  // while its application is incomplete (erased and not yet finished), else it
  // starts in its mode at start. Locked, status cleared; the flash stays.
  void PowerOn();

  void SetIdAnswer(Answer answer) { id_answer_ = answer; }
  void SetDeviceInfoAnswer(Answer answer) { device_info_answer_ = answer; }
  [[nodiscard]] uint8_t mode() const { return mode_; }
  [[nodiscard]] bool unlocked() const { return unlocked_; }
  [[nodiscard]] uint8_t status_byte() const { return status_byte_; }  // what INFO_GET_STATUS answers
  // False from an erase until a sealed finish.
  [[nodiscard]] bool application_complete() const { return application_complete_; }

 private:
  [[nodiscard]] std::optional<Reply> HandleInfo(const Request& request, Misstep misstep);
  [[nodiscard]] std::optional<Reply> HandleBoot(const Request& request, Misstep misstep);
  // Back in application mode and locked; the status byte stays.
  void Reboot();

  FlashModel& flash_;
  const FirmwareSettings settings_;
  UnlockWord unlock_word_{};
  FinishSeal finish_seal_{};

  uint8_t mode_;
  std::optional<SimClock::time_point> enter_at_;
  bool unlocked_ = false;
  uint8_t status_byte_ = 0;
  bool application_complete_ = true;
  Answer id_answer_;
  Answer device_info_answer_;
};

}  // namespace kelvor::sim
