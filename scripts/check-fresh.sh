#!/usr/bin/env bash
# Runs the two README commands on a machine that has never seen the project: a minimal
# Debian 12 root, freshly bootstrapped from this machine's own package mirror, with a clean
# clone of HEAD in root's home (mode 0700). In it: the test command, then the main command
# under a virtual display until the window shows the simulated device's version; the window
# is photographed, closed by SIGTERM to the main command, and the daemon and its root must
# be gone afterwards. Then the Debian packages: built there with scripts/build-deb.sh (lintian,
# desktop-file-validate, appstreamcli), installed with apt; the installed updater must show the
# installed daemon's simulated unit; the installed uninstaller, run as root, clicked, must end
# "completly removed" with the driver and updater packages purged and their files gone; last,
# purging the rest must leave no file of ours on the root. The root is taken down on every
# exit; logs stay in the printed folder.
#   --all             every test configuration in the root (default: debug only)
#   NV_FRESH_CONFIGS  the root's test configurations (overrides --all)
#   NV_FRESH_WAIT     seconds the main command may take to build and show the device (900)
#   NV_FUZZ_SECONDS   passed on to the root's test command
# shellcheck disable=SC2317  # cleanup and its helpers are reached from traps
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"

case "${1:-}" in
  "") CONFIGS=${NV_FRESH_CONFIGS:-debug} ;;
  --all) CONFIGS=${NV_FRESH_CONFIGS:-"debug asan tsan fuzz"} ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac
case " $CONFIGS " in
  *" fresh "*) echo "check-fresh: cannot run itself inside the root" >&2; exit 2 ;;
  *[!\ ]*) ;;
  *) echo "check-fresh: no configuration to test in the root" >&2; exit 2 ;;
esac
WAIT=${NV_FRESH_WAIT:-900}
TITLE="VESK:QM7 Firmware Updater 1.4.1 (kA)"
STATUS="Current firmware version is 1.4.0 (kA)"
SRC=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
COMMIT=$(git -C "$SRC" rev-parse HEAD)
CACHE=/var/cache/apt/archives   # downloads only: every package is still installed anew

LOGS=$(mktemp -d /tmp/nv-fresh-logs-XXXXXX)
R=""
CHILD=""
STEP=""
FAILED=()
START=$SECONDS

root_pids() {
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$R" ]; then echo "${p#/proc/}"; fi
  done
}

stop_root_processes() {
  local pids
  pids=$(root_pids)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 50); do [ -z "$(root_pids)" ] && return 0; sleep 0.2; done
  # shellcheck disable=SC2046
  kill -KILL $(root_pids) 2>/dev/null || true
  sleep 0.5
}

kill_tree() {
  local c
  for c in $(ps -o pid= --ppid "$1"); do kill_tree "$c"; done
  kill -TERM "$1" 2>/dev/null || true
}

cleanup() {
  local rc=$? m
  trap - EXIT INT TERM HUP
  [ -z "$CHILD" ] || kill_tree "$CHILD"
  if [ -n "$R" ]; then
    stop_root_processes
    while read -r m; do
      umount "$m" 2>/dev/null || umount -l "$m"
    done < <(awk -v r="$R" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r)
    if awk -v r="$R" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
      echo "check-fresh: $R is still mounted; left in place" >&2
      rc=1
    else
      rmdir "$R"
    fi
  fi
  [ "$rc" -eq 0 ] && [ ${#FAILED[@]} -gt 0 ] && rc=1
  if [ "$rc" -eq 0 ]; then
    echo "fresh check passed in $((SECONDS - START)) s (commit $COMMIT, configurations: $CONFIGS)"
  else
    echo "fresh check FAILED${FAILED[*]:+: ${FAILED[*]}}" >&2
  fi
  echo "logs: $LOGS"
  exit "$rc"
}
interrupted() { FAILED+=("${STEP:-start} (interrupted by SIG$1)"); exit "$2"; }
trap cleanup EXIT
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM
trap 'interrupted HUP 129' HUP

# step NAME COMMAND...: runs COMMAND in the background (so that a signal ends this script at
# once) with its output in NAME.log, and prints how long it took or why it failed.
step() {
  local name=$1 t=$SECONDS status=0
  shift
  STEP=$name
  echo "== $name"
  "$@" >"$LOGS/$name.log" 2>&1 &
  CHILD=$!
  wait "$CHILD" || status=$?
  CHILD=""
  if [ "$status" -eq 0 ]; then
    echo "   $name: $((SECONDS - t)) s"
    return 0
  fi
  FAILED+=("$name")
  echo "   $name FAILED after $((SECONDS - t)) s; the end of $LOGS/$name.log:" >&2
  tail -n 30 "$LOGS/$name.log" | sed 's/^/   | /' >&2
  return 1
}

# The bookworm mirrors of this machine's apt sources (deb822 files, then sources.list).
mirrors() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v RS= '{
      uri = ""; suite = 0; n = split($0, line, "\n")
      for (i = 1; i <= n; i++) {
        k = split(line[i], w, /[ \t]+/)
        if (w[1] == "URIs:") uri = w[2]
        if (w[1] == "Suites:") for (j = 2; j <= k; j++) if (w[j] == "bookworm") suite = 1
      }
      if (uri != "" && suite) print uri }' "$f"
  done
  [ ! -f /etc/apt/sources.list ] ||
    sed 's/\[[^]]*\]//' /etc/apt/sources.list | awk '$1 == "deb" && $3 == "bookworm" { print $2 }'
}

host_tools() {
  local need=()
  command -v debootstrap >/dev/null || need+=(debootstrap)
  command -v tesseract >/dev/null || need+=(tesseract-ocr)
  [ ${#need[@]} -eq 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}"
}

bootstrap() {
  debootstrap --variant=minbase --cache-dir="$CACHE" bookworm "$R" "$MIRROR"
  mount -t proc proc "$R/proc"
  mount --rbind /dev "$R/dev"
  mount --make-rslave "$R/dev"
  mount --bind "$CACHE" "$R/var/cache/apt/archives"
  cp /etc/resolv.conf "$R/etc/resolv.conf"
  # Reaching the mirror as this machine does (a proxy, or a snapshot's dates).
  apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' \
    >"$R/etc/apt/apt.conf.d/00host" || true
  git clone -q --no-checkout "$SRC" "$R/root/qm7"
  git -C "$R/root/qm7" checkout -q "$COMMIT"
  chmod 700 "$R/root"
}

test_command() {
  # A private System V IPC space, as a machine of its own would have.
  unshare --ipc "${IN_ROOT[@]}" NV_CONFIGS="$CONFIGS" ${NV_FUZZ_SECONDS:+NV_FUZZ_SECONDS=$NV_FUZZ_SECONDS} \
    bash -c 'cd ~/qm7 && scripts/test.sh'
}

# nvkerneld's udev rule and systemd unit, installed from the test command's build.
device_software() {
  "${IN_ROOT[@]}" bash -c 'cd ~/qm7 && scripts/check-device-software.sh build/debug'
}

# Finds the window whose title starts with $WINDOW on the root's virtual display, records its
# title, process and size, and photographs it (three times larger too, for reading its text).
# With $CLICK ("X Y" from the window's bottom-right corner) it clicks there first.
# shellcheck disable=SC2016  # expanded in the root
PROBE='export DISPLAY=:$(ls /tmp/.X11-unix | sed -n "s/^X//p" | head -n 1)
export XAUTHORITY=$(ls /tmp/xvfb-run.*/Xauthority | head -n 1)
w=$(xdotool search --onlyvisible --name "^$WINDOW" | head -n 1)
[ -n "$w" ] || exit 1
eval "$(xdotool getwindowgeometry --shell "$w")"
if [ -n "${CLICK:-}" ]; then
  set -- $CLICK
  xdotool mousemove --window "$w" $((WIDTH - $1)) $((HEIGHT - $2)) click 1 || exit 1
  sleep 0.5
fi
xdotool getwindowname "$w" >/tmp/fresh-title && xdotool getwindowpid "$w" >/tmp/fresh-pid &&
import -window "$w" /tmp/fresh-shot.png && convert /tmp/fresh-shot.png -resize 300% /tmp/fresh-read.png'

# probe PID WINDOW [CLICK]: PROBE in the network and IPC spaces of process PID (which holds
# the virtual display).
probe() {
  nsenter -t "$1" -n -i "${IN_ROOT[@]}" WINDOW="$2" CLICK="${3:-}" bash -c "$PROBE" 2>/dev/null
}

# The text of the last photograph, on one line.
shot_text() { tesseract "$R/tmp/fresh-read.png" - 2>/dev/null | tr -s ' \n' '  '; }

main_command() {
  local main pid script title status=0
  # Its own network space, so that its display cannot meet another on this machine.
  unshare --net --ipc "${IN_ROOT[@]}" bash -c 'cd ~/qm7 && exec xvfb-run -a scripts/run-updater.sh' \
    >"$LOGS/main-command.log" 2>&1 &
  main=$!
  echo "waiting up to $WAIT s for the build and the window showing \"$STATUS\""
  while [ $((SECONDS - T0)) -lt "$WAIT" ]; do
    kill -0 "$main" 2>/dev/null || { echo "the main command ended before its window showed the device"; return 1; }
    if probe "$main" "VESK:QM7 Firmware Updater" &&
       tesseract "$R/tmp/fresh-read.png" - 2>/dev/null | grep -qF "$STATUS"; then
      break
    fi
    sleep 2
  done
  [ -f "$R/tmp/fresh-shot.png" ] && cp "$R/tmp/fresh-shot.png" "$LOGS/updater.png"
  tesseract "$R/tmp/fresh-read.png" - 2>/dev/null | grep -qF "$STATUS" ||
    { echo "no window showed \"$STATUS\" within $WAIT s"; return 1; }
  title=$(cat "$R/tmp/fresh-title")
  echo "window \"$title\" shows \"$STATUS\" after $((SECONDS - T0)) s; screenshot $LOGS/updater.png"
  [ "$title" = "$TITLE" ] || { echo "expected the title \"$TITLE\""; return 1; }

  # The updater's parent is the main command's script: SIGTERM to it closes the window.
  pid=$(cat "$R/tmp/fresh-pid")
  script=$(awk '{ print $4 }' "/proc/$pid/stat")
  tr '\0' ' ' <"/proc/$script/cmdline" | grep -q run-updater.sh ||
    { echo "the updater's parent is not the main command"; return 1; }
  kill -TERM "$script"
  for _ in $(seq 150); do kill -0 "$main" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$main" 2>/dev/null && { echo "the main command did not end within 30 s of SIGTERM"; return 1; }
  wait "$main" || status=$?
  [ "$status" -eq 0 ] || { echo "the main command exited with $status"; return 1; }
  # A session bus that the toolkit started for itself ends a moment after the display.
  for _ in $(seq 75); do [ -z "$(root_pids)" ] && break; sleep 0.2; done
  [ -z "$(root_pids)" ] || { echo "left running in the root:"; ps -o pid,args -p "$(root_pids | paste -sd,)"; return 1; }
  if compgen -G "$R/tmp/nvk-updater-*" >/dev/null; then
    echo "the daemon's root was left behind: $(echo "$R"/tmp/nvk-updater-*)"
    return 1
  fi
  echo "closed by SIGTERM: the updater, nvkerneld and the virtual display have ended, the daemon's root is gone"
}

# The installed packages. The root's files but those that installing and purging change on
# their own (apt's and dpkg's books, caches, logs), the scratch folders, and root's home (the
# checkout, and what the programs run as root keep for their session there: a session bus's
# address, caches).
# shellcheck disable=SC2016  # expanded in the root
ROOT_FILES='find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
  -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg \
  -o -path /root \) -prune -o -print | LC_ALL=C sort'
PACKAGES=(vesk-qm7-driver vesk-qm7-updater vesk-qm7-uninstaller)
UNINSTALLED="The driver has been completly removed. You should reboot your computer now."

# installed PKG: whether dpkg knows PKG as anything but purged or never installed.
installed() {
  # shellcheck disable=SC2016  # a dpkg-query field, not a shell expansion
  "${IN_ROOT[@]}" dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -qv '^[pu]n'
}

packages_build() {
  "${IN_ROOT[@]}" bash -c 'cd ~/qm7 && scripts/build-deb.sh'
}

packages_install() {
  "${IN_ROOT[@]}" bash -c "$ROOT_FILES" >"$LOGS/files-before-install.txt"
  "${IN_ROOT[@]}" DEBIAN_FRONTEND=noninteractive bash -c \
    'cd ~/qm7 && apt-get install -y --no-install-recommends ./build/deb/*.deb'
  local p
  for p in "${PACKAGES[@]}"; do
    # What each package put on the root but folders: these must go when it is purged.
    "${IN_ROOT[@]}" dpkg -L "$p" | while read -r f; do
      [ -d "$R$f" ] || echo "$f"
    done >"$LOGS/files-$p.txt"
    echo "$p: $(wc -l <"$LOGS/files-$p.txt") files"
  done
  if [ ! -x "$R/usr/bin/vesk-qm7-updater" ] || [ ! -x "$R/usr/bin/nvkerneld" ]; then
    echo "the packages did not install /usr/bin/vesk-qm7-updater and /usr/bin/nvkerneld"
    return 1
  fi
  if "${IN_ROOT[@]}" bash -c 'command -v updater'; then echo "a command named updater is on PATH"; return 1; fi
  echo "enabled: $(readlink "$R/etc/systemd/system/multi-user.target.wants/nvkerneld.service")"
}

# files_gone PKG...: each PKG purged, and none of the files it had installed left.
files_gone() {
  local p f status=0
  for p; do
    if installed "$p"; then
      echo "$p is still installed or configured: $("${IN_ROOT[@]}" dpkg -l "$p" | tail -n 1)"
      status=1
    fi
    while read -r f; do
      if [ -e "$R$f" ] || [ -L "$R$f" ]; then echo "left by $p: $f"; status=1; fi
    done <"$LOGS/files-$p.txt"
  done
  return "$status"
}

# settle_packages SECONDS PKG...: waits until every PKG is purged and no apt or dpkg runs in
# the root, or SECONDS have passed (what is left is then reported by files_gone).
settle_packages() {
  local until=$((SECONDS + $1)) p busy
  shift
  while [ "$SECONDS" -lt "$until" ]; do
    busy=""
    for p in "$@"; do installed "$p" && busy=1; done
    for p in $(root_pids); do
      case $(cat "/proc/$p/comm" 2>/dev/null) in apt|apt-get|dpkg) busy=1 ;; esac
    done
    [ -z "$busy" ] && return 0
    sleep 1
  done
  echo "the package manager had not finished within $1 s"
}

# watch_window PID WINDOW TEXT SECONDS [CLICK [FAIL_TEXT]]: photographs WINDOW until its text
# holds TEXT (or FAIL_TEXT, which fails at once), after one click at CLICK when given.
watch_window() {
  local pid=$1 window=$2 text=$3 until=$((SECONDS + $4)) click=${5:-} fail=${6:-} read
  rm -f "$R"/tmp/fresh-*
  while [ "$SECONDS" -lt "$until" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended before its window showed \"$text\""; return 1; }
    if probe "$pid" "$window" "$click"; then
      click=""
      read=$(shot_text)
      case $read in
        *"$text"*) return 0 ;;
        *"${fail:-$text}"*) echo "the window says \"$fail\" (read: $read)"; return 1 ;;
      esac
    fi
    sleep 2
  done
  echo "no window \"$window\" showed \"$text\" within $4 s; it read: $(shot_text)"
  return 1
}

# stop_and_wait PID: ends the program shown on the display, and the display with it.
stop_and_wait() {
  kill -TERM "$(cat "$R/tmp/fresh-pid")" 2>/dev/null || true
  for _ in $(seq 150); do kill -0 "$1" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$1" 2>/dev/null && { echo "it did not end within 30 s of SIGTERM"; return 1; }
  wait "$1" || true
}

# The installed updater on the installed daemon's simulator (no --usb), on a private root.
installed_updater() {
  local run
  # shellcheck disable=SC2016  # expanded in the root
  unshare --net --ipc "${IN_ROOT[@]}" xvfb-run -a bash -c '
    export NVKERNEL_ROOT=$(mktemp -d /tmp/nvk-installed-XXXXXX)
    nvkerneld --plug "qm7 --fw 1.4.0 --kernel A" --quiet & daemon=$!
    for _ in $(seq 100); do nvkerneld ctl list >/dev/null 2>&1 && break; sleep 0.05; done
    /usr/bin/vesk-qm7-updater; status=$?
    kill -TERM $daemon; wait $daemon; rm -rf "$NVKERNEL_ROOT"
    exit $status' >"$LOGS/installed-updater-run.log" 2>&1 &
  run=$!
  watch_window "$run" "VESK:QM7 Firmware Updater" "$STATUS" 120 || { kill_tree "$run"; return 1; }
  cp "$R/tmp/fresh-shot.png" "$LOGS/installed-updater.png"
  echo "the installed updater (\"$(cat "$R/tmp/fresh-title")\") shows \"$STATUS\""
  stop_and_wait "$run" || return 1
  # The title carries the image's version from the bundle: found from the installed name.
  [ "$(cat "$R/tmp/fresh-title")" = "$TITLE" ] || { echo "expected the title \"$TITLE\""; return 1; }
}

# The installed uninstaller, as root: click Uninstall, read the verdict, and check that the
# driver and updater packages are purged with their files.
installed_uninstaller() {
  local run
  unshare --net --ipc "${IN_ROOT[@]}" xvfb-run -a /usr/bin/vesk-qm7-uninstaller \
    >"$LOGS/installed-uninstaller-run.log" 2>&1 &
  run=$!
  # Its first words: "Click 'Uninstall' to completely remove the VESK:QM7 audio drivers."
  watch_window "$run" "VESK:QM7 Uninstaller" "Uninstall" 60 || { kill_tree "$run"; return 1; }
  cp "$R/tmp/fresh-shot.png" "$LOGS/uninstaller-before.png"
  # Uninstall is the last button of the bottom row (20 px right margin, 16 px bottom margin).
  if ! watch_window "$run" "VESK:QM7 Uninstaller" "$UNINSTALLED" 240 "50 30" \
         "The driver has NOT been removed."; then
    cp "$R/tmp/fresh-shot.png" "$LOGS/uninstaller-after.png" 2>/dev/null || true
    kill_tree "$run"
    return 1
  fi
  cp "$R/tmp/fresh-shot.png" "$LOGS/uninstaller-after.png"
  echo "the installed uninstaller says \"$UNINSTALLED\""
  # It does not wait for the commands it starts: the purge may still be running.
  settle_packages 180 vesk-qm7-driver vesk-qm7-updater
  stop_and_wait "$run"
  files_gone vesk-qm7-driver vesk-qm7-updater || return 1
  echo "vesk-qm7-driver and vesk-qm7-updater are purged, their files gone"
}

# Purges whatever of ours is still installed (the uninstaller's package at least) and compares
# the root with what it was before the packages came: nothing new may be left that no
# installed package owns.
packages_purge() {
  local ours=() p f left=0
  for p in "${PACKAGES[@]}"; do
    if installed "$p"; then ours+=("$p"); fi
  done
  echo "purging: ${ours[*]:-nothing}"
  [ ${#ours[@]} -eq 0 ] ||
    "${IN_ROOT[@]}" DEBIAN_FRONTEND=noninteractive apt-get purge -y "${ours[@]}"
  files_gone "${PACKAGES[@]}" || left=1
  "${IN_ROOT[@]}" bash -c "$ROOT_FILES" >"$LOGS/files-after-purge.txt"
  while read -r f; do
    "${IN_ROOT[@]}" dpkg -S "$f" >/dev/null 2>&1 || { echo "left after purging: $f"; left=1; }
  done < <(LC_ALL=C comm -13 "$LOGS/files-before-install.txt" "$LOGS/files-after-purge.txt")
  [ "$left" -eq 0 ] && echo "no file of ours is left on the root"
  return "$left"
}

step host-tools host_tools || exit 1
MIRROR=$(mirrors)
MIRROR=${MIRROR%%$'\n'*}
[ -n "$MIRROR" ] || { FAILED+=(mirror); echo "check-fresh: no bookworm mirror in this machine's apt sources" >&2; exit 1; }
if ! wget -q -T 20 -t 2 -O /dev/null "$MIRROR/dists/bookworm/Release"; then
  FAILED+=(mirror)
  echo "check-fresh: the package mirror $MIRROR cannot be reached; a fresh root cannot be built" >&2
  exit 1
fi
git -C "$SRC" diff --quiet HEAD || echo "check-fresh: uncommitted changes are not part of the check"
echo "commit $COMMIT from $MIRROR; logs in $LOGS"
R=$(mktemp -d /tmp/nv-fresh-root-XXXXXX)
# In memory: no disk writes to wait for while installing, and it goes with one umount.
mount -t tmpfs -o size=12G,mode=755 nv-fresh-root "$R"
step bootstrap bootstrap || exit 1
# The clone as its own user would see it: root in root's home, with a clean environment.
IN_ROOT=(chroot "$R" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb
         PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
step test-command test_command || true
step device-software device_software || true
T0=$SECONDS
step main-command-check main_command || true
step packages-build packages_build || exit 1
step packages-install packages_install || exit 1
step installed-updater installed_updater || true
step installed-uninstaller installed_uninstaller || true
step packages-purge packages_purge || true
