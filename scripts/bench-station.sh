#!/usr/bin/env bash
# The production station's figures: one station process watching 8 virtual
# devices paced at 115200 baud, plugged in and pulled out by this script over
# 3 cycles. Prints Markdown table rows:
#   - time per unit (all 8 plugged at once, until each has passed) against the
#     wire-bound time of one update plus the 5 s mode switch (target 1.05x);
#   - the station's CPU while every port waits, from /proc/PID/stat over 10 s
#     (target at most 0.5 % of one core).
#
#   scripts/bench-station.sh [BIN_DIR]   (default build/bin, built already)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
devices=8
cycles=3
app_kib=64

dir=$(mktemp -d /tmp/kelvor-station-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$bin/kelvor-mcu-sim" --make-image "$dir/app.BIN" --app-size $((app_kib * 1024)) --seed 3
inspect=$("$bin/kelvor-mcu-update" inspect "$dir/app.BIN" --json)
wire=$(sed -E 's/.*"wire_seconds":([0-9.]+).*/\1/' <<<"$inspect")
switch=$(sed -E 's/.*"mode_switch_seconds":([0-9.]+).*/\1/' <<<"$inspect")

# Every device starts unplugged; SIGUSR2 plugs it in or pulls it out.
sims=()
for i in $(seq "$devices"); do
  "$bin/kelvor-mcu-sim" --baud 115200 --serial "SN-BENCH-$i" --link "$dir/ttyBENCH$i" --plug-after 2147483647 \
    >"$dir/sim$i.out" 2>&1 &
  sims+=($!)
  pids+=($!)
done
"$bin/kelvor-mcu-update" station "$dir/app.BIN" --port "$dir/ttyBENCH*" --json >"$dir/station.out" 2>"$dir/station.err" &
station=$!
pids+=("$station")
for _ in $(seq 200); do grep -q '"station"' "$dir/station.out" && break; sleep 0.05; done

calc() { awk "BEGIN { print $1 }"; }
count() { grep -c "$1" "$dir/station.out" || true; }
wait_for() {  # PATTERN COUNT: until the station has printed COUNT lines matching PATTERN
  for _ in $(seq 1200); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.05; done
  echo "station bench: timed out waiting for $2 x $1" >&2
  tail -5 "$dir/station.out" >&2
  exit 1
}

total=0
for cycle in $(seq "$cycles"); do
  start=$(date +%s.%N)
  for pid in "${sims[@]}"; do kill -USR2 "$pid"; done
  wait_for '"event":"unit","status":"end"' $((cycle * devices))
  end=$(date +%s.%N)
  total=$(calc "$total + $end - $start")
  for pid in "${sims[@]}"; do kill -USR2 "$pid"; done
  wait_for '"status":"gone"' $((cycle * devices))
done
passed=$(count '"event":"unit","status":"end","ok":true')
per_unit=$(calc "$total / $cycles")
bound=$(calc "$wire + $switch")
ratio=$(calc "$per_unit / $bound")
# The updates' own time (connect to restart), without the station's probe and plug detection.
own=$(grep '"event":"result","ok":true' "$dir/station.out" | grep -v '"port":null' |
  sed -E 's/.*"elapsed":([0-9.]+)\}$/\1/' | awk '{ s += $1; n++ } END { if (n) printf "%.2f", s / n; else print 0 }')

# All ports wait now: the station's own CPU over 10 s.
ticks() { awk '{print $14 + $15}' "/proc/$station/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep 10
after=$(ticks)
cpu=$(calc "($after - $before) * 100 / $hz / 10")

kill -INT "$station"
wait "$station" || true

printf '| Station: %d devices at 115200 baud plugged at once, %d cycles (%d of %d passed), %d KiB: time per unit, plug to passed | %.2f s (%.3fx the wire-bound %.2f s + %.1f s mode switch; the update itself %.2f s) | <= 1.05x |\n' \
  "$devices" "$cycles" "$passed" $((devices * cycles)) "$app_kib" "$per_unit" "$ratio" "$wire" "$switch" "$own"
printf '| Station CPU while all %d ports wait (utime+stime over 10 s) | %.3f %% of a core | <= 0.5 %% |\n' "$devices" "$cpu"
