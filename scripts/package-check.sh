#!/usr/bin/env bash
# Builds both Debian packages from a configured build tree and checks them as a user would
# meet them, as root on this machine:
#   - lintian finds no errors (its warnings are printed);
#   - `ferrowick` installed alone runs its self-test from the installed path, and the dialog
#     operations end as cancelled, with their usual messages, because the module is absent;
#   - both installed afresh with their recommends: the module is in place, a font the packages
#     name is there and covers every non-ASCII text in the sources (scripts/font-coverage.py,
#     with fontconfig), and the installed alert is shown under Xvfb and photographed into
#     BUILD/package-check/alert.png;
#   - purging both leaves nothing behind, /etc/pam.d/ferrowick (a conffile) included.
set -euo pipefail
build=${1:-build}
source_root=$(cd "$(dirname "$0")/.." && pwd)
packages=(ferrowick-dialogs ferrowick)
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "package check: $*" >&2
  exit 1
}

purge() { dpkg -P "${packages[@]}" > /dev/null 2>&1 || true; }

rm -f "$build"/ferrowick_*.deb "$build"/ferrowick-dialogs_*.deb
(cd "$build" && cpack -G DEB > /dev/null)
tool=$(realpath "$build"/ferrowick_*.deb)
dialogs=$(realpath "$build"/ferrowick-dialogs_*.deb)
for deb in "$tool" "$dialogs"; do
  dpkg-deb -f "$deb" Package Version Depends Recommends
done

echo "--- lintian"
report=$(lintian "$tool" "$dialogs" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$report" ] || printf '%s\n' "$report"
if grep -q '^E: ' <<< "$report"; then fail "lintian reports errors"; fi

purge
trap purge EXIT

echo "--- ferrowick alone"
apt-get install -y -qq --no-install-recommends "$tool" > /dev/null
[ ! -e /usr/libexec/ferrowick ] || fail "the module's folder came with ferrowick alone"
folder=$(mktemp -d)
/usr/bin/Ferrowick self-test "$folder"
rmdir "$folder" # the self-test leaves the folder empty

# With a display present, the only reason left for a dialog to end unconfirmed is the missing
# module. Set PACKAGE_CHECK_DIALOGS_LENIENT=1 to report a difference here without failing.
# The display is an Xvfb of our own that names its display once it is ready (no free-number
# guess that could race another server, no xauth); one that doesn't start is this check's
# fault and is said so, not passed on as the tool's status.
display_env=(env -u WAYLAND_DISPLAY -u DISPLAY)
xvfb=
display_number=
stop_display() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2> /dev/null || true
    wait "$xvfb" 2> /dev/null || true
    xvfb=
  fi
}
start_display() {
  local xvfb_log ready
  xvfb_log=$(mktemp)
  exec {ready}< <(
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>&1 > "$xvfb_log" 2>&1 &
    echo "pid $!"
    wait
  )
  read -r -u "$ready" _ xvfb || true
  display_number=
  read -r -t 30 -u "$ready" display_number || true
  exec {ready}<&-
  if ! [[ "$display_number" =~ ^[0-9]+$ ]]; then
    echo "package check: the display didn't start (Xvfb -displayfd gave '${display_number}'):" >&2
    head -c 2000 "$xvfb_log" >&2
    rm -f "$xvfb_log"
    exit 1
  fi
  rm -f "$xvfb_log"
  display_env=(env -u WAYLAND_DISPLAY DISPLAY=":$display_number")
}
alert=
stop_alert() {
  if [ -n "$alert" ]; then
    kill "$alert" 2> /dev/null || true
    wait "$alert" 2> /dev/null || true
    alert=
  fi
}
trap 'stop_alert; stop_display; purge' EXIT
if command -v Xvfb > /dev/null; then
  start_display
else
  echo "no Xvfb: the dialog operations run without a display"
fi
expect_cancel() {
  local operation=$1 message=$2 out err status=0
  out=$(mktemp) err=$(mktemp)
  (cd / && "${display_env[@]}" /usr/bin/Ferrowick "$operation" x > "$out" 2> "$err" < /dev/null) ||
    status=$?
  if [ "$status" -eq 1 ] && [ ! -s "$out" ] && [ "$(cat "$err")" = "$message" ]; then
    echo "$operation without the module: $message"
  elif [ "${PACKAGE_CHECK_DIALOGS_LENIENT:-0}" = 1 ]; then
    echo "$operation without the module: status $status, $(wc -c < "$out") bytes out," \
      "stderr '$(head -c 200 "$err")' (tolerated)"
  else
    rm -f "$out" "$err"
    fail "$operation without the module: status $status, not '$message'"
  fi
  rm -f "$out" "$err"
}
expect_cancel input-secret "Credential input cancelled"
expect_cancel choose-file "Selection cancelled"
expect_cancel choose-directory "Selection cancelled"

stop_display
purge

echo "--- both, with their recommends"
pulled=$(apt-get install -s -o APT::Install-Recommends=true "$tool" "$dialogs" |
  awk '/^Inst /{print $2}' | grep -vxE 'ferrowick|ferrowick-dialogs' | paste -sd' ' || true)
echo "pulled beside them: ${pulled:-nothing}"
apt-get install -y -qq -o APT::Install-Recommends=true "$tool" "$dialogs" > /dev/null
[ -f /usr/libexec/ferrowick/ferrowick-dialogs.so ] && [ -f /etc/pam.d/ferrowick ] ||
  fail "installed files missing"

echo "--- a font for every text"
# The font packages the two name (Depends and Recommends, alternatives included) that are
# installed now; the check counts only their files, not whatever else the machine has.
font_packages=$(dpkg-query -W -f='${Depends}, ${Recommends}\n' "${packages[@]}" |
  tr ',|' '\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | grep '^fonts-' | sort -u || true)
[ -n "$font_packages" ] || fail "neither package names a font"
font_files=()
while IFS= read -r name; do
  dpkg-query -W -f='${Status}' "$name" 2> /dev/null | grep -q '^install ok installed$' || continue
  echo "installed: $(dpkg-query -W -f='${Package} ${Version}, ${Installed-Size} KiB' "$name")"
  mapfile -t -O "${#font_files[@]}" font_files < <(dpkg -L "$name" | grep -E '\.(ttf|ttc|otf)$')
done <<< "$font_packages"
[ "${#font_files[@]}" -gt 0 ] ||
  fail "no font of $(paste -sd' ' <<< "$font_packages") is installed"
python3 "$source_root/scripts/font-coverage.py" "$source_root" "${font_files[@]}" ||
  fail "the packages' fonts leave texts above uncovered"
echo "fontconfig draws Chinese sans-serif text with: $(fc-match 'sans-serif:lang=zh-cn' family)"

echo "--- the installed alert"
missing_tools=$(for tool_name in Xvfb xdotool import identify; do
  command -v "$tool_name" > /dev/null || echo "$tool_name"
done | paste -sd' ')
if [ -n "$missing_tools" ]; then
  echo "no $missing_tools: no screenshot of the alert"
else
  start_display
  label="API 令牌"
  shot=$(realpath "$build")/package-check/alert.png
  mkdir -p "$(dirname "$shot")"
  rm -f "$shot" "$shot.part.png"
  (cd / && exec "${display_env[@]}" /usr/bin/Ferrowick input-secret "$label" \
    > /dev/null 2>&1 < /dev/null) &
  alert=$!
  window=
  deadline=$((SECONDS + 60))
  while [ -z "$window" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$alert" 2> /dev/null; do
    window=$(DISPLAY=":$display_number" xdotool search --onlyvisible --name "^录入 $label\$" \
      2> /dev/null | head -1 || true)
    [ -n "$window" ] || sleep 0.05
  done
  [ -n "$window" ] || fail "the installed alert didn't show (within 60 s, or its run ended)"
  # Mapped is not yet drawn: photograph it until two pictures in a row agree and hold more
  # than one colour.
  previous=
  for _ in $(seq 200); do
    import -display ":$display_number" -window "$window" "$shot.part.png" ||
      fail "the alert's window could not be photographed"
    signature=$(identify -format '%#' "$shot.part.png")
    if [ "$signature" = "$previous" ] && [ "$(identify -format '%k' "$shot.part.png")" -gt 1 ]; then
      break
    fi
    previous=$signature
  done
  mv "$shot.part.png" "$shot"
  stop_alert
  stop_display
  echo "screenshot of the alert: $shot ($(identify -format '%wx%h' "$shot"))"
fi

# Everything the packages put on the machine, less the folders other packages share.
owned=$(dpkg -L "${packages[@]}" | sort -u)
[ -n "$owned" ] || fail "dpkg lists no files"
grep -qx /etc/pam.d/ferrowick <<< "$owned" || fail "the PAM service file is not listed"
grep -qx /etc/pam.d/ferrowick < /var/lib/dpkg/info/ferrowick.conffiles ||
  fail "/etc/pam.d/ferrowick is not a conffile"

echo "--- purge"
dpkg -P "${packages[@]}" > /dev/null
trap - EXIT
left=()
while IFS= read -r path; do
  [ -n "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # Shared folders (/usr/bin, /etc/pam.d, ...) stay; our own must go.
    case "$path" in
      */ferrowick | */ferrowick-dialogs) left+=("$path") ;;
    esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <<< "$owned"
for name in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2> /dev/null | grep -qv 'not-installed'; then
    left+=("dpkg still knows $name: $(dpkg-query -W -f='${Status}' "$name")")
  fi
done
if [ "${#left[@]}" -gt 0 ]; then
  printf 'left after purge: %s\n' "${left[@]}" >&2
  fail "purge left files behind"
fi
echo "purged: none of the $(wc -l <<< "$owned") listed paths is left"
echo "installed packages work"
