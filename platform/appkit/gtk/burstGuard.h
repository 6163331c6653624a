// When a dialog takes typed input: the rule behind its guard against type-ahead, kept free of
// the toolkit so it can be checked on its own.
//
// Keys that reach a window in its first moments with the focus were usually typed for another
// window (a password for a terminal, and its Return). Dropping only those and taking the rest
// would hand over the tail of what was typed, which is worse than nothing: so a key counts only
// once the guard is over and the typing that was going on has stopped. A burst that runs across
// the guard's end (keys coming without a pause, a held key's repeats) is dropped whole.
#pragma once

#include <cstdint>
#include <optional>

namespace dialogs {

class BurstGuard {
 public:
  // Milliseconds: how long after the first focus nothing counts, and how long the keyboard must
  // be still before typing counts again after keys were dropped.
  BurstGuard(std::int64_t guardMs, std::int64_t quietMs) : guardMs_(guardMs), quietMs_(quietMs) {}

  // The window got the focus, `now` on the monotonic clock (ms). Only the first focus counts.
  void focused(std::int64_t now);

  // A key was pressed. `eventTime` is the event's own time stamp (the X server's or the
  // compositor's clock, 0 when it has none), `now` when we handle it. True: the key counts.
  bool keyPressed(std::uint32_t eventTime, std::int64_t now);

  // A key that was already down when the window got the focus was pressed again: the server
  // repeating a key held since before, which never counts and keeps the burst going.
  void heldKeyRepeated(std::uint32_t eventTime, std::int64_t now);

  // Whether a click now counts: only once input is taken.
  bool clickCounts(std::int64_t now) const { return ready(now); }

  // Whether input is taken now (what the dialog shows), and whether keys were dropped so far.
  bool ready(std::int64_t now) const;
  bool dropped() const { return lastDropped_.has_value(); }

  // When ready() may turn true without another key; none once it is (or before the focus).
  std::optional<std::int64_t> nextChange(std::int64_t now) const;

 private:
  struct Press {
    std::uint32_t eventTime;
    std::int64_t moment;  // when it was typed, as well as we can tell, on the monotonic clock
  };
  // When the key was typed: its own time stamp where that is plainly on our monotonic clock (as
  // it is for a local X server or compositor), else when we handled it. Under load a key can be
  // handled long after it was typed.
  static std::int64_t momentOf(std::uint32_t eventTime, std::int64_t now);
  std::int64_t gapSinceLastDropped(const Press& press) const;

  std::int64_t guardMs_;
  std::int64_t quietMs_;
  std::optional<std::int64_t> guardEnd_;
  std::optional<Press> lastDropped_;
  bool taking_ = false;  // once a key counted, typing goes on counting
};

}  // namespace dialogs
