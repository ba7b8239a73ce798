#!/bin/sh
# Builds the Debian package dist/voidmark_<version>_<arch>.deb from a clean build tree
# (build-deb/, made afresh) and checks it with lintian. Needs what the build needs
# (scripts/install-deps.sh) plus dpkg-dev (dpkg-shlibdeps computes the library
# dependencies) and lintian, which it installs when missing.
#
#   scripts/package.sh
#   sudo apt install ./dist/voidmark_*.deb      # and: sudo apt purge voidmark
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
missing=""
for p in dpkg-dev lintian file; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

BUILD_DIR="${VOIDMARK_PACKAGE_BUILD_DIR:-build-deb}"
rm -rf "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOIDMARK_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
    -DVOIDMARK_POLKIT_ACTIONS_DIR=share/polkit-1/actions >/dev/null
cmake --build "$BUILD_DIR"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
mkdir -p dist
deb=$(ls "$BUILD_DIR"/voidmark_*.deb)
cp "$deb" dist/
deb="dist/$(basename "$deb")"
# Errors fail the script; the warnings that remain are explained in cmake/debian/lintian-suppressed.
lintian --fail-on error --suppress-tags-from-file cmake/debian/lintian-suppressed "$deb"
echo "package: $deb"
