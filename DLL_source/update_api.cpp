#include "update_api.h"

#include <algorithm>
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
  const uint32_t available = std::min(image.size - offset, count);
  std::memcpy(to, image.bytes + offset, available);
  return available;
}

// One whole block to `flash_address`: the n image bytes from `image_offset`,
// the rest of the block zero.
int32_t WriteBlock(uint32_t flash_address, uint32_t image_offset, uint32_t n) {
  uint8_t block[BLOCK_SIZE] = {};
  CopyFromImage(block, image_offset, n);
  return MCU_Cmd_BootWrite(flash_address, block, BLOCK_SIZE) == CMD_OK ? MCU_WRITE_OK : MCU_WRITE_FAILED;
}

// A read-back counts only when its reply names the address asked for and
// carries exactly the block: a reply that went astray (an earlier request's,
// or cut short) is a failed read, to be asked again, never data to compare.
bool ReadBlock(uint32_t flash_address, uint8_t (&received)[FLASH_DATA_MAX]) {
  FlashReadReply reply;
  return MCU_Cmd_ReadFlash(flash_address, received, reply) == CMD_OK && reply.address == flash_address &&
         reply.count == READ_FLASH_LENGTH;
}

// What a step of a block loop answers: the two loops share the numbers but
// name them apart.
struct LoopResults {
  int32_t ok;
  int32_t no_image;
  int32_t nothing_left;
};

// One step of the write or the check loop. `block(n)` handles the cursor's
// next block, of which n bytes belong to the image, and returns results.ok or
// its failure. The cursor moves on only after results.ok, so that the next
// call takes a failed block again.
template <typename Cursor, typename Block>
int32_t NextBlock(Cursor& cursor, const LoopResults& results, Block block) {
  if (!HeldImage().bytes) return results.no_image;
  if (cursor.remaining == 0) return results.nothing_left;
  const uint32_t n = std::min(cursor.remaining, BLOCK_SIZE);
  if (const int32_t result = block(n); result != results.ok) return result;
  cursor.image_offset += BLOCK_SIZE;
  cursor.remaining -= n;
  cursor.done += n;
  return results.ok;
}

// Both loops cover the application part; there is none in an image of 64 KiB or less.
int32_t StartResult(uint32_t application_length) {
  return application_length == 0 ? MCU_START_NO_APPLICATION : MCU_START_OK;
}

template <typename Cursor>
int32_t ReportProgress(const Cursor& cursor, int32_t* percent) {
  const bool finished = cursor.remaining == 0;
  if (percent) *percent = finished ? 100 : ProgressPercent(cursor.done, cursor.total);
  return finished ? MCU_PROGRESS_FINISHED : MCU_PROGRESS_RUNNING;
}

// Set from a signal handler: lock-free, and only ever set.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void RequestStop() { g_stop_requested.store(true); }

const WriteCursor& CurrentWriteCursor() { return g_write; }
const CheckCursor& CurrentCheckCursor() { return g_check; }

uint32_t ApplicationLength(uint32_t size) { return size > APP_IMAGE_OFFSET ? size - APP_IMAGE_OFFSET : 0; }

int32_t ProgressPercent(uint32_t done, uint32_t total) {
  return static_cast<int32_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

int32_t MCU_EnterUpdateModeAndErase() {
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

int32_t MCU_StartWrite() {
  const uint32_t length = ApplicationLength(HeldImage().size);
  g_write = {APP_FLASH_ADDRESS, APP_IMAGE_OFFSET, length, 0, length};
  return StartResult(length);
}

int32_t MCU_WriteNextBlock() {
  const LoopResults results{
      .ok = MCU_WRITE_OK, .no_image = MCU_WRITE_NO_IMAGE, .nothing_left = MCU_WRITE_NOTHING_LEFT};
  return NextBlock(g_write, results, [](uint32_t n) -> int32_t {
    const int32_t result = WriteBlock(g_write.flash_address, g_write.image_offset, n);
    if (result == MCU_WRITE_OK) g_write.flash_address += BLOCK_SIZE;
    return result;
  });
}

int32_t MCU_WriteProgress(int32_t* percent) { return ReportProgress(g_write, percent); }

int32_t MCU_StartCheck() {
  const uint32_t length = ApplicationLength(HeldImage().size);
  g_check = {APP_IMAGE_OFFSET, length, 0, length};
  return StartResult(length);
}

int32_t MCU_CheckNextBlock() {
  const LoopResults results{
      .ok = MCU_CHECK_OK, .no_image = MCU_CHECK_NO_IMAGE, .nothing_left = MCU_CHECK_NOTHING_LEFT};
  return NextBlock(g_check, results, [](uint32_t n) -> int32_t {
    uint8_t received[FLASH_DATA_MAX] = {};
    if (!ReadBlock(FLASH_BASE + g_check.image_offset, received)) return MCU_CHECK_READ_FAILED;
    if (!HeldImage().bytes) return MCU_CHECK_IMAGE_RELEASED;
    uint8_t expected[BLOCK_SIZE] = {};
    const uint32_t comparable = CopyFromImage(expected, g_check.image_offset, n);
    return std::memcmp(expected, received, comparable) == 0 ? MCU_CHECK_OK : MCU_CHECK_MISMATCH;
  });
}

int32_t MCU_RewriteCheckedBlock() {
  if (!HeldImage().bytes) return MCU_WRITE_NO_IMAGE;
  if (g_check.remaining == 0) return MCU_WRITE_NOTHING_LEFT;
  return WriteBlock(FLASH_BASE + g_check.image_offset, g_check.image_offset,
                    std::min(g_check.remaining, BLOCK_SIZE));
}

int32_t MCU_CheckInfoBlock() {
  const FirmwareImage& image = HeldImage();
  if (!image.bytes || image.size < INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH) return MCU_CHECK_NO_IMAGE;
  constexpr uint32_t kBlockOffset = INFO_BLOCK_OFFSET / BLOCK_SIZE * BLOCK_SIZE;
  uint8_t received[FLASH_DATA_MAX] = {};
  if (!ReadBlock(FLASH_BASE + kBlockOffset, received)) return MCU_CHECK_READ_FAILED;
  if (!HeldImage().bytes) return MCU_CHECK_IMAGE_RELEASED;
  return std::memcmp(received + (INFO_BLOCK_OFFSET - kBlockOffset), HeldImage().bytes + INFO_BLOCK_OFFSET,
                     INFO_BLOCK_LENGTH) == 0
             ? MCU_CHECK_OK
             : MCU_CHECK_MISMATCH;
}

int32_t MCU_CheckProgress(int32_t* percent) { return ReportProgress(g_check, percent); }

int32_t MCU_FinishUpdate() {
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

int32_t MCU_RebootDevice() {
  return MCU_Cmd_BootReboot() == CMD_OK ? MCU_REBOOT_OK : MCU_REBOOT_FAILED;
}

}  // namespace kelvor
