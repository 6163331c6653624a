#include "platform/appkit/gtk/inputGuard.h"

#include "platform/appkit/gtk/burstGuard.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <bitset>

namespace {

// Long enough to cover keys already on their way when focus moves, short enough not to be
// noticed by someone who reads the dialog first (browsers guard their security prompts alike).
constexpr std::int64_t guardMs = 500;
// A pause that ends a burst: longer than the gap between keys of anyone still typing (one key a
// second) and than the delay before a held key repeats (0.5-0.66 s on the usual desktops).
constexpr std::int64_t quietMs = 1000;

constexpr const char* waitingText = "请稍候，窗口还不能输入。";
constexpr const char* droppedText = "窗口出现时键入的内容已丢弃，请重新输入。";

struct Guard {
  dialogs::BurstGuard rule{guardMs, quietMs};
  GuardedParts parts;
  guint timer = 0;
  bool shownReady = false;
  bool shownDropped = false;
  bool firstShow = true;
  // Keys that were down when the window got the focus, until each is released: under X11 the
  // server goes on repeating such a key into the window that now has the focus.
  std::bitset<256> heldAtFocus;
  bool focusedOnce = false;
};

std::int64_t nowMs() {
  return g_get_monotonic_time() / 1000;
}

void show(Guard& guard);

GtkWidget* firstListIn(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget) && gtk_widget_get_visible(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = firstListIn(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

// What was inactive when the window wanted to give its first focus gets it now: the given part,
// or else the first list inside (the chooser's files, where it puts the focus itself).
void focusOnceActive(const GuardedParts& parts) {
  if (parts.focus != nullptr) {
    gtk_widget_grab_focus(parts.focus);
    return;
  }
  if (parts.inactive == nullptr) return;
  GtkWidget* window = gtk_widget_get_toplevel(parts.inactive);
  if (!GTK_IS_WINDOW(window) || gtk_window_get_focus(GTK_WINDOW(window)) != nullptr) return;
  if (GtkWidget* list = firstListIn(parts.inactive)) {
    gtk_widget_grab_focus(list);
  } else {
    gtk_widget_child_focus(parts.inactive, GTK_DIR_TAB_FORWARD);
  }
}

gboolean onTimer(gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  guard->timer = 0;
  show(*guard);
  return G_SOURCE_REMOVE;
}

// Brings what the dialog shows in line with the rule, and wakes up for its next change.
void show(Guard& guard) {
  std::int64_t now = nowMs();
  bool ready = guard.rule.ready(now);
  bool dropped = guard.rule.dropped();
  if (guard.firstShow || ready != guard.shownReady || dropped != guard.shownDropped) {
    guard.firstShow = false;
    guard.shownReady = ready;
    guard.shownDropped = dropped;
    const GuardedParts& parts = guard.parts;
    if (parts.inactive != nullptr) gtk_widget_set_sensitive(parts.inactive, ready);
    if (parts.inactiveBar != nullptr) gtk_widget_set_sensitive(parts.inactiveBar, ready);
    if (ready) focusOnceActive(parts);
    if (parts.status != nullptr) {
      gtk_label_set_text(GTK_LABEL(parts.status),
                         dropped ? droppedText : (ready ? "" : waitingText));
    }
  }
  if (guard.timer != 0) {
    g_source_remove(guard.timer);
    guard.timer = 0;
  }
  if (std::optional<std::int64_t> next = guard.rule.nextChange(now)) {
    // A few milliseconds late rather than early, so the rule agrees when it fires.
    guard.timer = g_timeout_add(static_cast<guint>(*next - now + 5), onTimer, &guard);
  }
}

void noteHeldKeys(Guard& guard) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  char keys[32];
  XQueryKeymap(gdk_x11_display_get_xdisplay(display), keys);
  for (std::size_t code = 0; code < guard.heldAtFocus.size(); ++code) {
    guard.heldAtFocus[code] = (keys[code / 8] >> (code % 8)) & 1;
  }
}

// Only the first focus counts: later ones come as often from the dialog's own popups (the
// chooser's completions on Wayland) or a new keyboard as from the user coming back, and
// re-arming then would drop what the user types into the dialog itself.
gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  if (!guard->focusedOnce) {
    guard->focusedOnce = true;
    noteHeldKeys(*guard);
  }
  guard->rule.focused(nowMs());
  show(*guard);
  return FALSE;
}

// The controllers below run in the capture phase, before any widget of the window sees the
// event; returning true (or claiming the press) drops it.
std::uint32_t currentEventTime() {
  GdkEvent* event = gtk_get_current_event();
  std::uint32_t time = event != nullptr ? gdk_event_get_time(event) : 0;
  if (event != nullptr) gdk_event_free(event);
  return time;
}

gboolean onKey(GtkEventControllerKey*, guint, guint keycode, GdkModifierType, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  bool counts = false;
  if (keycode < guard->heldAtFocus.size() && guard->heldAtFocus[keycode]) {
    guard->rule.heldKeyRepeated(currentEventTime(), nowMs());
  } else {
    counts = guard->rule.keyPressed(currentEventTime(), nowMs());
  }
  show(*guard);
  return !counts;
}

void onKeyReleased(GtkEventControllerKey*, guint, guint keycode, GdkModifierType, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  if (keycode < guard->heldAtFocus.size()) guard->heldAtFocus[keycode] = false;
}

void onPress(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  gtk_gesture_set_state(GTK_GESTURE(gesture), guard->rule.clickCounts(nowMs())
                                                  ? GTK_EVENT_SEQUENCE_DENIED
                                                  : GTK_EVENT_SEQUENCE_CLAIMED);
}

void freeGuard(gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  if (guard->timer != 0) g_source_remove(guard->timer);
  delete guard;
}

// The window keeps what guards it for as long as it lives.
void keepWithWindow(GtkWidget* window, const char* key, gpointer object, GDestroyNotify release) {
  g_object_set_data_full(G_OBJECT(window), key, object, release);
}

}  // namespace

GtkWidget* newGuardStatusLine() {
  GtkWidget* line = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
  gtk_label_set_xalign(GTK_LABEL(line), 0);
  gtk_widget_show(line);
  return line;
}

void guardAgainstTypeAhead(GtkWidget* window, GuardedParts parts) {
  auto* guard = new Guard;
  guard->parts = parts;
  keepWithWindow(window, "ferrowick-input-guard", guard, freeGuard);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), guard);

  GtkEventController* keys = gtk_event_controller_key_new(window);
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(onKey), guard);
  g_signal_connect(keys, "key-released", G_CALLBACK(onKeyReleased), guard);
  keepWithWindow(window, "ferrowick-input-guard-keys", keys, g_object_unref);

  GtkGesture* presses = gtk_gesture_multi_press_new(window);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(presses), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(presses), GTK_PHASE_CAPTURE);
  g_signal_connect(presses, "pressed", G_CALLBACK(onPress), guard);
  keepWithWindow(window, "ferrowick-input-guard-presses", presses, g_object_unref);

  show(*guard);
}
