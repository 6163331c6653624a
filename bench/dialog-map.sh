#!/usr/bin/env bash
# Time from starting `Ferrowick input-secret` to its window being mapped, on a private Xvfb:
# without a session bus, with one but no settings portal, and with a portal stand-in that
# answers "dark". Prints the median of RUNS runs (default 9) for each, in milliseconds.
#   bench/dialog-map.sh [binary] [runs]
set -euo pipefail
binary=$(realpath "${1:-build/Ferrowick}")
runs=${2:-9}
here=$(mktemp -d)
trap 'kill "$xvfb" 2> /dev/null || true; rm -rf "$here"' EXIT
# A free display number, which the server writes once it accepts connections.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$here/display" > /dev/null 2>&1 &
xvfb=$!
until [ -s "$here/display" ]; do sleep 0.05; done
export DISPLAY=:$(tr -d '[:space:]' < "$here/display") HOME=$here LANG=C.UTF-8
unset WAYLAND_DISPLAY
cat > "$here/portal.py" << 'PY'
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
class Settings(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        return dbus.UInt32(1, variant_level=1)
Settings(bus, "/org/freedesktop/portal/desktop")
GLib.MainLoop().run()
PY
cat > "$here/measure.sh" << 'SH'
times=()
for _ in $(seq "$2"); do
  start=$(date +%s%N)
  "$1" input-secret "API 令牌" > /dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --name '^录入 API 令牌$' > /dev/null 2>&1; do
    sleep 0.005
    if [ $(( $(date +%s%N) - start )) -gt 20000000000 ]; then echo "no window within 20 s" >&2; break; fi
  done
  end=$(date +%s%N)
  kill "$pid"; wait "$pid" 2> /dev/null || true
  times+=($(( (end - start) / 1000000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] " ms"}' > "$3"
SH
# The bus's own services (the accessibility bus) talk on the bus's stdout: keep it off ours.
env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$here" bash "$here/measure.sh" "$binary" "$runs" "$here/none"
dbus-run-session -- bash "$here/measure.sh" "$binary" "$runs" "$here/bus" > /dev/null 2>&1
dbus-run-session -- bash -c '/usr/bin/python3 "$0/portal.py" & sleep 1; bash "$0/measure.sh" "$1" "$2" "$0/dark"; kill $!' "$here" "$binary" "$runs" > /dev/null 2>&1
echo "no session bus:           $(cat "$here/none")"
echo "session bus, no portal:   $(cat "$here/bus")"
echo "session bus, portal dark: $(cat "$here/dark")"
