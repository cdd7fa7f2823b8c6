#!/usr/bin/env bash
# Builds the Debian packages vesk-qm7-driver, vesk-qm7-updater and vesk-qm7-uninstaller from
# this checkout (its working tree, uncommitted changes included) into build/deb/, then checks
# them: lintian (no error, no warning), desktop-file-validate on the desktop entries and
# appstreamcli on the AppStream files. Needs only Debian's mirror (scripts/install-deps.sh).
# The build runs in a copy under build/deb-src/, so nothing is written outside build/.
#   NV_DEB_JOBS   parallel build jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

top=$PWD
src=build/deb-src
out=build/deb
version=$(dpkg-parsechangelog -S Version)
tree=$src/vesk-qm7-tools-$version

echo "== copying the checkout to $tree"
rm -rf "$src" "$out"
mkdir -p "$tree" "$out"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones not ignored; deleted ones are left out.
  git ls-files -z --cached --others --exclude-standard |
    (while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
    tar --null -T - -cf - | tar -xf - -C "$tree"
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi

log=$src/dpkg-buildpackage.log
echo "== dpkg-buildpackage (output in $log)"
if ! (
  cd "$tree"
  export DEB_BUILD_OPTIONS="noddebs parallel=${NV_DEB_JOBS:-$(nproc)}${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
  dpkg-buildpackage -us -uc -b
) >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole output is in $log" >&2
  exit 1
fi
mv "$src"/*.deb "$out"/
rm -rf "$tree"

failed=()
echo "== lintian"
lintian --fail-on error,warning --info "$out"/*.deb || failed+=(lintian)

echo "== runtime dependencies"
for deb in "$out"/*.deb; do
  # Shared libraries' runtime packages only: installing must pull in no development package.
  dev=$(dpkg-deb -f "$deb" Depends | sed 's/[,|]/\n/g' | sed -n 's/^ *\([^ (]*-dev\)\b.*/\1/p')
  [ -z "$dev" ] || failed+=("$(basename "$deb") depends on ${dev//$'\n'/ }")
  echo "$(dpkg-deb -f "$deb" Package): $(dpkg-deb -f "$deb" Depends)"
done

# The desktop entries and AppStream files as the packages ship them.
unpacked=$src/unpacked
mkdir -p "$unpacked"
for deb in "$out"/*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
echo "== desktop-file-validate"
for f in "$unpacked"/usr/share/applications/*.desktop; do
  desktop-file-validate "$f" || failed+=("desktop-file-validate $(basename "$f")")
done
echo "== appstreamcli validate"
for f in "$unpacked"/usr/share/metainfo/*.xml; do
  appstreamcli validate --no-net "$f" || failed+=("appstreamcli $(basename "$f")")
done
rm -rf "$unpacked"

if [ ${#failed[@]} -gt 0 ]; then
  echo "build-deb: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "packages in $top/$out:"
ls -1 "$out"
