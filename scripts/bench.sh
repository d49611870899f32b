#!/usr/bin/env bash
# Builds the benchmarks and prints one Markdown table of their figures, headed
# by the machine they ran on. The paced updates take a few minutes (a 256 KiB
# application part at 115200 baud is about 24 s of wire time per loop); the
# first runs locally, then through ser2net as socket:// and rfc2217://.
#
#   scripts/bench.sh            everything
#   scripts/bench.sh --quick    64 KiB paced updates, fewer rounds
#
# Figures depend on the machine and on what else runs on it: run it quiet.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/deps.sh
source scripts/lib/ser2net.sh
kelvor_install_deps libbenchmark-dev time

app_kib=256
rounds=5
exchanges=5000
if [ "${1:-}" = "--quick" ]; then
  app_kib=64
  rounds=3
  exchanges=2000
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kelvor-mcu-sim kelvor-mcu-update kelvor-bench-update kelvor-bench-codec \
  kelvor-bench-window kelvor-bench-fleet >/dev/null

bin=build/bin

# The paced random write and check loops once more through ser2net on this
# host, set up as the README shows, SCHEME being socket or rfc2217: a fresh
# device in update mode, shared on a free port of 127.0.0.1.
remote_paced() {
  local scheme=$1 dir sim
  dir=$(mktemp -d /tmp/kelvor-bench-XXXXXX)
  "$bin/kelvor-mcu-sim" --mode 1 --baud 115200 --link "$dir/device" >"$dir/sim.out" &
  sim=$!
  for _ in $(seq 100); do [ -e "$dir/device" ] && break; sleep 0.05; done
  if serve_ser2net "$scheme" "$dir/device" "$dir"; then
    "$bin/kelvor-bench-update" paced --content random --app-kib "$app_kib" --port "$SER2NET_URL" ||
      echo "| $scheme:// through ser2net | failed: $(tail -1 "$dir/ser2net.log") |  |"
  else
    echo "| $scheme:// through ser2net | failed: $(tail -1 "$dir/ser2net.log") |  |"
  fi
  kill "$SER2NET_PID" "$sim" 2>/dev/null || true
  wait "$SER2NET_PID" "$sim" 2>/dev/null || true
  rm -rf "$dir"
}

# read and verify of a 64 KiB application on a paced device (128 KiB of flash,
# in update mode): each command's whole run against the wire limit of its
# reads, the requests and replies with their escapes at 10 bits a byte (the
# CRC's escape, at most one byte a frame, left out: the limit is a shade low).
service_paced() {
  local dir sim port start read_ns verify_ns
  dir=$(mktemp -d /tmp/kelvor-bench-XXXXXX)
  "$bin/kelvor-mcu-sim" --make-image "$dir/a.BIN" --app-size 65536
  "$bin/kelvor-mcu-sim" --mode 1 --baud 115200 --flash-size 131072 --load "$dir/a.BIN" >"$dir/sim.out" &
  sim=$!
  for _ in $(seq 100); do [ -s "$dir/sim.out" ] && break; sleep 0.05; done
  port=$(head -1 "$dir/sim.out")
  start=$(date +%s%N)
  "$bin/kelvor-mcu-update" read "$dir/r.BIN" --port "$port" --quiet
  read_ns=$(($(date +%s%N) - start))
  start=$(date +%s%N)
  "$bin/kelvor-mcu-update" verify "$dir/a.BIN" --port "$port" --quiet
  verify_ns=$(($(date +%s%N) - start))
  kill "$sim"; wait "$sim" 2>/dev/null || true
  /usr/bin/python3 - "$dir/a.BIN" "$read_ns" "$verify_ns" <<'PY'
import struct, sys
flash = open(sys.argv[1], "rb").read()
base, app = 0x08000000, 0x10000
def wire(address):  # one INFO_READ_FLASH of 512 bytes: request and reply
    offset = address - base
    fields = struct.pack("<I", address)
    escapes = lambda b: sum(1 for x in b if 0xF0 <= x <= 0xF3)
    request = 14 + escapes(fields + struct.pack("<I", 512))
    reply = 522 + escapes(fields + flash[offset:offset + 512])
    return request + reply
read_blocks = [base + i * 512 for i in range(len(flash) // 512)]
verify_blocks = [base + 0xFE00] + [base + app + i * 512 for i in range((len(flash) - app) // 512)]
for name, blocks, took in (("read", read_blocks, int(sys.argv[2]) / 1e9), ("verify", verify_blocks, int(sys.argv[3]) / 1e9)):
    limit = sum(wire(a) for a in blocks) * 10 / 115200
    print(f"| {name} of a 64 KiB application at 115200 baud ({len(blocks)} reads, whole run) | "
          f"{took:.2f} s, wire limit {limit:.2f} s: {limit / took:.3f} of the limit | >= 0.97 |")
PY
  rm -rf "$dir"
}

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU}, Linux $(uname -r); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| Measure | Figure | Target |"
echo "|---|---|---|"
"$bin/kelvor-bench-update" paced --content random --app-kib "$app_kib"
service_paced
remote_paced socket
remote_paced rfc2217
"$bin/kelvor-bench-update" sessions --count 2 --app-kib "$app_kib"
"$bin/kelvor-bench-update" paced --content reserved --app-kib "$app_kib"
"$bin/kelvor-bench-update" paced --content random --app-kib "$app_kib" --latency 1
# A common adapter's default latency timer, on a shorter image.
"$bin/kelvor-bench-update" paced --content random --app-kib 64 --latency 16
# The Python binding against the command line on the same line, and its cost per report.
KELVOR_MCU_LIBRARY=$PWD/build/lib/libKelvor_MCU_Update.so.1 KELVOR_MCU_SIM=$PWD/$bin/kelvor-mcu-sim \
  KELVOR_MCU_UPDATE_CLI=$PWD/$bin/kelvor-mcu-update /usr/bin/python3 python/bench/binding_bench.py \
  --app-kib "$app_kib" --rounds "$rounds"
"$bin/kelvor-bench-update" exchange --count "$exchanges"
"$bin/kelvor-bench-update" idle --seconds 10
"$bin/kelvor-bench-update" rss --image-kib 1024
# The same peak memory as /usr/bin/time reports it, as a cross-check.
image=$(mktemp /tmp/kelvor-bench-XXXXXX.BIN)
"$bin/kelvor-mcu-sim" --make-image "$image" --app-size $((1024 * 1024 - 65536))
"$bin/kelvor-mcu-sim" --mode 1 >"$image.sim" &
sim=$!
for _ in $(seq 100); do [ -s "$image.sim" ] && break; sleep 0.05; done
/usr/bin/time -v "$bin/kelvor-mcu-update" flash "$image" --port "$(head -1 "$image.sim")" --quiet 2>"$image.time" || true
kill "$sim"; wait "$sim" 2>/dev/null || true
echo "| Same, as /usr/bin/time -v reports it | $(awk -F: '/Maximum resident/ {printf "%.1f MiB", $2 / 1024}' "$image.time") |  |"
rm -f "$image" "$image.sim" "$image.time"

# One station, many paced devices: 1, 4, 8 and 16, then how far it goes.
fleet_sizes=1,4,8,16,32,64
[ "${1:-}" = "--quick" ] && fleet_sizes=1,4,8,16
"$bin/kelvor-bench-fleet" --devices "$fleet_sizes" --app-kib 64 --baud 115200

# The production station: 8 devices plugged in and out, and its idle CPU.
scripts/bench-station.sh "$bin"

QT_QPA_PLATFORM=offscreen "$bin/kelvor-bench-window" "$rounds" 2>/dev/null

"$bin/kelvor-bench-codec" --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"(Encode|Decode)/ {
    name = $1; gsub(/"/, "", name); split(name, part, "/"); label = $8; gsub(/"/, "", label)
    printf "| Frame codec %s (Google Benchmark), 512-byte block write payload, %s | %.0f MB/s |  |\n", tolower(part[1]), label, $6 / 1e6 }'
