#!/bin/sh
# Throughput of the free-space wipe against dd on one volume, in one run.
#
#   bench/throughput.sh [ROUNDS] [SIZE_MIB]        (root; defaults 5 rounds, 1024 MiB)
#
# One ext4 volume on a loop device with --direct-io=on (its backing file preallocated, so
# the backing file's page cache flatters nobody). Each round runs, in turn:
#   dd-256K  dd if=/dev/zero bs=256K oflag=direct filling the free space, then sync
#   dd-1M    the same with bs=1M
#   m0       voidmark-cli wipe-free-space --method 0 (one pass of zeros, no check)
#   m2       voidmark-cli wipe-free-space --method 2 (one random pass, read back and checked)
# at the default write buffer (256 KB). Caches are dropped between runs; the dd files are
# deleted after each run (outside the timing). Reported per tool: the median over the rounds.
#
# MB/s is 10^6 bytes of free space covered per second ("free MB/s"). For m2 every byte is
# written once and read once, so its disk traffic is twice that ("I/O MB/s").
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

# Prints "bytes nanoseconds" of one run.
run_dd() {
    bs="$1"
    settle
    t0="$(now_ns)"
    dd if=/dev/zero of="$MNT/fill" bs="$bs" oflag=direct status=none 2>/dev/null || true
    sync
    t1="$(now_ns)"
    bytes="$(stat -c %s "$MNT/fill")"
    rm -f "$MNT/fill"
    echo "$bytes $((t1 - t0))"
}
run_cli() {
    method="$1"
    settle
    t0="$(now_ns)"
    if ! "$CLI" wipe-free-space V: --method "$method" --yes --on-error abort \
        >"$WORK/out.txt" 2>"$WORK/err.txt"; then
        cat "$WORK/err.txt" >&2
        echo "throughput.sh: voidmark-cli failed" >&2
        exit 1
    fi
    t1="$(now_ns)"
    # "Free space of drive V: 1234.5 MiB": the bytes the wipe covered.
    mib="$(sed -n 's/^Free space of drive V: \([0-9.]*\) MiB$/\1/p' "$WORK/err.txt")"
    bytes="$(awk -v m="$mib" 'BEGIN { printf "%.0f", m * 1048576 }')"
    echo "$bytes $((t1 - t0))"
}

mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f", b / (ns / 1e9) / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Volume: ${SIZE_MIB} MiB ext4 on $DEV (direct-io=on), $ROUNDS rounds"
printf "%-6s %-8s %12s %10s\n" round tool bytes "MB/s"
: >"$WORK/results"
r=1
while [ "$r" -le "$ROUNDS" ]; do
    for tool in dd-256K dd-1M m0 m2; do
        # An assignment keeps the exit status of a failed run, so set -e stops here.
        case "$tool" in
        dd-256K) result="$(run_dd 256K)" ;;
        dd-1M) result="$(run_dd 1M)" ;;
        m0) result="$(run_cli 0)" ;;
        m2) result="$(run_cli 2)" ;;
        esac
        # shellcheck disable=SC2086
        set -- $result
        rate="$(mbps "$1" "$2")"
        printf "%-6s %-8s %12s %10s\n" "$r" "$tool" "$1" "$rate"
        echo "$tool $rate" >>"$WORK/results"
    done
    r=$((r + 1))
done

med() { awk -v t="$1" '$1 == t { print $2 }' "$WORK/results" | median; }
DD256="$(med dd-256K)"
DD1M="$(med dd-1M)"
M0="$(med m0)"
M2="$(med m2)"
BEST="$(awk -v a="$DD256" -v b="$DD1M" 'BEGIN { print (a > b ? a : b) }')"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
M2IO="$(awk -v a="$M2" 'BEGIN { printf "%.1f", a * 2 }')"

echo
echo "Medians (MB/s of free space covered; 1 MB = 10^6 bytes):"
echo "  dd bs=256K oflag=direct + sync   $DD256"
echo "  dd bs=1M   oflag=direct + sync   $DD1M"
echo "  voidmark-cli method 0            $M0"
echo "  voidmark-cli method 2            $M2   (write + read back: $M2IO MB/s of I/O)"
echo
echo "Ratios:"
echo "  method 0 / dd 256K (same block size)   $(ratio "$M0" "$DD256")   (goal >= 0.95)"
echo "  method 0 / dd best                     $(ratio "$M0" "$BEST")"
echo "  method 2 / dd 256K, per free byte      $(ratio "$M2" "$DD256")   (goal >= 0.45)"
echo "  method 2 / dd best, per free byte      $(ratio "$M2" "$BEST")"
echo "  method 2 I/O / dd 256K                 $(ratio "$M2IO" "$DD256")"
