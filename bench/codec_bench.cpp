// The frame codec's throughput: encoding a block-write payload into a frame,
// and collecting and decoding that frame as the receiver does.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "frame_codec.h"
#include "protocol.h"

namespace {

using namespace kelvor;

// A BOOT_WRITE payload of 512 data bytes; `reserved` makes every data byte one
// that travels escaped.
std::vector<uint8_t> BlockPayload(bool reserved) {
  std::vector<uint8_t> payload{TARGET_MCU, GROUP_BOOT, BOOT_WRITE, 0x00, 0x00, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00};
  std::mt19937 random(7);
  for (uint32_t i = 0; i < BLOCK_SIZE; ++i) {
    const uint32_t r = random();
    payload.push_back(reserved ? static_cast<uint8_t>(0xF0 + (r >> 30)) : static_cast<uint8_t>(r >> 24));
  }
  payload.push_back(0);  // room for the CRC
  return payload;
}

void Encode(benchmark::State& state) {
  auto payload = BlockPayload(state.range(0) != 0);
  const auto n = static_cast<uint32_t>(payload.size() - 1);
  std::vector<uint8_t> frame(EncodedFrameMax(n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(MCU_EncodeFrame(payload.data(), n, frame.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.SetLabel(state.range(0) ? "all reserved" : "random");
}

void Decode(benchmark::State& state) {
  auto payload = BlockPayload(state.range(0) != 0);
  const auto n = static_cast<uint32_t>(payload.size() - 1);
  std::vector<uint8_t> frame(EncodedFrameMax(n));
  frame.resize(MCU_EncodeFrame(payload.data(), n, frame.data()));
  FrameCollector collector;
  static uint8_t out[FRAME_BODY_MAX];
  for (auto _ : state) {
    for (const uint8_t byte : frame) collector.Push(byte);
    DecodedFrame decoded;
    benchmark::DoNotOptimize(MCU_DecodeBody(collector.body(), collector.body_length(), out, decoded));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.SetLabel(state.range(0) ? "all reserved" : "random");
}

BENCHMARK(Encode)->Arg(0)->Arg(1);
BENCHMARK(Decode)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
