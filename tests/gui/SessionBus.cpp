/*
 * Runs a dbus-daemon on a socket in its own temp folder and, on request, a Python service that
 * owns the portal name on that bus and answers one appearance setting. The address is set only
 * once the socket file exists, and that is what started() checks. The destructor stops the portal
 * before the daemon.
 */
#include "tests/gui/SessionBus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/Waiting.h"

namespace gui {

namespace {

using namespace std::chrono_literals;
using testing_support::spawnQuietly;

void stop(pid_t pid) {
  // A pid of 0 or -1 is never signalled: kill would then reach the process group or every process
  // we may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // Blocks until the process is gone; there is no fallback to SIGKILL here.
  waitpid(pid, &status, 0);
}

// Answers ReadOne for one setting, as xdg-desktop-portal does.
constexpr const char* portalScript = R"(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class Settings(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("not found", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(int(sys.argv[1]), variant_level=1)
Settings(bus, "/org/freedesktop/portal/desktop")
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
GLib.MainLoop().run()
)";

}  // namespace

SessionBus::SessionBus() {
  const std::string socket = folder_.file("bus");
  daemon_ = spawnQuietly({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                          "--address=unix:path=" + socket},
                         {"PATH=/usr/bin:/bin"});
  if (daemon_ <= 0) return;
  // Polls for up to 10 s; if the socket never appears, address_ stays empty.
  if (testing_support::waitFor([&] { return access(socket.c_str(), F_OK) == 0; }, 10s)) {
    address_ = "unix:path=" + socket;
  }
}

SessionBus::~SessionBus() {
  stop(portal_);
  stop(daemon_);
}

bool SessionBus::startSettingsPortal(unsigned scheme) {
  testing_support::writeFile(folder_.file("portal.py"), portalScript);
  portal_ = spawnQuietly({"/usr/bin/python3", folder_.file("portal.py"), std::to_string(scheme)},
                         {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_});
  if (portal_ <= 0) return false;
  testing_support::RunOptions options;
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
  // Polls every 50 ms, for up to 15 s, until the bus says the name has an owner. The script
  // exports its object before it asks for the name, so by then ReadOne is answered.
  return testing_support::waitFor(
      [&] {
        return testing_support::run(
                   "/usr/bin/gdbus",
                   {"call", "--session", "-d", "org.freedesktop.DBus", "-o",
                    "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                    "org.freedesktop.portal.Desktop"},
                   options)
                   .out.find("true") != std::string::npos;
      },
      15s, 50ms);
}

}  // namespace gui
