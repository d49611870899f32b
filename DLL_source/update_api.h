// Update procedure: entering update mode and erasing, the write loop, the
// read-back check, finishing and the reboot, over a session's command
// exchange and held image. Each operation answers the public header's results of the
// export that calls it (exports.cpp).
#pragma once

#include <cstdint>

#include <atomic>

#include "Kelvor_MCU_Update.h"  // the MCU_ENTER_*, MCU_START_*, ... results
#include "command_exchange.h"
#include "firmware_image.h"
#include "protocol.h"
#include "settings.h"

namespace kelvor {

struct WriteCursor {
  uint32_t flash_address;
  uint32_t image_offset;
  uint32_t total;
  uint32_t done;
  uint32_t remaining;
};

struct CheckCursor {
  uint32_t image_offset;
  uint32_t total;
  uint32_t done;
  uint32_t remaining;
};

// One session's update procedure over its exchange, its image and its keys.
class Updater {
 public:
  Updater(CommandExchange& exchange, FirmwareImage& image, KeySource& keys);

  [[nodiscard]] int32_t EnterUpdateModeAndErase();  // MCU_ENTER_*
  // Only the switch: asks the mode and, in application mode, sends BOOT_ENTER,
  // waits MODE_SWITCH_PAUSE_MS and asks again (MCU_ENTER_*; never unlocks or
  // erases). A stop request is honoured before and after the switch.
  [[nodiscard]] int32_t EnterUpdateMode();
  // One INFO_READ_FLASH of READ_FLASH_LENGTH bytes at `address`: CMD_OK with
  // `count` the bytes given (0 when the device answered with the address
  // alone, READ_FLASH_LENGTH otherwise), CMD_NOT_ACCEPTED for any other count,
  // or the exchange's failure. Only a reply naming `address` answers.
  [[nodiscard]] int32_t ReadFlash(uint32_t address, uint8_t (&data)[READ_FLASH_LENGTH], uint32_t& count);
  // From now on EnterUpdateModeAndErase stops before it unlocks and erases
  // (MCU_ENTER_STOPPED), until ClearStop. Safe in a signal handler.
  void RequestStop() { stop_requested_.store(true); }
  void ClearStop() { stop_requested_.store(false); }
  [[nodiscard]] bool StopRequested() const { return stop_requested_.load(); }
  [[nodiscard]] int32_t StartWrite();                // MCU_START_*
  [[nodiscard]] int32_t WriteNextBlock();            // MCU_WRITE_*
  int32_t WriteProgress(int32_t* percent) const;     // MCU_PROGRESS_*
  [[nodiscard]] int32_t StartCheck();                // MCU_START_*
  [[nodiscard]] int32_t CheckNextBlock();            // MCU_CHECK_*
  int32_t CheckProgress(int32_t* percent) const;     // MCU_PROGRESS_*
  // Writes again the block the check cursor stands on (MCU_WRITE_*), leaving
  // both cursors where they are: for a block that a read-back found different
  // after the line had been out of step during the writes.
  [[nodiscard]] int32_t RewriteCheckedBlock();
  // Reads back the block that holds the info block and compares the info
  // block's bytes with the image's (MCU_CHECK_*; MCU_CHECK_NO_IMAGE for an
  // image too short to hold it).
  [[nodiscard]] int32_t CheckInfoBlock();
  [[nodiscard]] int32_t FinishUpdate();              // MCU_FINISH_*
  [[nodiscard]] int32_t RebootDevice();              // MCU_REBOOT_*

  const WriteCursor& Write() const { return write_; }
  const CheckCursor& Check() const { return check_; }

 private:
  CommandExchange& exchange_;
  FirmwareImage& image_;
  KeySource& keys_;
  WriteCursor write_{APP_FLASH_ADDRESS, APP_IMAGE_OFFSET, 0, 0, 0};
  CheckCursor check_{APP_IMAGE_OFFSET, 0, 0, 0};
  // Set from a signal handler: lock-free.
  std::atomic<bool> stop_requested_{false};
};

// The process's default updater, behind the fourteen exports; never destroyed.
Updater& DefaultUpdater();

// The application part's length for an image of `size` bytes.
uint32_t ApplicationLength(uint32_t size);
// Truncated percentage of done/total, as the progress exports report it.
int32_t ProgressPercent(uint32_t done, uint32_t total);

}  // namespace kelvor
