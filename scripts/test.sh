#!/bin/sh
# Installs what the build needs, builds everything with warnings as errors and runs
# every test. Volume tests need root and loop devices; they skip elsewhere, unless
# VOIDMARK_REQUIRE_ROOT_TESTS=1 makes such a skip a failure.
#
# Then the sanitizer step: the tests where a memory or undefined-behaviour fault costs most
# (engine, session, command line, and the platform's: registry, volumes, files) run again in
# a Debug tree under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh). VOIDMARK_SANITIZE_STEP=0 leaves it out.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOIDMARK_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR"
(cd "$BUILD_DIR" && ctest --output-on-failure --timeout 900 "$@")

if [ "${VOIDMARK_SANITIZE_STEP:-1}" != 0 ]; then
    suites="engine_tests session_tests cli_tests platform_tests"
    # The whole-volume wipes and formats (forensic tables, end-to-end runs, kills) take
    # many times longer in a Debug tree under the sanitizers and prove the disk, not the
    # memory: they run in the release build above, and whole under scripts/sanitize.sh.
    heavy="Forensic|SecureFormatEndToEnd|CrashRecovery|HonestOutcome|CliWipe|CliFormat"
    heavy="$heavy|ErasureReport|VolumeFormatter|FileSystems/|MainForm|UnmountedStage"
    VOIDMARK_SANITIZE_TARGETS="$suites" ./scripts/sanitize.sh \
        -L "^($(echo "$suites" | tr ' ' '|'))\$" -E "$heavy" "$@"
fi
