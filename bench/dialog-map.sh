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
Xvfb :97 -screen 0 1280x800x24 -nolisten tcp > /dev/null 2>&1 &
xvfb=$!
sleep 1
export DISPLAY=:97 HOME=$here LANG=C.UTF-8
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
  until xdotool search --onlyvisible --name '^录入 API 令牌$' > /dev/null 2>&1; do sleep 0.005; done
  end=$(date +%s%N)
  kill "$pid"; wait "$pid" 2> /dev/null || true
  times+=($(( (end - start) / 1000000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] " ms"}'
SH
echo -n "no session bus:            "; env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$here" bash "$here/measure.sh" "$binary" "$runs"
echo -n "session bus, no portal:    "; dbus-run-session -- bash "$here/measure.sh" "$binary" "$runs" 2> /dev/null
echo -n "session bus, portal dark:  "; dbus-run-session -- bash -c '/usr/bin/python3 "$0/portal.py" & sleep 1; bash "$0/measure.sh" "$1" "$2"; kill $!' "$here" "$binary" "$runs" 2> /dev/null
