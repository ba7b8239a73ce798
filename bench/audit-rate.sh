#!/bin/sh
# Read rate of the free-space audit against dd reading the same free extents, in one run.
#
#   bench/audit-rate.sh [ROUNDS] [SIZE_MIB]        (root; defaults 3 rounds, 1024 MiB)
#
# One ext4 volume on a loop device with --direct-io=on (its backing file preallocated, so
# the backing file's page cache flatters nobody), filled with a file of random data that is
# then deleted, so the free space holds something to classify. The free extents are read
# from the file system's map (xfs_io fsmap). Each round runs, in turn, with caches dropped
# before each:
#   dd     dd iflag=direct bs=4M of every free extent, one after the other (one transfer
#          in flight)
#   audit  voidmark-cli audit V: (several direct reads in flight, every block classified)
#   find   voidmark-cli audit V: --find FILE (also every 512-byte piece looked up)
# Reported per tool: the median over the rounds of the rate (MB/s: 10^6 bytes of free space
# per second) and of the CPU the run took (user + system over wall time; 100 % is one core).
#
#   VOIDMARK_BASELINE_CLI=PATH   also runs that voidmark-cli (an earlier build) as audit-base
#                                and find-base in every round, so a change is compared with
#                                what it replaces under the same load
set -eu
cd "$(dirname "$0")/.."

ROUNDS="${1:-3}"
SIZE_MIB="${2:-1024}"
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
CLI="$(pwd)/$BUILD_DIR/voidmark-cli"
BASELINE="${VOIDMARK_BASELINE_CLI:-}"
if [ -n "$BASELINE" ] && [ ! -x "$BASELINE" ]; then
    echo "audit-rate.sh: VOIDMARK_BASELINE_CLI is not a program: $BASELINE" >&2
    exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "audit-rate.sh: run as root (loop device, mount, the free-space map)" >&2
    exit 2
fi
if [ ! -x "$CLI" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target voidmark-cli
fi

. ./scripts/loopvol-lib.sh
loopvol_begin voidmark-audit-bench

loopvol_create ext4 "$SIZE_MIB" --direct-io --preallocate --label AUDIT
loopvol_map_drive v

# Old data in the free space: random bytes over most of it, deleted.
dd if=/dev/urandom of="$MNT/old" bs=4M count=$((SIZE_MIB * 9 / 40)) status=none
sync
rm -f "$MNT/old"
sync
head -c 65536 /dev/urandom >"$WORK/find.bin"

# The free extents as "OFFSET LENGTH" in bytes: xfs_io prints 512-byte units, first and
# last inclusive; special_0:1 is the owner of free space.
xfs_io -r -c "fsmap -m" "$MNT" |
    awk -F, '$6 == "special_0:1" { printf "%.0f %.0f\n", $4 * 512, ($5 - $4 + 1) * 512 }' \
        >"$WORK/extents.txt"
FREE_BYTES="$(awk '{ s += $2 } END { printf "%.0f", s }' "$WORK/extents.txt")"
if [ "$FREE_BYTES" -le 0 ]; then
    echo "audit-rate.sh: no free extents read from the map" >&2
    exit 1
fi

now_ns() { date +%s%N; }
settle() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}
cpu_of() { tail -n 1 "$WORK/time.txt" | awk '{ if ($1 > 0) printf "%.0f", ($2 + $3) / $1 * 100; else print 0 }'; }

# Prints "nanoseconds cpu%" of one run of the command.
timed() {
    settle
    t0="$(now_ns)"
    /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" "$@" >"$WORK/out.txt" 2>&1 || {
        cat "$WORK/out.txt" >&2
        exit 1
    }
    t1="$(now_ns)"
    echo "$((t1 - t0)) $(cpu_of)"
}
# dd reads every free extent in turn, in a script of its own so that time(1) can run it.
cat >"$WORK/dd-extents.sh" <<SCRIPT
while read -r offset length; do
    dd if="$DEV" of=/dev/null bs=4M iflag=direct,skip_bytes,count_bytes \\
        skip="\$offset" count="\$length" status=none
done <"$WORK/extents.txt"
SCRIPT

: >"$WORK/results.txt"
round=1
while [ "$round" -le "$ROUNDS" ]; do
    echo "dd $(timed sh "$WORK/dd-extents.sh")" >>"$WORK/results.txt"
    echo "audit $(timed "$CLI" audit V:)" >>"$WORK/results.txt"
    echo "find $(timed "$CLI" audit V: --find "$WORK/find.bin")" >>"$WORK/results.txt"
    if [ -n "$BASELINE" ]; then
        echo "audit-base $(timed "$BASELINE" audit V:)" >>"$WORK/results.txt"
        echo "find-base $(timed "$BASELINE" audit V: --find "$WORK/find.bin")" >>"$WORK/results.txt"
    fi
    round=$((round + 1))
done

echo "free space: $FREE_BYTES bytes in $(wc -l <"$WORK/extents.txt") extents on $DEV" \
    "(ext4, loop --direct-io, $SIZE_MIB MiB); $ROUNDS rounds, medians"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
tools="dd audit find"
if [ -n "$BASELINE" ]; then
    tools="$tools audit-base find-base"
fi
for tool in $tools; do
    ns="$(awk -v t="$tool" '$1 == t { print $2 }' "$WORK/results.txt" | median)"
    cpu="$(awk -v t="$tool" '$1 == t { print $3 }' "$WORK/results.txt" | median)"
    awk -v tool="$tool" -v bytes="$FREE_BYTES" -v ns="$ns" -v cpu="$cpu" \
        'BEGIN { printf "%-10s %8.1f MB/s  %4.0f %% CPU\n", tool, bytes / (ns / 1e9) / 1e6, cpu }'
done
