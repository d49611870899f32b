/*
 * Acts as the simulated device firmware: Handle first completes any due switch into update mode,
 * then ignores requests for other targets and passes info and boot requests to HandleInfo and
 * HandleBoot. Unknown groups and commands get no reply. Info replies carry their own data, while
 * each known boot command gets a single status byte. The mode, lock, pending switch time, status
 * byte and completeness flag are shared by all requests and by the restart methods, which build on
 * one another: Reboot, then Restart, then PowerOn.
 */
#include "command_handler.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wire_format.h"

namespace kelvor::sim {
namespace {

// The ID text is zero-padded to this width; "KX310" plus "-SIM-0001" is 14 bytes, so two zeros
// follow.
constexpr uint32_t kIdTextLength = 16;
// A longer requested length is cut to this, so a request for 4096 bytes reads 2048.
constexpr uint32_t kFlashReadMax = 2048;  // the most the library takes from one read
// A read request: address, then length.
constexpr uint32_t kReadRequestLength = 8;
// A write request: address, then byte count, then the bytes.
constexpr uint32_t kWriteHeaderLength = 8;

constexpr std::string_view kWrongFamily = "KX310";
constexpr std::string_view kWrongBoard = "KXB-310";
// The compiler checks that a Wrong answer can never carry the expected codes.
static_assert(kWrongFamily != std::string_view(FAMILY_CODE, FAMILY_CODE_LENGTH));
static_assert(kWrongBoard != std::string_view(BOARD_CODE, BOARD_CODE_LENGTH));

// A text field of fixed width, zero-padded.
void AppendText(std::vector<uint8_t>& out, std::string_view text, size_t width) {
  // Text longer than width is cut; shorter text is padded with zeros.
  for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

}  // namespace

CommandHandler::CommandHandler(FlashModel& flash, FirmwareSettings settings)
    : flash_(flash),
      settings_(settings),
      mode_(settings.mode),
      id_answer_(settings.id),
      device_info_answer_(settings.device_info) {
  // The device holds the keys the host is told to send.
  if (settings_.serial.size() > 16) throw std::invalid_argument("the serial number is longer than 16 bytes");
  // The keys are read once, here, so a later change to the environment does not reach this
  // handler.
  if (!ParseUnlockWord(std::getenv(UNLOCK_WORD_SETTING), unlock_word_)) throw std::invalid_argument(std::string(UNLOCK_WORD_SETTING) + " is malformed");
  if (!ParseFinishSeal(std::getenv(FINISH_SEAL_SETTING), finish_seal_)) throw std::invalid_argument(std::string(FINISH_SEAL_SETTING) + " is malformed");
}

void CommandHandler::Advance(SimClock::time_point now) {
  // A request at or after the scheduled time sees update mode, because Handle calls this first.
  if (enter_at_ && now >= *enter_at_) {
    mode_ = MODE_UPDATE;
    enter_at_.reset();
  }
}

// The status byte and the completeness flag stay as they were.
void CommandHandler::Reboot() {
  mode_ = MODE_APPLICATION;
  enter_at_.reset();
  unlocked_ = false;
}

void CommandHandler::Restart() {
  Reboot();
  status_byte_ = 0;
}

void CommandHandler::PowerOn() {
  Restart();
  // Restart has just set application mode; an incomplete application overrides it.
  mode_ = application_complete_ ? settings_.mode : MODE_UPDATE;
}

std::optional<Reply> CommandHandler::Handle(const Request& request, Misstep misstep) {
  Advance(request.at);
  if (request.target != TARGET_MCU) return std::nullopt;
  if (request.group == GROUP_INFO) return HandleInfo(request, misstep);
  if (request.group == GROUP_BOOT) return HandleBoot(request, misstep);
  return std::nullopt;
}

std::optional<Reply> CommandHandler::HandleInfo(const Request& request, Misstep misstep) {
  // The reply repeats the request's group and command.
  Reply reply{.group = request.group, .command = request.command, .data = {}, .delay = {}};
  auto& data = reply.data;
  switch (request.command) {
    case INFO_GET_MODE:
      // While a delayed switch is pending, this still reports the old mode.
      data.push_back(mode_);
      return reply;

    case INFO_GET_ID: {
      if (id_answer_ == Answer::Silent) return std::nullopt;
      const std::string_view family =
          id_answer_ == Answer::Ok ? std::string_view(FAMILY_CODE, FAMILY_CODE_LENGTH) : kWrongFamily;
      AppendText(data, std::string(family) + "-SIM-0001", kIdTextLength);
      return reply;
    }

    case INFO_GET_DEVICE_INFO: {
      if (device_info_answer_ == Answer::Silent) return std::nullopt;
      const std::string_view board =
          device_info_answer_ == Answer::Ok ? std::string_view(BOARD_CODE, BOARD_CODE_LENGTH) : kWrongBoard;
      // Plain ASCII ahead of text_c, so that no escape shifts the board code's
      // position in the raw reply that the library's probe compares.
      AppendText(data, "BOOT1.00", 8);                          // text_a
      AppendText(data, "APP 1.00", 8);                          // text_b
      // For example, "KXB-310 REV-A" is 13 bytes, padded to 16; the whole reply is 80 bytes.
      AppendText(data, std::string(board) + " REV-A", 16);      // text_c
      AppendText(data, settings_.serial, 16);                    // text_d
      AppendText(data, "KELVOR VIRTUAL", 15);                   // text_e
      data.push_back(0x01);                                     // byte_e
      AppendLe32(data, flash_.size());                          // value_1
      AppendLe32(data, FLASH_BASE);                             // value_2
      AppendLe32(data, APP_FLASH_ADDRESS);                      // value_3
      AppendLe32(data, BLOCK_SIZE);                             // value_4
      return reply;
    }

    case INFO_READ_FLASH: {
      // The address comes back first, then the flash bytes; a request that does
      // not fit the flash gets the address alone.
      const auto& in = request.data;
      // A request shorter than 8 bytes gets its own first bytes back, padded to 4; for example, 3
      // bytes come back with one zero added.
      if (in.size() < kReadRequestLength) {
        AppendText(data, std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), 4);
        return reply;
      }
      const uint32_t address = ReadLe32(in.data()) + (misstep.read_next_block ? BLOCK_SIZE : 0);
      const uint32_t length = std::min(ReadLe32(in.data() + 4), kFlashReadMax);
      AppendLe32(data, address);
      // A withheld read, or a range outside the flash, is answered with the address alone, which
      // is the shifted one under read_next_block.
      const bool withheld = mode_ == MODE_APPLICATION && !settings_.readable_in_application;
      if (!withheld && flash_.Contains(address, length)) {
        const auto bytes = flash_.Read(address, length);
        data.insert(data.end(), bytes.begin(), bytes.end());
      }
      return reply;
    }

    case INFO_GET_STATUS:
      data.push_back(status_byte_);
      return reply;

    default:
      return std::nullopt;
  }
}

std::optional<Reply> CommandHandler::HandleBoot(const Request& request, Misstep misstep) {
  Reply reply{.group = request.group, .command = request.command, .data = {}, .delay = {}};
  // Taken before the switch runs, so a BOOT_ENTER that completes at once does not affect the
  // checks below.
  const bool updating = mode_ == MODE_UPDATE;
  const auto& in = request.data;
  const auto length = static_cast<uint32_t>(in.size());
  uint8_t status = 0;
  switch (request.command) {
    case BOOT_ENTER:
      // A repeated BOOT_ENTER while a switch is pending does not reschedule it; every BOOT_ENTER
      // is acknowledged with 1.
      if (!updating && !enter_at_) {
        if (settings_.enter_delay.count() <= 0) {
          mode_ = MODE_UPDATE;
        } else {
          enter_at_ = request.at + settings_.enter_delay;
        }
      }
      status = 1;
      break;

    case BOOT_UNLOCK:
      if (updating) {
        // Each attempt in update mode overwrites the lock, so a wrong word locks the device again;
        // outside update mode the lock is left unchanged and the status is 0. The length check
        // keeps std::equal within the request's bytes.
        unlocked_ = length == UNLOCK_WORD_LENGTH && std::equal(unlock_word_.begin(), unlock_word_.end(), in.begin());
        status = unlocked_ ? 1 : 0;
      }
      break;

    case BOOT_ERASE:
      if (updating && unlocked_) {
        flash_.EraseApplication();
        application_complete_ = false;
        status_byte_ = 0;
        reply.delay = settings_.erase_time;
        status = 1;
      }
      break;

    case BOOT_WRITE: {
      if (!updating || !unlocked_ || length < kWriteHeaderLength) break;
      const uint32_t address = ReadLe32(in.data());
      const uint32_t count = ReadLe32(in.data() + 4);
      // The boot area is protected, all but its info block.
      if (count != length - kWriteHeaderLength || !flash_.Writable(address, count)) break;
      // With skip_programming the write is acknowledged without storing anything; if Program
      // fails, the status stays 0.
      if (!misstep.skip_programming && !flash_.Program(address, in.data() + kWriteHeaderLength, count)) break;
      reply.delay = settings_.write_time;
      status = 1;
      break;
    }

    case BOOT_FINISH:
      if (updating && unlocked_) {
        const bool sealed =
            length == FINISH_SEAL_LENGTH && std::equal(finish_seal_.begin(), finish_seal_.end(), in.begin());
        // INFO_GET_STATUS keeps answering this until a restart or erase; a failed seal does not
        // clear application_complete_.
        status_byte_ = sealed ? 1 : 0;
        status = status_byte_;
        if (sealed) application_complete_ = true;
      }
      break;

    case BOOT_REBOOT:
      // Acknowledged first; the restart leaves update mode and locks the device.
      Reboot();
      status = 1;
      break;

    // Unknown boot commands get no reply, not even a status byte.
    default:
      return std::nullopt;
  }
  reply.data.push_back(status);
  return reply;
}

}  // namespace kelvor::sim
