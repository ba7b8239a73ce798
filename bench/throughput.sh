#!/bin/sh
# Throughput of the free-space wipe against dd on one volume, in one run.
#
#   bench/throughput.sh [ROUNDS] [SIZE_MIB]        (root; defaults 5 rounds, 1024 MiB)
#
# One ext4 volume on a loop device with --direct-io=on (its backing file preallocated, so
# the backing file's page cache flatters nobody). Each round runs, in turn:
#   dd  dd if=/dev/zero bs=4M oflag=direct conv=fsync filling the free space
#   m0  voidmark-cli wipe-free-space --method 0 (one pass of zeros, no check)
#   m2  voidmark-cli wipe-free-space --method 2 (one random pass, read back and checked)
#   m3  voidmark-cli wipe-free-space --method 3 (random then zeros, both checked: 4 sweeps)
# at the default settings (256 KB blocks, direct). Caches are dropped between runs; the dd
# file is deleted after each run (outside the timing). Reported per tool: the median over
# the rounds of the rate and of the CPU the run took (user + system over wall time; 100 %
# is one core). VOIDMARK_PLAIN_IO=1 in the environment runs the engine one transfer at a
# time, for comparison.
#
# MB/s is 10^6 bytes of free space covered per second ("free MB/s"): m2 moves every byte
# twice (write, read back), m3 four times.
set -eu
cd "$(dirname "$0")/.."

ROUNDS="${1:-5}"
SIZE_MIB="${2:-1024}"
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
CLI="$(pwd)/$BUILD_DIR/voidmark-cli"

if [ "$(id -u)" -ne 0 ]; then
    echo "throughput.sh: run as root (loop device, mount)" >&2
    exit 2
fi
if [ ! -x "$CLI" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target voidmark-cli
fi

WORK="$(mktemp -d /tmp/voidmark-bench.XXXXXX)"
MNT=""
cleanup() {
    status=$?
    trap - EXIT INT TERM
    if [ -n "$MNT" ]; then
        ./scripts/loopvol.sh destroy "$MNT" || true
    fi
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# "IMAGE DEVICE MOUNTPOINT"; an assignment keeps the exit status, so set -e stops here.
VOLUME="$(./scripts/loopvol.sh create ext4 "$SIZE_MIB" --direct-io --preallocate --label BENCH)"
# shellcheck disable=SC2086
set -- $VOLUME
DEV="$2" MNT="$3"
export QUORVANE_CONFIG_DIR="$WORK/config"
mkdir -p "$QUORVANE_CONFIG_DIR/dosdevices"
ln -s "$MNT" "$QUORVANE_CONFIG_DIR/dosdevices/v:"

now_ns() { date +%s%N; }
settle() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

# Prints "bytes nanoseconds cpu%" of one run.
cpu_of() { tail -n 1 "$WORK/time.txt" | awk '{ if ($1 > 0) printf "%.0f", ($2 + $3) / $1 * 100; else print 0 }'; }
run_dd() {
    settle
    t0="$(now_ns)"
    # dd stops at the full drive before its own fsync: the file is synced after it.
    /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" sh -c \
        'dd if=/dev/zero of="$1" bs=4M oflag=direct conv=fsync status=none 2>/dev/null; sync "$1"' \
        sh "$MNT/fill" || true
    t1="$(now_ns)"
    bytes="$(stat -c %s "$MNT/fill")"
    rm -f "$MNT/fill"
    sync
    echo "$bytes $((t1 - t0)) $(cpu_of)"
}
run_cli() {
    method="$1"
    settle
    t0="$(now_ns)"
    if ! /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" "$CLI" wipe-free-space V: \
        --method "$method" --yes --on-error abort >"$WORK/out.txt" 2>"$WORK/err.txt"; then
        cat "$WORK/err.txt" >&2
        echo "throughput.sh: voidmark-cli failed" >&2
        exit 1
    fi
    t1="$(now_ns)"
    # "Free space of drive V: 1234.5 MiB": the bytes the wipe covered.
    mib="$(sed -n 's/^Free space of drive V: \([0-9.]*\) MiB$/\1/p' "$WORK/err.txt")"
    bytes="$(awk -v m="$mib" 'BEGIN { printf "%.0f", m * 1048576 }')"
    echo "$bytes $((t1 - t0)) $(cpu_of)"
}

mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f", b / (ns / 1e9) / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A first fill, not counted: the loop device's backing file converts its preallocated
# extents on their first write, which would slow whichever run came first.
run_dd >/dev/null

echo "Volume: ${SIZE_MIB} MiB ext4 on $DEV (direct-io=on), $ROUNDS rounds"
printf "%-6s %-5s %12s %10s %6s\n" round tool bytes "MB/s" "CPU%"
: >"$WORK/results"
r=1
while [ "$r" -le "$ROUNDS" ]; do
    for tool in dd m0 m2 m3; do
        # An assignment keeps the exit status of a failed run, so set -e stops here.
        case "$tool" in
        dd) result="$(run_dd)" ;;
        m0) result="$(run_cli 0)" ;;
        m2) result="$(run_cli 2)" ;;
        m3) result="$(run_cli 3)" ;;
        esac
        # shellcheck disable=SC2086
        set -- $result
        rate="$(mbps "$1" "$2")"
        printf "%-6s %-5s %12s %10s %6s\n" "$r" "$tool" "$1" "$rate" "$3"
        echo "$tool $rate $3" >>"$WORK/results"
    done
    r=$((r + 1))
done

med() { awk -v t="$1" -v c="$2" '$1 == t { print $c }' "$WORK/results" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
DD="$(med dd 2)"

echo
echo "Medians (MB/s of free space covered; 1 MB = 10^6 bytes; CPU % of one core):"
printf "  %-44s %8s %6s %8s %s\n" run "MB/s" "CPU%" "x dd" goal
printf "  %-44s %8s %6s %8s\n" "dd bs=4M oflag=direct conv=fsync" "$DD" "$(med dd 3)" "1.00"
for m in 0 2 3; do
    case "$m" in
    0) label="method 0 (zeros, 1 sweep)" goal=">= 1.0" ;;
    2) label="method 2 (random + check, 2 sweeps)" goal=">= 0.6" ;;
    3) label="method 3 (random, zeros, both checked: 4 sweeps)" goal=">= 0.40" ;;
    esac
    rate="$(med "m$m" 2)"
    printf "  %-44s %8s %6s %8s %s\n" "$label" "$rate" "$(med "m$m" 3)" "$(ratio "$rate" "$DD")" "$goal"
done
