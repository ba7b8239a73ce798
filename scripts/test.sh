#!/bin/sh
# Installs what the build needs, builds everything with warnings as errors and runs
# every test. Volume tests need root and loop devices; they skip elsewhere, unless
# VOIDMARK_REQUIRE_ROOT_TESTS=1 makes such a skip a failure.
#
# Then the sanitizer step: the engine, session, helper, CLI, settings, wipe-method and registry
# tests run again in a Debug tree under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh). VOIDMARK_SANITIZE_STEP=0 leaves it out.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOIDMARK_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR"
(cd "$BUILD_DIR" && ctest --output-on-failure --timeout 900 "$@")

if [ "${VOIDMARK_SANITIZE_STEP:-1}" != 0 ]; then
    # Where a fault would cost the user most: the random kernels and fills in a tree where
    # a compiler that inlines nothing shows a kernel that is right only by inlining, the
    # wipe session, the privileged helper driven over its pipes (it parses what a window
    # sends; 107 s one at a time on a busy 2-core machine), the command line end to end, the
    # free-space audit (its classifier, piece search and the threads that share a chunk, in
    # engine_tests; the audit of loop volumes in session_tests and cli_tests: 22 tests, 38-71 s
    # two at a time), the settings and the registry store. The
    # whole suite under the sanitizers: scripts/sanitize.sh with no arguments.
    # Two at a time: a sanitized test waits on its own checks more than on the disk (measured
    # on a 2-core machine: 7 min one at a time, 4 min two at a time).
    export VOIDMARK_SANITIZE_TARGETS="engine_tests session_tests helper_tests voidmark-helper cli_tests settings_tests wipers_tests platform_tests"
    ./scripts/sanitize.sh -j2 -L "^(engine|session|helper|cli|settings|wipers)_tests\$" "$@"
    ./scripts/sanitize.sh -L "^platform_tests\$" \
        -R "^(Registry|RegFileFormat|RegIniFileTest|BinRegIniFileTest)\." "$@"
fi
