// Wire constants shared by the library and the virtual device: one definition each.
#pragma once

#include <array>
#include <cstdint>

namespace kelvor {

inline constexpr uint8_t FRAME_ESCAPE = 0xF0;
inline constexpr uint8_t FRAME_START = 0xF1;
inline constexpr uint8_t FRAME_END = 0xF2;
inline constexpr uint8_t FRAME_RESERVED_LAST = 0xF3;  // escaped, no role of its own
inline constexpr uint32_t FRAME_BODY_MAX = 4096;
inline constexpr uint32_t FRAME_DATA_MAX = FRAME_BODY_MAX - 4;

// Every payload begins with these three bytes: target, group, command.
inline constexpr uint32_t PAYLOAD_HEADER_LENGTH = 3;
inline constexpr uint8_t TARGET_MCU = 0x03;
inline constexpr uint8_t GROUP_INFO = 0x02;
inline constexpr uint8_t GROUP_BOOT = 0x03;

inline constexpr uint8_t INFO_GET_MODE = 0x01;
inline constexpr uint8_t INFO_GET_DEVICE_INFO = 0x02;
inline constexpr uint8_t INFO_GET_ID = 0x03;
inline constexpr uint8_t INFO_READ_FLASH = 0x04;
inline constexpr uint8_t INFO_GET_STATUS = 0x05;

inline constexpr uint8_t BOOT_ENTER = 0x01;
inline constexpr uint8_t BOOT_UNLOCK = 0x02;
inline constexpr uint8_t BOOT_ERASE = 0x03;
inline constexpr uint8_t BOOT_WRITE = 0x04;
inline constexpr uint8_t BOOT_FINISH = 0x05;
inline constexpr uint8_t BOOT_REBOOT = 0x06;

inline constexpr uint8_t MODE_APPLICATION = 0;
inline constexpr uint8_t MODE_UPDATE = 1;

// The library's fixed pauses: after switching a device from its application
// into update mode, and after the erase.
inline constexpr uint32_t MODE_SWITCH_PAUSE_MS = 5000;
inline constexpr uint32_t AFTER_ERASE_PAUSE_MS = 200;

// Identification: the device's id text and every acceptable image version text
// begin with FAMILY_CODE; DeviceInfo.text_c begins with BOARD_CODE.
inline constexpr char FAMILY_CODE[] = "KV520";
inline constexpr uint32_t FAMILY_CODE_LENGTH = 5;
inline constexpr char BOARD_CODE[] = "KVB-520";
inline constexpr uint32_t BOARD_CODE_LENGTH = 7;

// Defaults of the two keys; the environment may replace them (settings.h).
inline constexpr uint32_t UNLOCK_WORD_LENGTH = 6;
inline constexpr std::array<uint8_t, UNLOCK_WORD_LENGTH> UNLOCK_WORD = {'K', 'V', 'U', 'N', 'L', 'K'};
inline constexpr uint32_t FINISH_SEAL_LENGTH = 16;
// Holds all four reserved byte values on purpose, so that its request exercises escaping.
inline constexpr std::array<uint8_t, FINISH_SEAL_LENGTH> FINISH_SEAL = {
    0x4B, 0x56, 0xF1, 0x53, 0x45, 0x41, 0x4C, 0xF3, 0x00, 0x01, 0x02, 0x03, 0xA5, 0x5A, 0xF0, 0xF2};

// Image and flash layout.
inline constexpr uint32_t FLASH_BASE = 0x08000000;
inline constexpr uint32_t APP_IMAGE_OFFSET = 0x10000;
inline constexpr uint32_t APP_FLASH_ADDRESS = FLASH_BASE + APP_IMAGE_OFFSET;
inline constexpr uint32_t INFO_BLOCK_OFFSET = 0xFFE0;
inline constexpr uint32_t INFO_BLOCK_LENGTH = 16;
inline constexpr uint32_t VERSION_TEXT_LENGTH = 8;
inline constexpr uint32_t BLOCK_SIZE = 512;
inline constexpr uint32_t DEVICE_INFO_LENGTH = 80;
// Where DeviceInfo.text_c, which begins with BOARD_CODE, starts in its reply's data.
inline constexpr uint32_t DEVICE_INFO_TEXT_C_OFFSET = 16;

}  // namespace kelvor
