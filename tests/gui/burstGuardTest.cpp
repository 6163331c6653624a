// The rule behind the dialogs' guard against type-ahead, on its own: keys are given with their
// own time stamps and the moment they are handled, as a loaded machine may handle them late.
#include "platform/appkit/gtk/burstGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::int64_t guardMs = 500;
constexpr std::int64_t quietMs = 1000;
// Focus at 10 s on the monotonic clock; key time stamps on the same clock unless said otherwise.
constexpr std::int64_t focusAt = 10000;

struct Key {
  std::uint32_t eventTime;  // 0: the event has none
  std::int64_t handledAt;
  bool held = false;  // a repeat of a key that was down at the focus
};

struct Case {
  const char* name;
  std::vector<Key> keys;
  std::string taken;  // for each key, whether it counted: 'y' or 'n'
};

std::vector<Key> burst(std::int64_t from, int count, std::int64_t gap, std::int64_t delay = 0) {
  std::vector<Key> keys;
  for (int i = 0; i < count; ++i) {
    std::int64_t typed = from + i * gap;
    keys.push_back({static_cast<std::uint32_t>(typed), typed + delay});
  }
  return keys;
}

std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BurstGuard, ABurstAcrossTheGuardIsDroppedWholeAndTypingAfterAPauseCounts) {
  const Case cases[] = {
      {"typing once the guard is over counts", burst(focusAt + 600, 4, 100), "yyyy"},
      // 10 keys/s from the focus on: none of it, not even past the guard's end.
      {"10 keys/s across the guard's end", burst(focusAt, 12, 100), "nnnnnnnnnnnn"},
      {"30 keys/s across the guard's end", burst(focusAt + 300, 10, 33), "nnnnnnnnnn"},
      {"a pause of a second ends the burst",
       burst(focusAt, 8, 100) + burst(focusAt + 700 + quietMs, 3, 100), "nnnnnnnnyyy"},
      {"a shorter pause doesn't", burst(focusAt, 8, 100) + burst(focusAt + 700 + 900, 3, 100),
       "nnnnnnnnnnn"},
      // Typed in the guard, handled long after it on a loaded machine: still the guard's.
      {"keys handled late are judged by when they were typed",
       burst(focusAt + 100, 3, 100, /*delay=*/2000), "nnn"},
      {"a burst handled late doesn't look like a pause",
       burst(focusAt, 5, 100) + burst(focusAt + 500, 5, 100, /*delay=*/1500), "nnnnnnnnnn"},
      // A time stamp on another clock (a remote X server) is not taken for ours.
      {"time stamps on another clock",
       {{4000000123u, focusAt + 100}, {4000000223u, focusAt + 200}},
       "nn"},
      {"after those, a pause on the sender's clock",
       {{4000000123u, focusAt + 100}, {4000001323u, focusAt + 1300}},
       "ny"},
      {"events without a time stamp go by when they are handled",
       {{0, focusAt + 100}, {0, focusAt + 400}, {0, focusAt + 1500}},
       "nny"},
      // Repeats of a key held since before the focus never count and keep the burst going.
      {"a held key's repeats",
       {{static_cast<std::uint32_t>(focusAt + 700), focusAt + 700, true},
        {static_cast<std::uint32_t>(focusAt + 740), focusAt + 740, true},
        {static_cast<std::uint32_t>(focusAt + 1200), focusAt + 1200}},
       "nnn"},
  };
  for (const Case& c : cases) {
    dialogs::BurstGuard guard(guardMs, quietMs);
    guard.focused(focusAt);
    std::string taken;
    for (const Key& key : c.keys) {
      if (key.held) {
        guard.heldKeyRepeated(key.eventTime, key.handledAt);
        taken += 'n';
      } else {
        taken += guard.keyPressed(key.eventTime, key.handledAt) ? 'y' : 'n';
      }
    }
    EXPECT_EQ(taken, c.taken) << c.name;
  }
}

TEST(BurstGuard, NothingCountsBeforeTheFocusAndOnlyTheFirstFocusStartsTheGuard) {
  dialogs::BurstGuard guard(guardMs, quietMs);
  EXPECT_FALSE(guard.keyPressed(5000, 5000));
  EXPECT_FALSE(guard.ready(9000));
  guard.focused(focusAt);
  guard.focused(focusAt + 5000);  // a popup's focus later on doesn't start it again
  EXPECT_TRUE(guard.keyPressed(static_cast<std::uint32_t>(focusAt + 600), focusAt + 600));
}

TEST(BurstGuard, WhatTheDialogShowsFollowsTheRule) {
  dialogs::BurstGuard guard(guardMs, quietMs);
  EXPECT_FALSE(guard.ready(focusAt));
  EXPECT_EQ(guard.nextChange(focusAt), std::nullopt);  // nothing to wait for before the focus
  guard.focused(focusAt);
  EXPECT_FALSE(guard.ready(focusAt + 499));
  EXPECT_EQ(guard.nextChange(focusAt + 100), focusAt + guardMs);
  EXPECT_TRUE(guard.ready(focusAt + 500));
  EXPECT_FALSE(guard.dropped());
  EXPECT_FALSE(guard.clickCounts(focusAt + 200));
  EXPECT_TRUE(guard.clickCounts(focusAt + 600));

  dialogs::BurstGuard typedAhead(guardMs, quietMs);
  typedAhead.focused(focusAt);
  EXPECT_FALSE(typedAhead.keyPressed(static_cast<std::uint32_t>(focusAt + 450), focusAt + 450));
  EXPECT_TRUE(typedAhead.dropped());
  EXPECT_FALSE(typedAhead.ready(focusAt + 600));
  EXPECT_EQ(typedAhead.nextChange(focusAt + 600), focusAt + 450 + quietMs);
  EXPECT_TRUE(typedAhead.ready(focusAt + 450 + quietMs));
  EXPECT_EQ(typedAhead.nextChange(focusAt + 450 + quietMs), std::nullopt);
}

}  // namespace
