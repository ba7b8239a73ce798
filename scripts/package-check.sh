#!/bin/sh
# Installs the Debian package into a fresh Debian system made for the check (a chroot in
# build-chroot/, made with mmdebstrap from Debian's mirror), checks what a user sees, purges
# it and lists every file the package left behind. Needs root and the network.
#
#   scripts/package.sh && sudo scripts/package-check.sh dist/voidmark_*.deb
set -eu
cd "$(dirname "$0")/.."
deb="${1:?usage: scripts/package-check.sh dist/voidmark_VERSION_ARCH.deb}"
[ -f "$deb" ] || { echo "no such package: $deb" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then echo "package-check.sh must run as root (it makes a chroot)" >&2; exit 1; fi
if ! command -v mmdebstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null
fi

root="$(pwd)/build-chroot"
cleanup() {
    for m in proc dev/pts dev sys; do
        if mountpoint -q "$root/$m"; then umount -l "$root/$m"; fi
    done
}
trap cleanup EXIT
cleanup
rm -rf "$root"
# The tools the checks use, installed before the first snapshot so that only the package
# and what it pulls in differ.
mmdebstrap --variant=apt --include=ca-certificates,man-db,bash-completion,appstream \
    bookworm "$root" http://deb.debian.org/debian >/dev/null 2>&1
for m in proc sys dev dev/pts; do mount --bind "/$m" "$root/$m"; done
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

snapshot() {
    in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp \
        -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \
        -o -path /root \) -prune -o -print | sort
}
snapshot >"$root/../build-chroot.before"

# mmdebstrap leaves no package lists behind.
in_root apt-get update -qq >/dev/null
cp "$deb" "$root/tmp/"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "/tmp/$1" >/dev/null' \
    sh "$(basename "$deb")"
echo "== installed: $(in_root dpkg-query -W -f='${Package} ${Version}' voidmark)"
in_root voidmark-cli --version
in_root sh -c 'man -l /usr/share/man/man1/voidmark-cli.1.gz | head -3'
in_root sh -c 'man -l /usr/share/man/man1/voidmark.1.gz | head -3'
# bash-completion loads a command's completion when it is first asked for; ask as it does.
in_root bash -c '. /usr/share/bash-completion/bash_completion && _completion_loader voidmark-cli; complete -p voidmark-cli'
in_root appstreamcli validate --no-net /usr/share/metainfo/com.quorvane.voidmark.metainfo.xml
# Let the programs write what they write at run time, so that purge has it to remove.
in_root voidmark-cli drives >/dev/null || true
in_root mkdir -p /var/lib/quorvane /etc/quorvane
in_root touch /var/lib/quorvane/run.journal /etc/quorvane/system.reg

in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq --autoremove voidmark >/dev/null'
snapshot >"$root/../build-chroot.after"
left=$(comm -13 "$root/../build-chroot.before" "$root/../build-chroot.after")
if [ -n "$left" ]; then
    echo "== left behind after purge:"
    echo "$left"
    exit 1
fi
echo "== purged: nothing left behind"
