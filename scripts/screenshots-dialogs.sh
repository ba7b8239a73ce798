#!/bin/sh
# Renders the dialogs (wipe methods with a standard and a user-defined method selected,
# options, about, help viewer) to build/screenshots/ on the offscreen platform.
#   scripts/screenshots-dialogs.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
cmake --build "$build" --target dialog_screenshots -j2
mkdir -p "$build/screenshots"
QT_QPA_PLATFORM=offscreen "$build/dialog_screenshots" "$build/screenshots"
