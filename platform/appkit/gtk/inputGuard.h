// The guard against type-ahead on a real window: what the rule in burstGuard.h drops never
// reaches the dialog, and the dialog shows whether it takes input yet.
#pragma once

#include <gtk/gtk.h>

// The parts of a dialog that show the guard: `inactive` is insensitive until input counts (and
// `focus` then gets the focus); `status` is a line saying to wait, or that keys were dropped and
// typing must start again. Any of them may be null.
struct GuardedParts {
  GtkWidget* inactive = nullptr;
  GtkWidget* inactiveBar = nullptr;  // a header bar with buttons, inactive alike
  GtkWidget* focus = nullptr;
  GtkWidget* status = nullptr;
};

// A line for the dialog's guard status, empty (but keeping its height) while nothing is to say.
GtkWidget* newGuardStatusLine();

// Makes the window drop keys, clicks and touches until it has had the focus for a short while
// and any typing that was going on then has stopped.
void guardAgainstTypeAhead(GtkWidget* window, GuardedParts parts);
