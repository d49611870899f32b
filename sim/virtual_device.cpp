#include "virtual_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "sha256.h"

namespace kelvor::sim {
namespace {

constexpr uint32_t kIdTextLength = 16;
constexpr uint32_t kFlashReadMax = 2048;  // the most the library takes from one read
constexpr uint32_t kDefaultLateMs = 2500;
constexpr uint32_t kDefaultGarbageBytes = 8;
constexpr uint64_t kEndlessRestart = 5000;  // longer than any frame body the library collects
constexpr uint32_t kBitsPerByte = 10;  // 8N1: start bit, 8 data bits, stop bit
// A paced line hands out its bytes in runs of at most this many, so that its
// host wakes about once a millisecond at 115200 baud rather than per byte.
constexpr size_t kLineRun = 12;
// Line noise as a receiver meets it between frames: stray delimiters and escapes,
// but never FRAME_START, which would open a frame.
constexpr uint8_t kGarbage[] = {FRAME_END, 0x00, 0x55, FRAME_END, 0xAA, FRAME_ESCAPE, FRAME_RESERVED_LAST, 0xFF};

constexpr std::string_view kWrongFamily = "KX310";
constexpr std::string_view kWrongBoard = "KXB-310";
static_assert(kWrongFamily != std::string_view(FAMILY_CODE, FAMILY_CODE_LENGTH));
static_assert(kWrongBoard != std::string_view(BOARD_CODE, BOARD_CODE_LENGTH));

constexpr uint16_t Key(uint8_t group, uint8_t command) { return static_cast<uint16_t>(group << 8 | command); }
constexpr bool IsReserved(uint8_t b) { return b >= FRAME_ESCAPE && b <= FRAME_RESERVED_LAST; }

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A text field of fixed width, zero-padded.
void AppendText(std::vector<uint8_t>& out, std::string_view text, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void AppendEscaped(std::vector<uint8_t>& out, uint8_t b) {
  if (IsReserved(b)) {
    out.push_back(FRAME_ESCAPE);
    out.push_back(static_cast<uint8_t>(b - FRAME_ESCAPE));
  } else {
    out.push_back(b);
  }
}

std::string Hex(const uint8_t* bytes, size_t count) {
  std::string text;
  text.reserve(3 * count);
  char digits[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

const char* KindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::NoReply: return "no-reply";
    case FaultKind::Delay: return "delay";
    case FaultKind::Status: return "status";
    case FaultKind::WrongLength: return "wrong-length";
    case FaultKind::BadCrc: return "bad-crc";
    case FaultKind::Garbage: return "garbage";
    case FaultKind::BadEscape: return "bad-escape";
    case FaultKind::Duplicate: return "duplicate";
    case FaultKind::Endless: return "endless";
  }
  return "?";
}

}  // namespace

VirtualDevice::VirtualDevice(DeviceOptions options)
    : options_(std::move(options)),
      start_(SimClock::now()),
      mode_(options_.mode),
      id_answer_(options_.id),
      device_info_answer_(options_.device_info) {
  if (options_.flash_size < APP_IMAGE_OFFSET + BLOCK_SIZE) {
    throw std::invalid_argument("flash size must hold the boot area and one block");
  }
  if (uint64_t{FLASH_BASE} + options_.flash_size > 0x1'0000'0000ull) {
    throw std::invalid_argument("flash size reaches beyond the 32-bit address space");
  }
  if (!LoadUnlockWord(unlock_word_)) throw std::invalid_argument(std::string(UNLOCK_WORD_SETTING) + " is malformed");
  if (!LoadFinishSeal(finish_seal_)) throw std::invalid_argument(std::string(FINISH_SEAL_SETTING) + " is malformed");
  if (options_.baud > 0) {
    byte_time_ = std::chrono::duration_cast<SimClock::duration>(
        std::chrono::duration<double>(double(kBitsPerByte) / double(options_.baud)));
    if (byte_time_ <= SimClock::duration::zero()) byte_time_ = SimClock::duration(1);
  }
  flash_.assign(options_.flash_size, 0xFF);
}

void VirtualDevice::Receive(const uint8_t* bytes, size_t count, SimClock::time_point now) {
  std::vector<std::string> trace;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CatchUpLocked(now, trace);
    const bool paced = byte_time_ > SimClock::duration::zero();
    for (size_t i = 0; i < count; ++i) {
      // On a paced line each byte arrives one byte time after the one before.
      if (paced) rx_free_ = std::max(rx_free_, now) + byte_time_;
      const auto step = collector_.Push(bytes[i]);
      if (step == FrameCollector::Step::Overflow) {
        ++bad_frames_;
        if (options_.trace) trace.push_back(Stamp(now) + " bad frame: overflow");
        continue;
      }
      if (step != FrameCollector::Step::Complete) continue;
      DecodedFrame frame;
      const int32_t result = MCU_DecodeBody(collector_.body(), collector_.body_length(), payload_, frame);
      if (result != RX_FRAME) {
        ++bad_frames_;
        if (options_.trace) {
          trace.push_back(Stamp(now) + " bad frame (" + std::to_string(result) +
                          "): " + Hex(collector_.body(), collector_.body_length()));
        }
        continue;
      }
      const auto data_length = static_cast<size_t>(frame.data_length);
      Request request{frame.target, frame.group, frame.command,
                      std::vector<uint8_t>(frame.data, frame.data + data_length), paced ? rx_free_ : now};
      if (paced) {
        arriving_.push_back(std::move(request));
      } else {
        AcceptLocked(request, trace);
      }
    }
  }
  EmitTrace(trace);
}

void VirtualDevice::AcceptLocked(const Request& request, std::vector<std::string>& trace) {
  AdvanceLocked(request.at);
  requests_.push_back(request);
  request_logged_.notify_all();
  if (options_.trace) {
    std::vector<uint8_t> header{request.target, request.group, request.command};
    header.insert(header.end(), request.data.begin(), request.data.end());
    trace.push_back(Stamp(request.at) + " req " + Hex(header.data(), header.size()));
  }
  DecodedFrame frame;
  frame.target = request.target;
  frame.group = request.group;
  frame.command = request.command;
  frame.data = request.data.data();
  frame.data_length = static_cast<int32_t>(request.data.size());
  if (auto reply = HandleLocked(frame, request.at)) ScheduleLocked(std::move(*reply), request.at, trace);
}

void VirtualDevice::CatchUpLocked(SimClock::time_point now, std::vector<std::string>& trace) {
  while (!arriving_.empty() && arriving_.front().at <= now) {
    const Request request = std::move(arriving_.front());
    arriving_.pop_front();
    AcceptLocked(request, trace);
  }
  AdvanceLocked(now);
  if (byte_time_ <= SimClock::duration::zero()) return;
  // Replies that have come due start on the transmit line, one after another.
  while (!pending_.empty() && pending_.begin()->first <= now) {
    const auto& bytes = pending_.begin()->second;
    SimClock::time_point done = std::max(pending_.begin()->first, tx_free_);
    if (options_.trace) trace.push_back(Stamp(done) + " rep " + Hex(bytes.data(), bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
      done += byte_time_;
      line_.push_back(LineByte{done, bytes[i], i + 1 == bytes.size()});
    }
    tx_free_ = done;
    pending_.erase(pending_.begin());
  }
}

std::vector<uint8_t> VirtualDevice::TakeDue(SimClock::time_point now) {
  std::vector<uint8_t> out;
  std::vector<std::string> trace;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CatchUpLocked(now, trace);
    while (!line_.empty() && line_.front().done <= now) {
      out.push_back(line_.front().byte);
      line_.pop_front();
    }
    while (!pending_.empty() && pending_.begin()->first <= now) {
      auto& bytes = pending_.begin()->second;
      if (options_.trace) trace.push_back(Stamp(now) + " rep " + Hex(bytes.data(), bytes.size()));
      out.insert(out.end(), bytes.begin(), bytes.end());
      pending_.erase(pending_.begin());
    }
  }
  EmitTrace(trace);
  return out;
}

std::optional<SimClock::time_point> VirtualDevice::NextDue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<SimClock::time_point> next;
  auto consider = [&](SimClock::time_point at) {
    if (!next || at < *next) next = at;
  };
  if (!pending_.empty()) consider(pending_.begin()->first);
  if (!arriving_.empty()) consider(arriving_.front().at);
  // The end of the current run: a reply's last byte, or kLineRun bytes on.
  for (size_t i = 0; i < line_.size(); ++i) {
    if (line_[i].last || i + 1 == kLineRun) {
      consider(line_[i].done);
      break;
    }
  }
  return next;
}

void VirtualDevice::SetFault(uint8_t group, uint8_t command, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& list = faults_[Key(group, command)];
  std::erase_if(list, [&](const Fault& f) { return f.kind == fault.kind; });
  if (fault.count != 0) list.push_back(fault);
}

void VirtualDevice::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void VirtualDevice::ClearFaults(uint8_t group, uint8_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.erase(Key(group, command));
}

void VirtualDevice::SetIdAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  id_answer_ = answer;
}

void VirtualDevice::SetDeviceInfoAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_info_answer_ = answer;
}

void VirtualDevice::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = MODE_APPLICATION;
  enter_at_.reset();
  unlocked_ = false;
  status_byte_ = 0;
  collector_.Reset();
  pending_.clear();
  arriving_.clear();
  line_.clear();
  endless_ = false;
  endless_sent_ = 0;
}

void VirtualDevice::Inject(const std::vector<uint8_t>& bytes, SimClock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.emplace(now, bytes);
}

bool VirtualDevice::endless() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endless_;
}

size_t VirtualDevice::TakeEndless(uint8_t* out, size_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!endless_) return 0;
  for (size_t i = 0; i < max; ++i) {
    // FRAME_START now and then, so that the receiver overflows again and again;
    // otherwise any value but the four reserved ones, and never FRAME_END.
    const uint64_t at = endless_sent_ + i;
    const auto value = static_cast<uint8_t>(at * 7 + 1);
    out[i] = at % kEndlessRestart == 0 ? FRAME_START : IsReserved(value) ? 0x55 : value;
  }
  endless_sent_ += max;
  return max;
}

uint64_t VirtualDevice::endless_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endless_sent_;
}

uint8_t VirtualDevice::mode(SimClock::time_point now) {
  std::vector<std::string> trace;
  uint8_t mode = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CatchUpLocked(now, trace);
    mode = mode_;
  }
  EmitTrace(trace);
  return mode;
}

bool VirtualDevice::unlocked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unlocked_;
}

uint8_t VirtualDevice::status_byte() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_byte_;
}

std::vector<Request> VirtualDevice::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void VirtualDevice::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool VirtualDevice::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return request_logged_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

uint64_t VirtualDevice::bad_frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bad_frames_;
}

uint32_t VirtualDevice::flash_size() const { return options_.flash_size; }

std::vector<uint8_t> VirtualDevice::Flash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_;
}

std::vector<uint8_t> VirtualDevice::ReadFlash(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckRangeLocked(address, length);
  const auto first = flash_.begin() + (address - FLASH_BASE);
  return std::vector<uint8_t>(first, first + length);
}

void VirtualDevice::LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes.size() > flash_.size()) throw std::out_of_range("flash range outside the flash");
  CheckRangeLocked(address, static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), flash_.begin() + (address - FLASH_BASE));
}

std::string VirtualDevice::FlashSha256() const {
  return FlashSha256(APP_FLASH_ADDRESS, options_.flash_size - APP_IMAGE_OFFSET);
}

std::string VirtualDevice::FlashSha256(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckRangeLocked(address, length);
  return Sha256Hex(flash_.data() + (address - FLASH_BASE), length);
}

bool VirtualDevice::DumpFlash(const std::string& path) const { return DumpFlash(path, FLASH_BASE, options_.flash_size); }

bool VirtualDevice::DumpFlash(const std::string& path, uint32_t address, uint32_t length) const {
  const auto bytes = ReadFlash(address, length);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return static_cast<bool>(file);
}

void VirtualDevice::AdvanceLocked(SimClock::time_point now) {
  if (enter_at_ && now >= *enter_at_) {
    mode_ = MODE_UPDATE;
    enter_at_.reset();
  }
}

void VirtualDevice::CheckRangeLocked(uint32_t address, uint32_t length) const {
  if (address < FLASH_BASE || uint64_t{address - FLASH_BASE} + length > flash_.size()) {
    throw std::out_of_range("flash range outside the flash");
  }
}

std::optional<VirtualDevice::Reply> VirtualDevice::HandleLocked(const DecodedFrame& frame, SimClock::time_point now) {
  if (frame.target != TARGET_MCU) return std::nullopt;
  if (frame.group == GROUP_INFO) return HandleInfoLocked(frame);
  if (frame.group == GROUP_BOOT) return HandleBootLocked(frame, now);
  return std::nullopt;
}

std::optional<VirtualDevice::Reply> VirtualDevice::HandleInfoLocked(const DecodedFrame& frame) {
  Reply reply{frame.group, frame.command, {}, {}};
  auto& data = reply.data;
  switch (frame.command) {
    case INFO_GET_MODE:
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
      AppendText(data, std::string(board) + " REV-A", 16);      // text_c
      AppendText(data, "SN-SIM-00000001", 16);                  // text_d
      AppendText(data, "KELVOR VIRTUAL", 15);                   // text_e
      data.push_back(0x01);                                     // byte_e
      AppendLe32(data, options_.flash_size);                    // value_1
      AppendLe32(data, FLASH_BASE);                             // value_2
      AppendLe32(data, APP_FLASH_ADDRESS);                      // value_3
      AppendLe32(data, BLOCK_SIZE);                             // value_4
      return reply;
    }

    case INFO_READ_FLASH: {
      // The address comes back first, then the flash bytes; a request that does
      // not fit the flash gets the address alone.
      if (frame.data_length < 8) {
        AppendText(data, std::string_view(reinterpret_cast<const char*>(frame.data),
                                          static_cast<size_t>(frame.data_length)), 4);
        return reply;
      }
      const uint32_t address = ReadLe32(frame.data);
      const uint32_t length = std::min(ReadLe32(frame.data + 4), kFlashReadMax);
      AppendLe32(data, address);
      if (address >= FLASH_BASE && uint64_t{address - FLASH_BASE} + length <= flash_.size()) {
        const auto first = flash_.begin() + (address - FLASH_BASE);
        data.insert(data.end(), first, first + length);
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

std::optional<VirtualDevice::Reply> VirtualDevice::HandleBootLocked(const DecodedFrame& frame, SimClock::time_point now) {
  Reply reply{frame.group, frame.command, {}, {}};
  const bool updating = mode_ == MODE_UPDATE;
  const auto length = static_cast<uint32_t>(frame.data_length);
  uint8_t status = 0;
  switch (frame.command) {
    case BOOT_ENTER:
      if (!updating && !enter_at_) {
        if (options_.enter_delay.count() <= 0) {
          mode_ = MODE_UPDATE;
        } else {
          enter_at_ = now + options_.enter_delay;
        }
      }
      status = 1;
      break;

    case BOOT_UNLOCK:
      if (updating) {
        unlocked_ = length == UNLOCK_WORD_LENGTH && std::equal(unlock_word_.begin(), unlock_word_.end(), frame.data);
        status = unlocked_ ? 1 : 0;
      }
      break;

    case BOOT_ERASE:
      if (updating && unlocked_) {
        std::fill(flash_.begin() + APP_IMAGE_OFFSET, flash_.end(), 0xFF);
        status_byte_ = 0;
        reply.delay = options_.erase_time;
        status = 1;
      }
      break;

    case BOOT_WRITE: {
      if (!updating || !unlocked_ || length < 8) break;
      const uint32_t address = ReadLe32(frame.data);
      const uint32_t count = ReadLe32(frame.data + 4);
      if (count != length - 8 || address < FLASH_BASE) break;
      const uint64_t offset = address - FLASH_BASE;
      const uint64_t end = offset + count;
      // The boot area is protected, all but its info block.
      const bool in_app = offset >= APP_IMAGE_OFFSET && end <= flash_.size();
      const bool in_info = offset >= INFO_BLOCK_OFFSET && end <= INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH;
      if (!in_app && !in_info) break;
      std::copy(frame.data + 8, frame.data + 8 + count, flash_.begin() + static_cast<ptrdiff_t>(offset));
      reply.delay = options_.write_time;
      status = 1;
      break;
    }

    case BOOT_FINISH:
      if (updating && unlocked_) {
        const bool sealed =
            length == FINISH_SEAL_LENGTH && std::equal(finish_seal_.begin(), finish_seal_.end(), frame.data);
        status_byte_ = sealed ? 1 : 0;
        status = status_byte_;
      }
      break;

    case BOOT_REBOOT:
      // Acknowledged first; the restart leaves update mode and locks the device.
      mode_ = MODE_APPLICATION;
      enter_at_.reset();
      unlocked_ = false;
      status = 1;
      break;

    default:
      return std::nullopt;
  }
  reply.data.push_back(status);
  return reply;
}

void VirtualDevice::ScheduleLocked(Reply reply, SimClock::time_point now, std::vector<std::string>& trace) {
  bool drop = false;
  bool bad_crc = false;
  bool bad_escape = false;
  bool duplicate = false;
  uint32_t garbage = 0;
  SimClock::duration delay = reply.delay + options_.latency;

  if (auto found = faults_.find(Key(reply.group, reply.command)); found != faults_.end()) {
    auto& list = found->second;
    for (auto& fault : list) {
      if (options_.trace) {
        trace.push_back(Stamp(now) + " fault " + KindName(fault.kind) +
                        (fault.arg ? ":" + std::to_string(*fault.arg) : std::string()));
      }
      switch (fault.kind) {
        case FaultKind::NoReply:
          drop = true;
          break;
        case FaultKind::Delay:
          delay += std::chrono::milliseconds(fault.arg.value_or(kDefaultLateMs));
          break;
        case FaultKind::Status: {
          const auto value = static_cast<uint8_t>(fault.arg.value_or(0));
          if (reply.data.empty()) {
            reply.data.push_back(value);
          } else {
            reply.data[0] = value;
          }
          break;
        }
        case FaultKind::WrongLength:
          if (fault.arg) {
            reply.data.resize(std::min(*fault.arg, FRAME_BODY_MAX * 2), 0);
          } else {
            reply.data.push_back(0);
          }
          break;
        case FaultKind::BadCrc:
          bad_crc = true;
          break;
        case FaultKind::Garbage:
          garbage = fault.arg.value_or(kDefaultGarbageBytes);
          break;
        case FaultKind::BadEscape:
          bad_escape = true;
          break;
        case FaultKind::Duplicate:
          duplicate = true;
          break;
        case FaultKind::Endless:
          endless_ = true;
          drop = true;
          break;
      }
      if (fault.count > 0) --fault.count;
    }
    std::erase_if(list, [](const Fault& f) { return f.count == 0; });
    if (list.empty()) faults_.erase(found);
  }
  if (drop) return;

  const auto n = static_cast<uint32_t>(3 + reply.data.size());
  std::vector<uint8_t> payload(n + 1);
  payload[0] = TARGET_MCU;
  payload[1] = reply.group;
  payload[2] = reply.command;
  std::copy(reply.data.begin(), reply.data.end(), payload.begin() + 3);
  std::vector<uint8_t> frame(EncodedFrameMax(n));
  frame.resize(MCU_EncodeFrame(payload.data(), n, frame.data()));
  if (bad_crc) {
    // Replace the encoded CRC (one or two bytes before FRAME_END) with a wrong one.
    const uint8_t crc = payload[n];
    frame.resize(frame.size() - 1 - (IsReserved(crc) ? 2 : 1));
    AppendEscaped(frame, static_cast<uint8_t>(crc ^ 0x01));
    frame.push_back(FRAME_END);
  }
  // Escape codes run from 0x00 to 0x03 only.
  if (bad_escape) frame.insert(frame.begin() + 1, {FRAME_ESCAPE, 0x07});

  std::vector<uint8_t> bytes;
  bytes.reserve(garbage + 2 * frame.size());
  for (uint32_t i = 0; i < garbage; ++i) bytes.push_back(kGarbage[i % sizeof kGarbage]);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  if (duplicate) bytes.insert(bytes.end(), frame.begin(), frame.end());
  pending_.emplace(now + delay, std::move(bytes));
}

void VirtualDevice::EmitTrace(const std::vector<std::string>& lines) const {
  if (!options_.trace) return;
  for (const auto& line : lines) options_.trace(line);
}

std::string VirtualDevice::Stamp(SimClock::time_point now) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  char text[32];
  std::snprintf(text, sizeof text, "[%6lld.%03lld]", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace kelvor::sim
