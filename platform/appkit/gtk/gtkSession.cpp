#include "platform/appkit/gtk/gtkSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gdk/gdkx.h>

#include "platform/appkit/gtk/colourScheme.h"

namespace {

bool sessionBusReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat info;
  std::string socket = std::string(runtime) + "/bus";
  return stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

void prepareEnvironment() {
  // Without a session bus, GLib would start its own bus daemon (and an accessibility bus) that
  // outlive us, and the settings backend would warn on every write.
  if (!sessionBusReachable()) {
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  // Outside a sandbox the portal adds nothing, and where no portal service runs the chooser
  // would end at once, looking like a cancel.
  if (access("/.flatpak-info", F_OK) != 0) unsetenv("GTK_USE_PORTAL");
}

GLogWriterOutput discardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

void discardPrint(const gchar*) {}

// A window manager that prevents focus stealing (KWin at High) keeps a new window of another
// program inactive when it asks to be activated as an application: the keys go on to the parent.
// The dialog is what the user just asked the parent for, so it asks as a client acting on the
// user's behalf does (source indication 2), with the server's current time as its user time.
gboolean onMapEvent(GtkWidget* widget, GdkEvent*, gpointer) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return FALSE;
  GdkScreen* screen = gdk_window_get_screen(window);
  if (!gdk_x11_screen_supports_net_wm_hint(screen,
                                           gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
    return FALSE;
  }
  guint32 now = gdk_x11_get_server_time(window);
  gdk_x11_window_set_user_time(window, now);
  Display* connection = GDK_WINDOW_XDISPLAY(window);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = GDK_WINDOW_XID(window);
  request.xclient.message_type = XInternAtom(connection, "_NET_ACTIVE_WINDOW", False);
  request.xclient.format = 32;
  request.xclient.data.l[0] = 2;
  request.xclient.data.l[1] = static_cast<long>(now);
  request.xclient.data.l[2] = 0;
  XSendEvent(connection, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(connection);
  return FALSE;
}

}  // namespace

bool startGtk() {
  static int started = -1;
  if (started < 0) {
    // The colour scheme is asked for first: the portal answers while GTK starts.
    if (sessionBusReachable()) askForColourScheme();
    prepareEnvironment();
    g_log_set_writer_func(discardLog, nullptr, nullptr);
    g_set_print_handler(discardPrint);
    g_set_printerr_handler(discardPrint);
    // gtk_init would print and exit without a display; the check variant only answers.
    started = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    if (started == 1) {
      // The chooser would otherwise record every pick (key paths included) in the user's
      // recent files, and open on that list.
      g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
    }
  }
  return started == 1;
}

std::string displayable(const char* text) {
  gchar* valid = g_utf8_make_valid(text, -1);
  std::string result(valid);
  g_free(valid);
  return result;
}

void comeForward(GtkWindow* window) {
  gtk_window_set_keep_above(window, TRUE);
  g_signal_connect(window, "map-event", G_CALLBACK(onMapEvent), nullptr);
  gtk_window_present_with_time(window, gtk_get_current_event_time());
}

void flushDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr) gdk_display_flush(display);
}

QuietStandardError::QuietStandardError() {
  const files::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return;
  saved_.reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (saved_) dup2(null.get(), STDERR_FILENO);
}

QuietStandardError::~QuietStandardError() {
  if (saved_) dup2(saved_.get(), STDERR_FILENO);
}
