#include "platform/appkit/gtk/colourScheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace {

// How long a dialog waits for the portal before it shows: a portal that is being started on
// demand may take longer, and is then followed when it answers.
constexpr gint64 answerBoundUs = 200 * 1000;
// What the portal may take at all before the question is dropped.
constexpr int callTimeoutMs = 5000;
constexpr guint32 preferDark = 1;

struct Question {
  bool asked = false;
  bool answered = false;
  bool dark = false;
  gint64 askedAt = 0;
};
Question question;

void apply() {
  if (!question.dark) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
}

// Read (the older call) wraps the value in one more variant than ReadOne does.
bool schemeOf(GVariant* reply, guint32* scheme) {
  GVariant* value = g_variant_get_child_value(reply, 0);
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  bool found = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
  if (found) *scheme = g_variant_get_uint32(value);
  if (value != nullptr) g_variant_unref(value);
  return found;
}

void call(GDBusConnection* bus, const char* method, GAsyncReadyCallback done);

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* bus = G_DBUS_CONNECTION(source);
  bool older = data != nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
  if (reply == nullptr) {
    // Portals before version 2 know only Read.
    bool tryRead = !older && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    if (tryRead) {
      call(bus, "Read", onReply);
      return;
    }
    question.answered = true;
    return;
  }
  guint32 scheme = 0;
  question.dark = schemeOf(reply, &scheme) && scheme == preferDark;
  question.answered = true;
  g_variant_unref(reply);
  apply();
}

void call(GDBusConnection* bus, const char* method, GAsyncReadyCallback done) {
  bool older = g_strcmp0(method, "Read") == 0;
  g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", method,
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr,
                         done, older ? GINT_TO_POINTER(1) : nullptr);
}

void onBus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) {
    question.answered = true;
    return;
  }
  // The bus going away must not end the run (GDBus would raise SIGTERM).
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  call(bus, "ReadOne", onReply);
  g_object_unref(bus);
}

gboolean wakeUp(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

void askForColourScheme() {
  if (question.asked) return;
  question.asked = true;
  question.askedAt = g_get_monotonic_time();
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBus, nullptr);
}

void followColourScheme() {
  if (!question.asked) return;
  if (!question.answered) {
    gint64 left = question.askedAt + answerBoundUs - g_get_monotonic_time();
    if (left > 0) {
      bool late = false;
      guint timer = g_timeout_add(static_cast<guint>(left / 1000 + 1), wakeUp, &late);
      while (!question.answered && !late) g_main_context_iteration(nullptr, TRUE);
      if (!late) g_source_remove(timer);
    }
  }
  apply();
}
