#!/usr/bin/env bash
# Installs a build tree into a scratch root whole and once per component that debian/rules
# gives a package, and fails when a file is in no package or in two, or when a package lacks
# what makes it work once installed: the updater under its own name beside the bundle that
# name finds, the rule and the AppStream driver component that names its USB ids.
#   check_install_components.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=${1:?usage: check_install_components.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: check_install_components.sh SOURCE_DIR BUILD_DIR}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nv-components-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_install_components: $*" >&2; exit 1; }

pairs=$(sed -n 's/^PACKAGE_COMPONENTS := //p' "$src/debian/rules")
[ -n "$pairs" ] || fail "no PACKAGE_COMPONENTS in debian/rules"
DESTDIR="$scratch/whole" cmake --install "$build" --prefix /usr >/dev/null
dirs=()
for pair in $pairs; do
  pkg=${pair%%:*}
  DESTDIR="$scratch/$pkg" cmake --install "$build" --prefix /usr --component "${pair#*:}" >/dev/null
  dirs+=("$scratch/$pkg")
done
(cd "$src" && debian/check-components "$scratch/whole" "${dirs[@]}") || fail "the components do not split the install"

# has PKG FILE: FILE must be installed by PKG.
has() { [ -e "$scratch/$1$2" ] || [ -L "$scratch/$1$2" ] || fail "$1 lacks $2"; }
has vesk-qm7-updater /usr/bin/vesk-qm7-updater
has vesk-qm7-updater /usr/share/vesk-qm7/vesk-qm7-updater/Info.plist
has vesk-qm7-updater /usr/share/vesk-qm7/vesk-qm7-updater/Resources/main.ui
has vesk-qm7-updater /usr/share/applications/vesk-qm7-updater.desktop
[ ! -e "$scratch/whole/usr/bin/updater" ] || fail "a command named updater is installed"
grep -qx 'Exec=vesk-qm7-updater' "$scratch/vesk-qm7-updater/usr/share/applications/vesk-qm7-updater.desktop" ||
  fail "the updater's menu entry does not start vesk-qm7-updater"
has vesk-qm7-uninstaller /usr/bin/vesk-qm7-uninstaller
has vesk-qm7-driver /usr/bin/nvkerneld

# The rule's ids, as udev matches them, and the modalias that announces them.
rule=$(find "$scratch/vesk-qm7-driver" -name 70-vesk-qm7.rules)
[ -n "$rule" ] || fail "vesk-qm7-driver lacks its udev rule"
vendor=$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]*\)".*/\1/p' "$rule")
product=$(sed -n 's/.*ATTR{idProduct}=="\([0-9a-f]*\)".*/\1/p' "$rule")
modalias="usb:v${vendor^^}p${product^^}d*"
grep -qF "<modalias>$modalias</modalias>" \
  "$scratch/vesk-qm7-driver/usr/share/metainfo/com.norvane.vesk_qm7.driver.metainfo.xml" ||
  fail "the driver's AppStream component does not provide $modalias"
echo "the install splits into $pairs; $modalias announced"
