#!/bin/sh
# Throw-away file-system volumes on loop devices, for trying the program by hand.
#
#   scripts/loopvol.sh create FS SIZE_MIB [--sector 4096] [--direct-io] [--preallocate]
#                             [--label LABEL]
#       FS: ext2 ext4 xfs btrfs vfat exfat ntfs. Prints "IMAGE DEVICE MOUNTPOINT".
#       --preallocate gives the image all its blocks up front (for measuring speed).
#   scripts/loopvol.sh destroy MOUNTPOINT
#       Unmounts, detaches the loop device this script attached, deletes the image.
#
# Needs root. The loop device is always the next free one (losetup -f); only that one is
# ever detached. vfat, exfat and ntfs mount through FUSE, as this kernel has no driver.
set -eu

die() { echo "loopvol: $*" >&2; exit 1; }
export LC_ALL=C

create() {
    [ $# -ge 2 ] || die "usage: create FS SIZE_MIB [--sector 4096] [--direct-io] [--preallocate] [--label LABEL]"
    fs=$1 size=$2
    shift 2
    sector=512 direct="" preallocate="" label=""
    while [ $# -gt 0 ]; do
        case $1 in
        --sector) [ $# -ge 2 ] || die "--sector needs a size"; sector=$2; shift 2 ;;
        --direct-io) direct=1; shift ;;
        --preallocate) preallocate=1; shift ;;
        --label) [ $# -ge 2 ] || die "--label needs a text"; label=$2; shift 2 ;;
        *) die "unknown option: $1" ;;
        esac
    done
    case $fs in ext2 | ext4 | xfs | btrfs | vfat | exfat | ntfs) ;; *) die "unknown file system: $fs" ;; esac
    case $size in '' | *[!0-9]*) die "size must be a number of MiB: $size" ;; esac
    case $sector in 512 | 1024 | 2048 | 4096) ;; *) die "sector size must be 512..4096: $sector" ;; esac
    [ "$(id -u)" -eq 0 ] || die "needs root"

    work=$(mktemp -d "${TMPDIR:-/tmp}/voidmark-loopvol.XXXXXX")
    image=$work/image
    mnt=$work/mnt
    device=""
    cleanup() {
        [ -n "$device" ] && losetup -d "$device" 2>/dev/null || true
        rm -f "$image" "$work/device"
        rmdir "$mnt" "$work" 2>/dev/null || true
    }
    trap cleanup EXIT
    if [ -n "$preallocate" ]; then
        fallocate -l "${size}M" "$image"
    else
        truncate -s "${size}M" "$image"
    fi
    set -- -f --show
    [ "$sector" != 512 ] && set -- "$@" -b "$sector"
    [ -n "$direct" ] && set -- "$@" --direct-io=on
    device=$(losetup "$@" "$image")
    echo "$device" >"$work/device"
    # A cap on the request size that an earlier user set outlives its attachment: the
    # device's own maximum again, so that measurements see the requests it really takes.
    queue="/sys/block/$(basename "$device")/queue"
    cat "$queue/max_hw_sectors_kb" >"$queue/max_sectors_kb"

    case $fs in
    ext2 | ext4) set -- "mkfs.$fs" -F -q -E lazy_itable_init=0,lazy_journal_init=0,nodiscard ;;
    xfs) export TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1; set -- mkfs.xfs -f -q -K ;;
    btrfs)
        set -- mkfs.btrfs -f -q -K
        [ "$size" -lt 256 ] && set -- "$@" --mixed ;;
    vfat) set -- mkfs.vfat ;;
    exfat) set -- mkfs.exfat ;;
    ntfs) set -- mkfs.ntfs -Q -F -s "$sector" ;;
    esac
    if [ -n "$label" ]; then
        if [ "$fs" = vfat ]; then set -- "$@" -n "$label"; else set -- "$@" -L "$label"; fi
    fi
    "$@" "$device" >/dev/null 2>&1 || die "$1 failed on $device"

    mkdir "$mnt"
    case $fs in
    vfat) fusefat -o "rw+,fsname=$device" "$device" "$mnt" >/dev/null 2>&1 ;;
    exfat) mount.exfat-fuse "$device" "$mnt" >/dev/null ;;
    ntfs) ntfs-3g "$device" "$mnt" ;;
    *) mount -t "$fs" "$device" "$mnt" ;;
    esac
    mountpoint -q "$mnt" || die "mounting $fs on $device failed"
    trap - EXIT
    echo "$image $device $mnt"
}

destroy() {
    [ $# -eq 1 ] || die "usage: destroy MOUNTPOINT"
    mnt=${1%/}
    work=$(dirname "$mnt")
    case $(basename "$work") in voidmark-loopvol.*) ;; *) die "not a volume of this script: $mnt" ;; esac
    [ -f "$work/device" ] || die "no device recorded in $work"
    device=$(cat "$work/device")
    [ "$(id -u)" -eq 0 ] || die "needs root"
    if mountpoint -q "$mnt"; then
        sync -f "$mnt" 2>/dev/null || true
        tries=0
        until umount "$mnt" 2>/dev/null; do
            tries=$((tries + 1))
            [ $tries -lt 50 ] || die "cannot unmount $mnt"
            sleep 0.1
        done
    fi
    # A FUSE daemon may still be writing back: wait until nobody holds the device.
    tries=0
    while [ $tries -lt 100 ] && ls -l /proc/[0-9]*/fd 2>/dev/null | grep -q -- "-> $device\$"; do
        tries=$((tries + 1))
        sleep 0.1
    done
    losetup -d "$device"
    rm -f "$work/image" "$work/device"
    rmdir "$mnt" "$work"
}

[ $# -ge 1 ] || die "usage: $0 create FS SIZE_MIB [options] | destroy MOUNTPOINT"
command=$1
shift
case $command in
create) create "$@" ;;
destroy) destroy "$@" ;;
*) die "unknown command: $command" ;;
esac
