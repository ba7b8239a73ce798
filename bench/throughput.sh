#!/bin/sh
# Throughput of the free-space wipe against fio and dd on the same volume, in one run.
#
#   bench/throughput.sh [ROUNDS] [SIZE_MIB] [FS ...]   (root; defaults 5, 4096, ext4 btrfs)
#
# Per file system one volume on a loop device with --direct-io=on, its backing file
# preallocated (so the backing file's page cache flatters nobody). Each round runs, in turn:
#   fio-w  fio: io_uring, direct, 4 MiB, queue 8, end_fsync, writing the free space into one
#          file (on btrfs a no-copy-on-write one, as the wipe's own files are)
#   fio-r  fio reading that file back, direct, in three shapes (4 MiB x 8, 4 MiB x 32,
#          2 MiB x 8); the round's best counts
#   dd     dd if=/dev/zero bs=4M oflag=direct conv=fsync filling the free space
#   m0     voidmark-cli wipe-free-space --method 0 (one pass of zeros, no check)
#   m2     --method 2 (one random pass, read back and checked: 2 sweeps)
#   m3     --method 3 (random then zeros, both checked: 4 sweeps)
# at the default settings (256 KB blocks, direct), --stay-mounted (the sweeps through the
# files only). Caches are dropped between runs; files are deleted after each run (outside
# the timing).
#
# Printed per run: bytes of free space covered, MB/s (10^6 bytes per second of free space
# covered), CPU (user + system over wall time; 100 % is one core) and the mean request
# size the loop device completed for writes and for reads (/sys/block/*/stat).
# Per file system, medians over the rounds with the spread (min-max), and per method its
# fraction of the ideal time, computed per round and then the median:
#   ideal = bytes written / fio-w's rate + bytes read back / fio-r's best rate (same round)
#   fraction = ideal / the method's wall time   (1.00: as fast as fio moves the same bytes)
# For m0 and dd this is their rate over fio-w's (fio's end_fsync counts as their flushes do).
# VOIDMARK_PLAIN_IO=1 in the environment runs the engine one transfer at a time.
set -eu
cd "$(dirname "$0")/.."

ROUNDS="${1:-5}"
SIZE_MIB="${2:-4096}"
[ $# -gt 2 ] && shift 2 || set --
FILESYSTEMS="${*:-ext4 btrfs}"
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
CLI="$(pwd)/$BUILD_DIR/voidmark-cli"

if [ "$(id -u)" -ne 0 ]; then
    echo "throughput.sh: run as root (loop device, mount)" >&2
    exit 2
fi
command -v fio >/dev/null || { echo "throughput.sh: needs fio (scripts/install-deps.sh)" >&2; exit 2; }
if [ ! -x "$CLI" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target voidmark-cli
fi

. ./scripts/loopvol-lib.sh
loopvol_begin voidmark-bench
HUGE_BEFORE="$(cat /proc/sys/vm/nr_hugepages)"
FIO_MEM=""
# Run by the clean-up before the work folder goes: fio's huge pages given back.
fio_memory_cleanup() {
    if [ -n "$FIO_MEM" ]; then
        umount "$WORK/huge" || true
    fi
    echo "$HUGE_BEFORE" >/proc/sys/vm/nr_hugepages
}
LOOPVOL_AT_EXIT=fio_memory_cleanup

# fio's buffers in huge pages, as the engine's are, so that its requests are as large as
# the device takes whatever the machine's memory looks like (ordinary pages gave 512 KiB or
# 1 MiB requests at random): 2 MiB pages reserved for the run and given back at its end,
# through a hugetlbfs mount. Where they cannot be had, fio keeps ordinary pages and says so.
FIO_HUGE_PAGES=72 # 32 transfers of 4 MiB in flight, and some to spare
echo $((HUGE_BEFORE + FIO_HUGE_PAGES)) >/proc/sys/vm/nr_hugepages
mkdir "$WORK/huge"
if [ "$(awk '/^HugePages_Free/ { print $2 }' /proc/meminfo)" -ge "$FIO_HUGE_PAGES" ] &&
    mount -t hugetlbfs -o pagesize=2M none "$WORK/huge"; then
    FIO_MEM="--iomem=mmaphuge:$WORK/huge/fio.mem --hugepage-size=2m"
    echo "fio buffers: huge pages"
else
    echo "throughput.sh: no huge pages to be had; fio's buffers are ordinary pages" >&2
fi

now_ns() { date +%s%N; }
settle() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}
# "read_ios read_sectors write_ios write_sectors" of the loop device.
devstat() { awk '{ print $1, $3, $5, $7 }' "/sys/block/$(basename "$DEV")/stat"; }
# Mean KiB per completed request, writes then reads, between two devstat lines.
reqkib() {
    printf '%s %s\n' "$1" "$2" | awk '{
        wi = $7 - $3; ws = $8 - $4; ri = $5 - $1; rs = $6 - $2
        printf "%.0f %.0f", (wi > 0 ? ws * 512 / wi / 1024 : 0), (ri > 0 ? rs * 512 / ri / 1024 : 0) }'
}
cpu_of() { tail -n 1 "$WORK/time.txt" | awk '{ if ($1 > 0) printf "%.0f", ($2 + $3) / $1 * 100; else print 0 }'; }
free_bytes() { df -B1 --output=avail "$MNT" | tail -n 1 | tr -d ' '; }

# Each run prints "bytes nanoseconds cpu% write_req_kib read_req_kib".
run_dd() {
    settle
    s0="$(devstat)"
    t0="$(now_ns)"
    # dd stops at the full drive before its own fsync: the file is synced after it.
    /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" sh -c \
        'dd if=/dev/zero of="$1" bs=4M oflag=direct conv=fsync status=none 2>/dev/null; sync "$1"' \
        sh "$MNT/fill" || true
    t1="$(now_ns)"
    s1="$(devstat)"
    bytes="$(stat -c %s "$MNT/fill")"
    rm -f "$MNT/fill"
    sync
    echo "$bytes $((t1 - t0)) $(cpu_of) $(reqkib "$s0" "$s1")"
}
# fio writes the free space (whole 4 MiB) into one file, kept for fio-r.
run_fio_write() {
    settle
    size=$(($(free_bytes) / 4194304 * 4194304 - 8388608))
    : >"$MNT/fio.dat"
    [ "$FS" = btrfs ] && chattr +C "$MNT/fio.dat"
    s0="$(devstat)"
    t0="$(now_ns)"
    # shellcheck disable=SC2086 # FIO_MEM is a list of options
    /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" fio --name=w --filename="$MNT/fio.dat" \
        --rw=write --bs=4M --iodepth=8 --ioengine=io_uring --direct=1 --end_fsync=1 \
        --size="$size" $FIO_MEM >/dev/null
    t1="$(now_ns)"
    s1="$(devstat)"
    echo "$size $((t1 - t0)) $(cpu_of) $(reqkib "$s0" "$s1")"
}
# The best of fio's read shapes over the file fio-w left, then the file is deleted.
run_fio_read() {
    best=""
    for shape in 4M:8 4M:32 2M:8; do
        settle
        s0="$(devstat)"
        t0="$(now_ns)"
        # shellcheck disable=SC2086 # FIO_MEM is a list of options
        /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" fio --name=r --filename="$MNT/fio.dat" \
            --rw=read --bs="${shape%:*}" --iodepth="${shape#*:}" --ioengine=io_uring \
            --direct=1 $FIO_MEM >/dev/null
        t1="$(now_ns)"
        s1="$(devstat)"
        line="$(stat -c %s "$MNT/fio.dat") $((t1 - t0)) $(cpu_of) $(reqkib "$s0" "$s1")"
        # shellcheck disable=SC2086
        if [ -z "$best" ] || [ "$((t1 - t0))" -lt "$(echo $best | cut -d' ' -f2)" ]; then
            best="$line"
        fi
    done
    rm -f "$MNT/fio.dat"
    sync
    echo "$best"
}
run_cli() {
    method="$1"
    settle
    s0="$(devstat)"
    t0="$(now_ns)"
    # Exit 1 is a run that went through but names free space it could not reach (kept
    # mounted, a file system's own reserves): timed all the same. Anything else stops here.
    status=0
    /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" "$CLI" wipe-free-space V: \
        --method "$method" --yes --stay-mounted --on-error abort >"$WORK/out.txt" \
        2>"$WORK/err.txt" || status=$?
    if [ "$status" -gt 1 ]; then
        cat "$WORK/err.txt" >&2
        echo "throughput.sh: voidmark-cli failed ($status)" >&2
        exit 1
    fi
    t1="$(now_ns)"
    s1="$(devstat)"
    # "Free space of drive V: 1234.5 MiB": the bytes the wipe covered.
    mib="$(sed -n 's/^Free space of drive V: \([0-9.]*\) MiB$/\1/p' "$WORK/err.txt")"
    bytes="$(awk -v m="$mib" 'BEGIN { printf "%.0f", m * 1048576 }')"
    echo "$bytes $((t1 - t0)) $(cpu_of) $(reqkib "$s0" "$s1")"
}

mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f", b / (ns / 1e9) / 1e6 }'; }
# "median min-max" of the numbers on standard input.
stats() {
    sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.2f %.2f-%.2f", m, v[1], v[NR] }'
}

echo "Shared machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for FS in $FILESYSTEMS; do
    loopvol_create "$FS" "$SIZE_MIB" --direct-io --preallocate --label BENCH
    loopvol_map_drive v

    # A first fill, not counted: the loop device's backing file converts its preallocated
    # extents on their first write, which would slow whichever run came first.
    run_dd >/dev/null

    echo
    echo "Volume: ${SIZE_MIB} MiB $FS on $DEV (direct-io=on), $ROUNDS rounds"
    printf "%-6s %-6s %12s %9s %5s %8s %8s\n" round tool bytes "MB/s" "CPU%" "wr KiB" "rd KiB"
    : >"$WORK/results"
    r=1
    while [ "$r" -le "$ROUNDS" ]; do
        for tool in fio-w fio-r dd m0 m2 m3; do
            # An assignment keeps the exit status of a failed run, so set -e stops here.
            case "$tool" in
            fio-w) result="$(run_fio_write)" ;;
            fio-r) result="$(run_fio_read)" ;;
            dd) result="$(run_dd)" ;;
            m0) result="$(run_cli 0)" ;;
            m2) result="$(run_cli 2)" ;;
            m3) result="$(run_cli 3)" ;;
            esac
            # shellcheck disable=SC2086
            set -- $result
            rate="$(mbps "$1" "$2")"
            printf "%-6s %-6s %12s %9s %5s %8s %8s\n" "$r" "$tool" "$1" "$rate" "$3" "$4" "$5"
            echo "$r $tool $1 $2 $rate $3 $4 $5" >>"$WORK/results"
        done
        r=$((r + 1))
    done

    # Per round: the fraction of the ideal time (see the head of this file).
    awk '
        { bytes[$1, $2] = $3; ns[$1, $2] = $4; rounds[$1] = 1 }
        END {
            for (r in rounds) {
                w = bytes[r, "fio-w"] / ns[r, "fio-w"]; rd = bytes[r, "fio-r"] / ns[r, "fio-r"]
                print "dd", (bytes[r, "dd"] / w) / ns[r, "dd"]
                print "m0", (bytes[r, "m0"] / w) / ns[r, "m0"]
                print "m2", (bytes[r, "m2"] / w + bytes[r, "m2"] / rd) / ns[r, "m2"]
                print "m3", (2 * bytes[r, "m3"] / w + 2 * bytes[r, "m3"] / rd) / ns[r, "m3"]
            }
        }' "$WORK/results" >"$WORK/fractions"

    col() { awk -v t="$1" -v c="$2" '$2 == t { print $c }' "$WORK/results" | stats; }
    echo
    echo "$FS medians (min-max) over $ROUNDS rounds:"
    printf "  %-46s %-18s %-11s %-11s %s\n" run "MB/s" "wr req KiB" "rd req KiB" "of ideal time"
    for tool in fio-w fio-r dd m0 m2 m3; do
        case "$tool" in
        fio-w) label="fio write 4M x8 end_fsync" ;;
        fio-r) label="fio read, best of 4M x8, 4M x32, 2M x8" ;;
        dd) label="dd bs=4M oflag=direct conv=fsync" ;;
        m0) label="method 0 (zeros, 1 sweep)" ;;
        m2) label="method 2 (random + check, 2 sweeps)" ;;
        m3) label="method 3 (random, zeros, both checked: 4 sweeps)" ;;
        esac
        fraction=""
        case "$tool" in
        dd | m0 | m2 | m3) fraction="$(awk -v t="$tool" '$1 == t { print $2 }' "$WORK/fractions" | stats)" ;;
        esac
        printf "  %-46s %-18s %-11s %-11s %s\n" "$label" "$(col "$tool" 5)" \
            "$(col "$tool" 7 | cut -d' ' -f1)" "$(col "$tool" 8 | cut -d' ' -f1)" "$fraction"
    done
    loopvol_destroy
done
