#!/usr/bin/env bash
# Installs nvkerneld's device software from a build tree into a scratch root (DESTDIR) and
# checks it: the daemon, the udev rule and the systemd unit where udev and systemd read them,
# the unit with systemd-analyze (verify, security) and the rule with udevadm, each where the
# tool is there; a missing tool is said, not failed.
#   scripts/check-device-software.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: check-device-software.sh BUILD_DIR}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nvk-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

DESTDIR="$scratch" cmake --install "$build" --component nvkerneld >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
rules="$scratch$(cache NVK_UDEV_RULES_DIR)/70-vesk-qm7.rules"
unit="$scratch$(cache NVK_SYSTEMD_UNIT_DIR)/nvkerneld.service"
daemon="$scratch$prefix/bin/nvkerneld"

fail() { echo "check-device-software: $*" >&2; exit 1; }
[ -x "$daemon" ] || fail "no daemon at $daemon"
[ -f "$rules" ] || fail "no udev rule at $rules"
[ -f "$unit" ] || fail "no systemd unit at $unit"
grep -q "ExecStart=$prefix/bin/nvkerneld --usb --root /run/nvkernel" "$unit" || fail "the unit does not start the installed daemon"
for word in 'TAG+="uaccess"' 'GROUP="audio"' 'TAG+="systemd"' 'ENV{SYSTEMD_WANTS}+="nvkerneld.service"'; do
  grep -qF "$word" "$rules" || fail "the rule lacks $word"
done
echo "installed: $daemon, $rules, $unit"

if command -v systemd-analyze >/dev/null; then
  # A copy whose ExecStart names the daemon in the scratch root (verify wants it to exist).
  mkdir "$scratch/verify"
  sed "s|^ExecStart=$prefix/bin/nvkerneld|ExecStart=$daemon|" "$unit" >"$scratch/verify/nvkerneld.service"
  out=$(systemd-analyze verify --man=no "$scratch/verify/nvkerneld.service" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  # The exposure score ends the table: "→ Overall exposure level for nvkerneld.service: 1.2 OK"
  score=$(systemd-analyze security --offline=yes --no-pager "$scratch/verify/nvkerneld.service" 2>/dev/null | \
          sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "systemd-analyze security gave no score"
  awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' || fail "exposure $score is above 3.0"
  echo "systemd-analyze: the unit verifies, exposure $score"
else
  echo "systemd-analyze not found: the unit is not verified"
fi

if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify --resolve-names=never "$rules" || fail "udevadm verify"
  echo "udevadm verify: the rule checks out"
else
  echo "udevadm verify not found (udev before 254, or no udev): the rule is checked by its words only"
fi
