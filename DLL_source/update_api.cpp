#include "update_api.h"

#include <atomic>
#include <cstring>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Ext.h"
#include "command_exchange.h"
#include "firmware_image.h"
#include "platform.h"
#include "protocol.h"
#include "settings.h"

namespace kelvor {
namespace {

constexpr uint32_t kEnterPauseMs = MODE_SWITCH_PAUSE_MS;
constexpr uint32_t kAfterErasePauseMs = AFTER_ERASE_PAUSE_MS;

WriteCursor g_write{APP_FLASH_ADDRESS, APP_IMAGE_OFFSET, 0, 0, 0};
CheckCursor g_check{APP_IMAGE_OFFSET, 0, 0, 0};

// Copies up to `count` image bytes from `offset` into `to`, never past the held image.
uint32_t CopyFromImage(uint8_t* to, uint32_t offset, uint32_t count) {
  const FirmwareImage& image = HeldImage();
  if (offset >= image.size) return 0;
  const uint32_t available = image.size - offset < count ? image.size - offset : count;
  std::memcpy(to, image.bytes + offset, available);
  return available;
}

int32_t ReportProgress(uint32_t done, uint32_t total, uint32_t remaining, int32_t* percent) {
  const bool finished = remaining == 0;
  if (percent) *percent = finished ? 100 : ProgressPercent(done, total);
  return finished ? MCU_PROGRESS_FINISHED : MCU_PROGRESS_RUNNING;
}

}  // namespace

const WriteCursor& CurrentWriteCursor() { return g_write; }
const CheckCursor& CurrentCheckCursor() { return g_check; }

uint32_t ApplicationLength(uint32_t size) { return size > APP_IMAGE_OFFSET ? size - APP_IMAGE_OFFSET : 0; }

int32_t ProgressPercent(uint32_t done, uint32_t total) {
  return static_cast<int32_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

}  // namespace kelvor

using namespace kelvor;

namespace {

// Set from a signal handler: lock-free, and only ever set.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

extern "C" {

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_RequestStop(void) { g_stop_requested.store(true); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_EnterUpdateModeAndEraseFlash(void) {
  // Refuse a malformed unlock word before the device is touched.
  UnlockWord word;
  if (!LoadUnlockWord(word)) return MCU_ENTER_UNLOCK_FAILED;

  if (g_stop_requested.load()) return MCU_ENTER_STOPPED;
  int32_t mode = 0;
  if (MCU_Cmd_GetMode(&mode) != CMD_OK) return MCU_ENTER_MODE_QUERY_FAILED;
  if (mode == MODE_APPLICATION) {
    if (MCU_Cmd_BootEnter() != CMD_OK) return MCU_ENTER_SWITCH_FAILED;
    platform::ActiveClock().SleepMs(kEnterPauseMs);
    if (MCU_Cmd_GetMode(&mode) != CMD_OK) return MCU_ENTER_SWITCH_FAILED;
  }
  if (mode != MODE_UPDATE) return MCU_ENTER_NOT_UPDATE_MODE;
  // A stop asked for during the switch's pause: nothing is erased.
  if (g_stop_requested.load()) return MCU_ENTER_STOPPED;

  // Asked for the device's sake; their answers do not change the procedure.
  char text_a[16] = {}, text_b[16] = {}, text_c[32] = {}, text_d[32] = {}, text_e[32] = {};
  uint8_t byte_e = 0;
  uint32_t value_1 = 0, value_2 = 0, value_3 = 0, value_4 = 0;
  (void)MCU_Cmd_GetDeviceInfo(text_a, text_b, text_c, text_d, text_e, &byte_e, &value_1, &value_2,
                              &value_3, &value_4);
  char id_text[32] = {};
  (void)MCU_Cmd_GetId(id_text);

  if (MCU_Cmd_BootUnlock() != CMD_OK) return MCU_ENTER_UNLOCK_FAILED;
  if (MCU_Cmd_BootErase() != CMD_OK) return MCU_ENTER_ERASE_FAILED;
  platform::ActiveClock().SleepMs(kAfterErasePauseMs);
  return MCU_ENTER_OK;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Start(void) {
  const uint32_t length = ApplicationLength(HeldImage().size);
  g_write = {APP_FLASH_ADDRESS, APP_IMAGE_OFFSET, length, 0, length};
  return length == 0 ? MCU_START_NO_APPLICATION : MCU_START_OK;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoUpdate(void) {
  if (!HeldImage().bytes) return MCU_WRITE_NO_IMAGE;
  if (g_write.remaining == 0) return MCU_WRITE_NOTHING_LEFT;
  const uint32_t n = g_write.remaining < BLOCK_SIZE ? g_write.remaining : BLOCK_SIZE;
  uint8_t block[BLOCK_SIZE] = {};
  CopyFromImage(block, g_write.image_offset, n);
  if (MCU_Cmd_BootWrite(g_write.flash_address, block, BLOCK_SIZE) != CMD_OK) return MCU_WRITE_FAILED;
  g_write.flash_address += BLOCK_SIZE;
  g_write.image_offset += BLOCK_SIZE;
  g_write.remaining -= n;
  g_write.done += n;
  return MCU_WRITE_OK;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsUpdateFinish(int32_t* percent) {
  return ReportProgress(g_write.done, g_write.total, g_write.remaining, percent);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Check_Start(void) {
  const uint32_t length = ApplicationLength(HeldImage().size);
  g_check = {APP_IMAGE_OFFSET, length, 0, length};
  return length == 0 ? MCU_START_NO_APPLICATION : MCU_START_OK;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoCheck(void) {
  if (!HeldImage().bytes) return MCU_CHECK_NO_IMAGE;
  if (g_check.remaining == 0) return MCU_CHECK_NOTHING_LEFT;
  uint8_t received[FLASH_DATA_MAX] = {};
  if (MCU_Cmd_ReadFlash(FLASH_BASE + g_check.image_offset, received) != CMD_OK) return MCU_CHECK_READ_FAILED;
  if (!HeldImage().bytes) return MCU_CHECK_IMAGE_RELEASED;
  const uint32_t n = g_check.remaining < BLOCK_SIZE ? g_check.remaining : BLOCK_SIZE;
  uint8_t expected[BLOCK_SIZE] = {};
  const uint32_t comparable = CopyFromImage(expected, g_check.image_offset, n);
  if (std::memcmp(expected, received, comparable) != 0) return MCU_CHECK_MISMATCH;
  g_check.image_offset += BLOCK_SIZE;
  g_check.remaining -= n;
  g_check.done += n;
  return MCU_CHECK_OK;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsCheckFinish(int32_t* percent) {
  return ReportProgress(g_check.done, g_check.total, g_check.remaining, percent);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Finish(void) {
  const FirmwareImage& image = HeldImage();
  // An image too short for the whole info block is refused before anything is sent.
  if (!image.bytes || image.size < INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH) return MCU_FINISH_INFO_BLOCK_FAILED;
  FinishSeal seal;
  if (!LoadFinishSeal(seal)) return MCU_FINISH_COMMAND_FAILED;
  if (MCU_Cmd_BootWrite(FLASH_BASE + INFO_BLOCK_OFFSET, image.bytes + INFO_BLOCK_OFFSET,
                        INFO_BLOCK_LENGTH) != CMD_OK) {
    return MCU_FINISH_INFO_BLOCK_FAILED;
  }
  if (MCU_Cmd_BootFinish() != CMD_OK) return MCU_FINISH_COMMAND_FAILED;
  uint8_t status_byte = 0;
  return MCU_Cmd_GetStatus(&status_byte) == CMD_OK ? MCU_FINISH_OK : MCU_FINISH_STATUS_FAILED;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Reboot(void) {
  return MCU_Cmd_BootReboot() == CMD_OK ? MCU_REBOOT_OK : MCU_REBOOT_FAILED;
}

}  // extern "C"
