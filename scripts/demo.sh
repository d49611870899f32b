#!/usr/bin/env bash
# Shows a whole firmware update on a fresh machine: builds the toolkit, makes a
# sample image, serves a virtual device on a pseudo-terminal (started in its
# application mode, so the switch into update mode happens for real), flashes
# it with kelvor-mcu-update --verify and proves that the device's flash now
# holds the image.
#
#   scripts/demo.sh [--no-build]
#
# KELVOR_DEMO_BUILD names another build tree whose programs --no-build runs
# (the test that holds the README's copy of this output to the real one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVOR_DEMO_BUILD:-$root/build}
sim=$build/bin/kelvor-mcu-sim
cli=$build/bin/kelvor-mcu-update

say() { printf '\n== %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# shellcheck source=lib/deps.sh
source scripts/lib/deps.sh
source scripts/lib/sim.sh

if [ "${1:-}" != "--no-build" ]; then
  say "Building (log: build/demo-build.log)"
  kelvor_install_deps
  mkdir -p "$build"
  build_all() {
    if declare -F kelvor_build >/dev/null; then
      kelvor_build build
    else
      cmake -S . -B "$build" -G Ninja && cmake --build "$build" --parallel
    fi
  }
  if ! build_all >"$build/demo-build.log" 2>&1; then
    tail -n 30 "$build/demo-build.log" >&2
    die "the build failed; see build/demo-build.log"
  fi
  echo "built: $cli"
fi
if [ ! -x "$sim" ] || [ ! -x "$cli" ]; then
  die "kelvor-mcu-sim or kelvor-mcu-update missing; run without --no-build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-demo.XXXXXX")
sim_pid=""
cleanup() {
  local status=$?
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ "$status" -eq 0 ]; then
    rm -rf "$work"
  else
    echo "demo: failed; files kept in $work" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Sample image"
image=$work/sample.BIN
"$sim" --make-image "$image" >/dev/null
"$cli" inspect "$image"
app_offset=65536
app_length=$(( $(stat -c %s "$image") - app_offset ))

say "Virtual device (application mode; the library switches it and waits 5 s)"
kelvor_start_sim "$work" "$sim" --mode 0 --dump "$work/flash.bin" --digest "0x08010000:$app_length" ||
  die "the virtual device did not start"
echo "device on $port"

say "kelvor-mcu-update flash sample.BIN --verify --port $port"
"$cli" flash "$image" --verify --port "$port"

say "The device's flash against the image"
kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=""
cmp -i "$app_offset:$app_offset" -n "$app_length" "$image" "$work/flash.bin" ||
  die "the device's application area differs from the image"
echo "cmp: application area ($app_length bytes at 0x08010000) equals the image"
device_digest=$(awk '$1 == "sha256" { print $4 }' "$work/sim.out")
image_digest=$(tail -c +$((app_offset + 1)) "$image" | sha256sum | cut -d' ' -f1)
echo "device sha256: $device_digest"
echo "image  sha256: $image_digest"
if [ -z "$device_digest" ] || [ "$device_digest" != "$image_digest" ]; then
  die "digests differ"
fi

say "Done: the device holds the sample image."
