#!/usr/bin/env bash
# Builds everything into build/ and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/deps.sh
kelvor_install_deps
kelvor_build build
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure --timeout 300 -j2
