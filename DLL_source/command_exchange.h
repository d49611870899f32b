// Command exchange: one request, one reply, through the command's reply slot.
// Builds on the serial link (serial_link.h), which delivers the replies here.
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
// A slot's values are guarded: a second reply that arrives while an exchange
// copies them out waits for the copy to finish (a bounded copy of at most 2 KiB).
#pragma once

#include <cstdint>

namespace kelvor {

inline constexpr int32_t CMD_OK = 1;
inline constexpr int32_t CMD_PORT_CLOSED = -1;
inline constexpr int32_t CMD_WRITE_FAILED = -2;
inline constexpr int32_t CMD_NO_REPLY = -4;
inline constexpr int32_t CMD_NULL_ARGUMENT = -13;
inline constexpr int32_t CMD_TOO_LONG = -14;
inline constexpr int32_t CMD_BAD_SETTING = -15;

inline constexpr uint32_t REPLY_TIMEOUT_MS = 2000;
inline constexpr uint32_t ERASE_REPLY_TIMEOUT_MS = 20000;
inline constexpr uint32_t READ_FLASH_LENGTH = 512;
inline constexpr uint32_t FLASH_DATA_MAX = 2048;
// The most data a BOOT_WRITE frame holds even when every byte needs escaping.
inline constexpr uint32_t BOOT_WRITE_DATA_MAX = 2035;

[[nodiscard]] int32_t MCU_Cmd_GetMode(int32_t* mode);
// Text buffers need 9, 9, 17, 17 and 17 bytes.
[[nodiscard]] int32_t MCU_Cmd_GetDeviceInfo(char* text_a, char* text_b, char* text_c, char* text_d, char* text_e,
                              uint8_t* byte_e, uint32_t* value_1, uint32_t* value_2,
                              uint32_t* value_3, uint32_t* value_4);
// `text` needs 17 bytes: the first 16 of the id text and a NUL.
[[nodiscard]] int32_t MCU_Cmd_GetId(char* text);
// Asks for READ_FLASH_LENGTH bytes; `data` needs FLASH_DATA_MAX bytes, of which
// the delivered count (0..2048) is written from the start.
[[nodiscard]] int32_t MCU_Cmd_ReadFlash(uint32_t address, uint8_t* data);
[[nodiscard]] int32_t MCU_Cmd_GetStatus(uint8_t* status_byte);
[[nodiscard]] int32_t MCU_Cmd_BootEnter();
[[nodiscard]] int32_t MCU_Cmd_BootUnlock();
[[nodiscard]] int32_t MCU_Cmd_BootErase();
[[nodiscard]] int32_t MCU_Cmd_BootWrite(uint32_t address, const uint8_t* data, uint32_t length);
[[nodiscard]] int32_t MCU_Cmd_BootFinish();
[[nodiscard]] int32_t MCU_Cmd_BootReboot();

// The eleven reply slots are created (events signalled) when the library
// loads, and this layer then registers MCU_DispatchReply as the link's reply
// sink (serial_link.h).

// The link's reply sink: routes a reply by group to the two dispatchers below;
// other groups are ignored.
void MCU_DispatchReply(uint8_t group, uint8_t command, const uint8_t* data, uint32_t length);
// Called on the receiver thread for every reply to target 0x03; never block.
void MCU_DispatchInfoReply(uint32_t command, const uint8_t* data, uint32_t length);
void MCU_DispatchBootReply(uint32_t command, const uint8_t* data, uint32_t length);

}  // namespace kelvor
