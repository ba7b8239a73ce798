#!/bin/sh
# Builds a Debug tree with AddressSanitizer (leak checking included) and
# UndefinedBehaviorSanitizer and runs the tests under them. Every finding is fatal
# (-fno-sanitize-recover): the process stops with an error. Address and leak reports are
# also written to a log, so that the run fails even when the finding was in a program a test
# ran and did not check; the log is printed at the end.
#
#   scripts/sanitize.sh [CTEST ARGUMENTS...]     e.g. -L engine_tests, -R RandomFill
#
#   VOIDMARK_SANITIZE_BUILD_DIR   the tree (default build-san)
#   VOIDMARK_SANITIZE_TARGETS     build only these targets (default: everything)
#
# Leaks inside third-party libraries are suppressed by tests/lsan.supp, one commented line
# each; nothing of ours may be listed there.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR="${VOIDMARK_SANITIZE_BUILD_DIR:-build-san}"

launcher=""
if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOIDMARK_WERROR=ON \
    -DVOIDMARK_SANITIZE=address,undefined $launcher >/dev/null
if [ -n "${VOIDMARK_SANITIZE_TARGETS:-}" ]; then
    # shellcheck disable=SC2086 # a list of target names
    cmake --build "$BUILD_DIR" --target ${VOIDMARK_SANITIZE_TARGETS}
else
    cmake --build "$BUILD_DIR"
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/voidmark-sanitize.XXXXXX")
trap 'rm -rf "$logs"' EXIT
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:log_path=$logs/report"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"

status=0
(cd "$BUILD_DIR" && ctest --output-on-failure --timeout 900 "$@") || status=$?
reports=$(find "$logs" -type f -name 'report*' | sort)
if [ -n "$reports" ]; then
    echo "sanitize: sanitizer reports:" >&2
    for report in $reports; do
        echo "---- $report" >&2
        cat "$report" >&2
    done
    status=1
fi
if [ "$status" -eq 0 ]; then
    echo "sanitize: no test failed and no sanitizer report"
fi
exit "$status"
