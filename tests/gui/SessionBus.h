// A private D-Bus session bus for one test, and a stand-in for the desktop's settings portal on
// it. Both are stopped by pid when the object goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/RunBinary.h"

namespace gui {

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Serves org.freedesktop.portal.Settings whose org.freedesktop.appearance color-scheme is
  // `scheme` (0 no preference, 1 dark, 2 light); false if it didn't come up on the bus.
  bool startSettingsPortal(unsigned scheme);

 private:
  testing_support::TempDir folder_;
  pid_t daemon_ = -1;
  pid_t portal_ = -1;
  std::string address_;
};

}  // namespace gui
