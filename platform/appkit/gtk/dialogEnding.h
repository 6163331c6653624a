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

  // Whether a signal came (the dialog counts as cancelled).
  bool interrupted() const;
  // Whether the display went away: nothing may be drawn or destroyed on it any more.
  bool displayLost() const;
};
