#!/bin/sh
# The cost of the unmounted stage: a full free-space wipe with it and without it
# (--stay-mounted), and how long the volume is away, on one volume per file system.
#
#   bench/unmounted-stage.sh [ROUNDS] [SIZE_MIB] [FS...]   (root; defaults 3, 1024, xfs ext4)
#
# Each round runs, in turn, on the same volume (method 0, default settings, caches dropped
# before each run):
#   stage   voidmark-cli wipe-free-space V: --method 0 --report R.json
#   mounted voidmark-cli wipe-free-space V: --method 0 --stay-mounted
# and prints the wall time of each, the bytes the stage wrote through the device and the
# seconds the volume was unmounted (both from the erasure report). A run with the stage
# exits 0; one that stays mounted exits 1 where the file system keeps free blocks from
# every file (xfs always does), naming them.
set -eu
cd "$(dirname "$0")/.."

ROUNDS="${1:-3}"
SIZE_MIB="${2:-1024}"
shift $(($# < 2 ? $# : 2))
FILE_SYSTEMS="${*:-xfs ext4}"
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
CLI="$(pwd)/$BUILD_DIR/voidmark-cli"

if [ "$(id -u)" -ne 0 ]; then
    echo "unmounted-stage.sh: run as root (loop device, mount)" >&2
    exit 2
fi
if [ ! -x "$CLI" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target voidmark-cli
fi

. ./scripts/loopvol-lib.sh
loopvol_begin voidmark-stage-bench

now_ns() { date +%s%N; }
settle() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}
# A number out of the report: field throughDevice.KEY, 0 when there was no stage.
report_value() {
    python3 -c 'import json,sys
r = json.load(open(sys.argv[1])).get("throughDevice")
print(r[sys.argv[2]] if r else 0)' "$1" "$2"
}

printf "%-5s %-6s %-8s %5s %9s %12s %9s\n" fs round run exit seconds "device bytes" "away s"
for fs in $FILE_SYSTEMS; do
    loopvol_create "$fs" "$SIZE_MIB" --direct-io --preallocate --label STAGE
    loopvol_map_drive v
    r=1
    while [ "$r" -le "$ROUNDS" ]; do
        for run in stage mounted; do
            settle
            rm -f "$WORK/report.json"
            extra=""
            [ "$run" = mounted ] && extra="--stay-mounted"
            t0="$(now_ns)"
            code=0
            # shellcheck disable=SC2086
            "$CLI" wipe-free-space V: --method 0 --yes --on-error abort $extra \
                --report "$WORK/report.json" >"$WORK/out.txt" 2>"$WORK/err.txt" || code=$?
            t1="$(now_ns)"
            secs="$(awk -v ns="$((t1 - t0))" 'BEGIN { printf "%.2f", ns / 1e9 }')"
            bytes="$(report_value "$WORK/report.json" bytes)"
            away="$(report_value "$WORK/report.json" awaySeconds)"
            printf "%-5s %-6s %-8s %5s %9s %12s %9s\n" "$fs" "$r" "$run" "$code" "$secs" "$bytes" \
                "$(awk -v a="$away" 'BEGIN { printf "%.2f", a }')"
            if [ "$code" -gt 1 ]; then
                cat "$WORK/err.txt" >&2
                exit 1
            fi
        done
        r=$((r + 1))
    done
    loopvol_destroy
done
