#!/bin/sh
# Installs what the build needs, builds everything with warnings as errors and runs
# every test. Volume tests need root and loop devices; they skip elsewhere, unless
# VOIDMARK_REQUIRE_ROOT_TESTS=1 makes such a skip a failure.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOIDMARK_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR"
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 900 "$@"
