// How a dialog ends when nobody answers it: SIGTERM, SIGINT or SIGHUP reaching the run, or the
// display (the X server, the Wayland compositor) going away. Either closes the dialog as a
// cancel, so the run still ends with its one line; without this the signal would kill the run
// silently, and GDK would end it with status 1 and nothing said.
#pragma once

#include <gtk/gtk.h>

// Catches the three signals for the life of the object, except those the parent had us ignore:
// what is ignored at start stays ignored. Once one arrived they stay caught, so the run can still
// say how it ended; otherwise they get their previous actions back.
class EndOnInterruption {
 public:
  EndOnInterruption();
  ~EndOnInterruption();
  EndOnInterruption(const EndOnInterruption&) = delete;
  EndOnInterruption& operator=(const EndOnInterruption&) = delete;

  // Watches the connection GTK opened as well (call once GTK has started).
  void watchDisplay();
  // What ends the dialog now showing; called at most once, when a signal comes or the display
  // goes. Set it before running the dialog.
  void whenInterrupted(void (*end)(gpointer), gpointer data);
  // Runs the dialog's loop (gtk_dialog_run, gtk_native_dialog_run), unless the run has already
  // been interrupted. If the X connection breaks meanwhile, Xlib's handler leaves the toolkit
  // and comes back here: libX11 lets that handler return, but GDK would then go on drawing on
  // the dead connection in the same call, and newer libX11 crashes there. Returns
  // GTK_RESPONSE_NONE when the loop did not run or the display went away.
  gint run(gint (*loop)(gpointer), gpointer dialog);

  // Whether a signal came (the dialog counts as cancelled).
  bool interrupted() const;
  // Whether the display went away: nothing may be drawn or destroyed on it any more.
  bool displayLost() const;
};
