/*
 * Turns setting text into the device keys. The unlock word is copied character by character, and
 * the finish seal is decoded from pairs of hex digits. Null or empty text gives the built-in
 * value.
 */
#include "keys.h"

#include <cstring>

namespace kelvor {
namespace {

// Accepts either letter case. It returns -1 so that the caller can refuse the whole text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseUnlockWord(const char* text, UnlockWord& out) {
  if (!text || !*text) {
    out = UNLOCK_WORD;
    return true;
  }
  if (std::strlen(text) != UNLOCK_WORD_LENGTH) return false;
  for (uint32_t i = 0; i < UNLOCK_WORD_LENGTH; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;  // printable ASCII only
    out[i] = c;
  }
  return true;
}

bool ParseFinishSeal(const char* text, FinishSeal& out) {
  if (!text || !*text) {
    out = FINISH_SEAL;
    return true;
  }
  if (std::strlen(text) != 2 * FINISH_SEAL_LENGTH) return false;
  // Decoding goes into a local array, so `out` is left unchanged when a later digit is bad.
  FinishSeal parsed{};
  for (uint32_t i = 0; i < FINISH_SEAL_LENGTH; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit of each pair is the high nibble. For example, "3F" gives 3 << 4 | 15, which
    // is 0x3F.
    parsed[i] = static_cast<uint8_t>(high << 4 | low);
  }
  out = parsed;
  return true;
}

}  // namespace kelvor
