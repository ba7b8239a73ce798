#!/bin/sh
# Shows the secure format on a throw-away volume: installs and builds, makes a 256 MiB ext4
# image on a loop device, writes files full of a random secret into it and deletes them,
# maps the volume to drive V: in a throw-away config dir, runs
# `voidmark-cli secure-format V: --yes`, and counts the copies of the secret in the raw
# image before and after. Everything it made is removed at the end, also on Ctrl-C.
# Needs root (loop devices, mount, mkfs).
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh: run as root (it attaches a loop device and formats it)" >&2
    exit 2
fi

./scripts/install-deps.sh
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target voidmark-cli
CLI="$(pwd)/$BUILD_DIR/voidmark-cli"

. ./scripts/loopvol-lib.sh
loopvol_begin voidmark-demo

echo "== Making a 256 MiB ext4 volume"
loopvol_create ext4 256 --label DEMO
echo "   $DEV mounted at $MNT"

SECRET="voidmark-demo-secret-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
echo "== Writing 8 files of 4 MiB full of the secret line $SECRET, then deleting them"
for i in 1 2 3 4 5 6 7 8; do
    yes "$SECRET" | head -c 4194304 >"$MNT/secret-$i.txt"
done
sync
rm -f "$MNT"/secret-*.txt
sync

count_copies() {
    sync
    grep -a -o -F "$SECRET" "$IMAGE" | wc -l | tr -d ' '
}
BEFORE="$(count_copies)"
echo "   copies of the secret in the raw image after deleting the files: $BEFORE"

echo "== Mapping the volume to drive V: in a throw-away config dir"
loopvol_map_drive v
"$CLI" drives

echo "== voidmark-cli secure-format V: --yes"
set +e
"$CLI" secure-format V: --yes
RC=$?
set -e

AFTER="$(count_copies)"
echo "== Result"
echo "   voidmark-cli exit code:               $RC"
echo "   copies of the secret before:          $BEFORE"
echo "   copies of the secret after:           $AFTER"
echo "   files on the volume now:              $(ls -A "$MNT" | tr '\n' ' ')"
if [ "$RC" -eq 0 ] && [ "$AFTER" -eq 0 ] && [ "$BEFORE" -gt 0 ]; then
    echo "   the secret is gone."
else
    echo "demo.sh: the secret was not destroyed as expected" >&2
    exit 1
fi
