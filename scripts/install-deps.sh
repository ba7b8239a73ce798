#!/bin/sh
# Installs everything the build, the tests, the benchmarks and the demo need on a
# fresh Debian machine. Idempotent: packages already present are left alone.
set -eu

PACKAGES="cmake ninja-build g++ pkg-config git
libgtest-dev libgmock-dev libbenchmark-dev
libmount-dev libblkid-dev libisal-dev liburing-dev libexpected-dev nlohmann-json3-dev libcli11-dev libfuse3-dev
xfslibs-dev libext2fs-dev
qt6-base-dev xvfb xauth fonts-dejavu-core fonts-liberation binutils
desktop-file-utils libxml2-utils scdoc appstream
util-linux mount fuse3 kmod
e2fsprogs dosfstools fusefat exfatprogs exfat-fuse ntfs-3g xfsprogs btrfs-progs
clang-format python3-jsonschema time
sudo pkexec polkitd dbus"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
