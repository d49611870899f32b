#!/usr/bin/env bash
# Renders the update utility's main window (after loading a sample image from
# the virtual device's maker) and its About box to build/screenshots/*.png.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/deps.sh
kelvor_install_deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target utility_screenshot Kelvor_MCU_Update_Utility
export QT_QPA_PLATFORM=offscreen
timeout 120 build/bin/utility_screenshot build/screenshots
ls -l build/screenshots/*.png
