#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark, fuzz, run and
# package.
# Idempotent and quiet: does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkgconf clang libclang-rt-14-dev
  # libraries
  # (UiTools needs Qt6OpenGLWidgets, whose CMake package comes with libqt6opengl6-dev; a
  # --no-install-recommends install of qt6-tools-dev leaves it out)
  qt6-base-dev qt6-tools-dev libqt6uitools6 libqt6opengl6-dev libplist-dev libglib2.0-dev
  libusb-1.0-0-dev libjson-glib-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev ncompress python3
  # a USB unit emulated below libusb; a private bus with a logind mock
  umockdev libumockdev-dev dbus-daemon python3-dbusmock
  # fonts for the offscreen window; a virtual display, screenshots and window lookup for
  # trying the window by hand and for the fresh-machine check
  fonts-dejavu-core xvfb xauth imagemagick xdotool
  # the Debian packages (scripts/build-deb.sh) and their checks
  build-essential dpkg-dev debhelper lintian appstream desktop-file-utils
  # the uninstaller's credential prompt (pkexec brings polkitd, whose DTD checks the action
  # file with xmllint)
  pkexec libxml2-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
