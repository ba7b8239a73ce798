#!/bin/sh
# Renders every window and dialog of the desktop program to PNG files in
# build/screenshots/ (or $VOIDMARK_BUILD_DIR/screenshots/), headless with Qt's offscreen
# platform and the project's fonts. As root the format dialog is shown on a throw-away
# loop-mounted volume, also while it writes zeros. Three sets: the default font, twice the
# scale (scale2/), and a 14 pt desktop font (font14/).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${VOIDMARK_BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOIDMARK_WERROR=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target ui_screenshots dialog_screenshots
mkdir -p "$BUILD_DIR/screenshots"
QT_QPA_PLATFORM=offscreen "$BUILD_DIR/ui_screenshots" "$BUILD_DIR/screenshots"
# The methods, options and about dialogs and the help viewer.
QT_QPA_PLATFORM=offscreen "$BUILD_DIR/dialog_screenshots" "$BUILD_DIR/screenshots"
# The same at twice the scale, as on a high-density screen: nothing may be clipped.
mkdir -p "$BUILD_DIR/screenshots/scale2"
QT_SCALE_FACTOR=2 QT_QPA_PLATFORM=offscreen "$BUILD_DIR/ui_screenshots" "$BUILD_DIR/screenshots/scale2"
QT_SCALE_FACTOR=2 QT_QPA_PLATFORM=offscreen "$BUILD_DIR/dialog_screenshots" "$BUILD_DIR/screenshots/scale2"
# The same with a 14 pt desktop font, as a user who needs larger text sets it.
mkdir -p "$BUILD_DIR/screenshots/font14"
VOIDMARK_SCREENSHOT_FONT_PT=14 QT_QPA_PLATFORM=offscreen "$BUILD_DIR/ui_screenshots" "$BUILD_DIR/screenshots/font14"
VOIDMARK_SCREENSHOT_FONT_PT=14 QT_QPA_PLATFORM=offscreen "$BUILD_DIR/dialog_screenshots" "$BUILD_DIR/screenshots/font14"
