// The desktop's light or dark preference, as the settings portal tells it
// (org.freedesktop.appearance color-scheme), followed as far as GTK 3 can: a preference for
// dark asks the theme for its dark variant.
#pragma once

// Puts the question to the portal on the session bus, without waiting; nothing at all when there
// is no session bus. Call before GTK starts, so the answer comes while it does.
void askForColourScheme();

// Applies the answer before the dialog shows, waiting for it only briefly: an answer that comes
// later is applied when it comes, and no answer leaves the theme as it is.
void followColourScheme();
