// The dialogs on a headless sway: bursts of typing that run into a dialog's first moments never
// hand over a part of what was typed, and every way a dialog ends without an answer (SIGTERM,
// SIGINT, SIGHUP, the compositor going away) is a line for the parent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/ParentMessages.h"
#include "tests/support/RunBinary.h"
#include "tests/support/Waiting.h"
#include "tests/wayland/WaylandSession.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunResult;

// How long each wait for a dialog's window, for its taking input, or for the typist's ready file
// may last.
constexpr auto windowLimit = 15s;

// A dialog under test: `cancelled` is the exact stderr line it must print when it ends without an
// answer, and `chooser` selects the chooser path in the burst test's expectations.
struct Dialog {
  const char* word;
  const char* operand;
  const char* title;
  std::string meant;  // what the person types ("~" opens the chooser's location field)
  bool chooser;
  const char* cancelled;
};

// Indexed by the burst suite's parameter, so these three entries and testing::Values(0, 1, 2) must
// stay in step.
const Dialog dialogs[] = {
    {"input-secret", "API 令牌", "录入 API 令牌", "abcdefghijklmnopqrst", false,
     messages::inputCancelled},
    {"choose-file", "请选择", "请选择", "~/keys/id-ed25519", true, messages::selectionCancelled},
    {"choose-directory", "请选择", "请选择", "~/keys/ssh", true, messages::selectionCancelled},
};

class WaylandDialogGuard : public testing::Test {
 protected:
  void SetUp() override {
    // Made here rather than as a member value, so the compositor test can reset it and build a
    // fresh one.
    session_ = std::make_unique<wayland::WaylandSession>();
    if (!session_->started()) GTEST_SKIP() << session_->problem();
  }

  void TearDown() override {
    // The session goes first, so a dialog still showing loses its compositor before the wait on
    // its run below.
    session_.reset();
    if (run_ && run_->valid()) run_->wait();
  }

  void start(const std::vector<std::string>& arguments) {
    testing_support::RunOptions options;
    options.environment = session_->clientEnvironment();
    options.environment["HOME"] = home_.path();
    options.environment["LANG"] = "C.UTF-8";
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    options.environment["XDG_CONFIG_HOME"] = std::nullopt;
    options.environment["XDG_DATA_HOME"] = std::nullopt;
    options.environment["GTK_USE_PORTAL"] = std::nullopt;
    options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    options.workingDirectory = home_.path();
    options.timeout = 30s;
    *pid_ = 0;
    // The callback writes through its own copy of the shared pointer, so the async thread can
    // still store the pid after the fixture is gone; the signal test reads it with pid_->load().
    options.started = [holder = pid_](pid_t started) { *holder = started; };
    // The arguments and options are copied into the task, which outlives this call.
    run_ = std::async(std::launch::async, [arguments, options] {
      return testing_support::runFerrowick(arguments, options);
    });
  }

  // A check that doesn't block; false when no run was started or it has already been collected by
  // finish().
  bool ended() { return run_ && run_->wait_for(0s) == std::future_status::ready; }

  // get() blocks until the run ends and can be called only once, so run_ is cleared for ended()
  // and TearDown.
  RunResult finish() {
    RunResult result = run_->get();
    run_.reset();
    EXPECT_FALSE(result.timedOut) << "the dialog did not end";
    return result;
  }

  // After a dropped burst the person types the secret again, once the dialog takes input; a
  // chooser is cancelled (the X11 table types the path again and checks the pick).
  bool endAfterDrop(const Dialog& d) {
    if (!session_->waitUntilTakesInput(windowLimit)) return false;
    if (!d.chooser) return session_->keys({"text:" + d.meant, "key:Return"});
    return session_->keys({"key:Escape"});
  }

  testing_support::TempDir home_;
  std::shared_ptr<std::atomic<pid_t>> pid_ = std::make_shared<std::atomic<pid_t>>(0);
  std::optional<std::future<RunResult>> run_;
  std::unique_ptr<wayland::WaylandSession> session_;
};

// When the burst begins: its trigger is written before the dialog starts, right after its window
// gets focus, or a set time after focus.
enum class Start { beforeMap, atMap, afterFocus };

// A `hold` above zero replaces the typed text with "g" held that long, and keysPerSecond is then
// unused.
struct Case {
  const char* name;
  Start start;
  std::chrono::milliseconds afterFocus;
  int keysPerSecond;
  std::chrono::milliseconds hold;
};

const Case cases[] = {
    {"before the map, 5 keys/s", Start::beforeMap, 0ms, 5, 0ms},
    {"before the map, 10 keys/s", Start::beforeMap, 0ms, 10, 0ms},
    {"before the map, 16 keys/s", Start::beforeMap, 0ms, 16, 0ms},
    {"before the map, 30 keys/s", Start::beforeMap, 0ms, 30, 0ms},
    {"at the map, 10 keys/s", Start::atMap, 0ms, 10, 0ms},
    {"at the map, 30 keys/s", Start::atMap, 0ms, 30, 0ms},
    {"0.3 s after focus, 10 keys/s", Start::afterFocus, 300ms, 10, 0ms},
    {"0.3 s after focus, 30 keys/s", Start::afterFocus, 300ms, 30, 0ms},
    {"1 s after focus, 10 keys/s", Start::afterFocus, 1000ms, 10, 0ms},
    {"1 s after focus, 30 keys/s", Start::afterFocus, 1000ms, 30, 0ms},
    {"a key held from the focus on", Start::atMap, 0ms, 0, 2500ms},
};

class WaylandBurst : public WaylandDialogGuard, public testing::WithParamInterface<int> {};

TEST_P(WaylandBurst, TheParentGetsTheWholeTextOrNothingFromTheBurst) {
  const Dialog& d = dialogs[GetParam()];
  // For a chooser, "~" becomes the home folder: "~/keys/ssh" expects home_.path() + "/keys/ssh".
  const std::string expected = d.chooser ? home_.path() + d.meant.substr(1) : d.meant;
  // Made once for all cases; each case picks the same single item.
  ASSERT_EQ(mkdir(home_.file("keys").c_str(), 0700), 0);
  if (std::string(d.word) == "choose-directory") {
    ASSERT_EQ(mkdir(home_.file("keys/ssh").c_str(), 0700), 0);
  } else {
    testing_support::writeFile(home_.file("keys/id-ed25519"), "not a key");
  }
  // No other items: with several to complete, GTK on Wayland shows a completion popup that
  // takes some of the keys a test sends. A part of the path then picks nothing and the run
  // times out, which fails the test as a wrong pick would (the X11 table plants tails).

  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh trigger per case (go-1 to go-11), so no file from an earlier case can release the
    // typist early.
    const std::string trigger = home_.file("go-" + std::to_string(++round));
    // The typist creates trigger.ready once its keyboard is set up, then waits for the trigger, so
    // the test decides when the burst starts.
    std::vector<std::string> steps{"wait-file:" + trigger};
    if (c.hold.count() > 0) {
      steps.push_back("hold:" + std::to_string(c.hold.count()));
    } else {
      steps.push_back("rate:" + std::to_string(c.keysPerSecond));
      steps.push_back("text:" + d.meant);
      // Half a second before Return, so it isn't swallowed while the chooser's field completes.
      if (d.chooser) steps.push_back("pause:500");
      steps.push_back("key:Return");
    }
    auto typist = std::async(std::launch::async, [this, steps] { return session_->keys(steps); });
    // Waiting for .ready before starting the dialog means the sender's keymap wait is over and the
    // burst begins as soon as the trigger appears.
    ASSERT_TRUE(testing_support::waitFor(
        [&] { return std::filesystem::exists(trigger + ".ready"); }, windowLimit));

    bool readyFirst = false;
    if (c.start == Start::beforeMap) {
      testing_support::writeFile(trigger, "");
      start({d.word, d.operand});
    } else {
      start({d.word, d.operand});
      ASSERT_TRUE(session_->focusWindow(d.title, windowLimit)) << "no dialog came up";
      if (c.start == Start::afterFocus) {
        std::this_thread::sleep_for(c.afterFocus);
        // Only the 1 s cases wait for the dialog to show that it takes input, so their burst must
        // be taken whole; at 0.3 s the burst races the dialog's first moments.
        if (c.afterFocus >= 1000ms) {
          readyFirst = session_->waitUntilTakesInput(windowLimit);
          ASSERT_TRUE(readyFirst) << "the dialog never took input";
        }
      }
      testing_support::writeFile(trigger, "");
    }
    ASSERT_TRUE(typist.get()) << "the keys could not be sent";

    bool taken = readyFirst;
    if (!readyFirst) {
      // Polls every 50 ms for up to 20 s; waitUntilTakesInput(0ms) looks just once.
      ASSERT_TRUE(testing_support::waitFor(
          [&] { return ended() || session_->waitUntilTakesInput(0ms); }, 20s, 50ms))
          << "the dialog neither ended nor took input";
      EXPECT_FALSE(ended()) << "a burst that began before the dialog took input ended it";
      // taken is true only when the burst's own Return ended the dialog; otherwise the burst was
      // dropped and endAfterDrop ends it.
      taken = ended();
      if (!taken) {
        ASSERT_TRUE(endAfterDrop(d));
      }
    }
    RunResult result = finish();
    bool whole = result.status == 0 && result.out == expected && result.err.empty();
    bool nothing = result.status == 1 && result.out.empty() && result.err == d.cancelled;
    // A dropped secret is retyped by endAfterDrop, so a secret dialog must always hand over the
    // whole text; a dropped chooser burst is cancelled with Escape, so the chooser must then
    // report nothing.
    if (taken || !d.chooser) {
      EXPECT_TRUE(whole) << "status " << result.status << ", stdout has " << result.out.size()
                         << " bytes, not the " << expected.size() << " meant";
    } else {
      EXPECT_TRUE(nothing) << "status " << result.status << ", " << result.out.size()
                           << " bytes on stdout";
    }
    // One line per case shows which bursts were taken and which dropped.
    std::cout << d.word << " sway, " << c.name << ": burst " << (taken ? "taken" : "dropped")
              << ", parent got "
              << (whole ? "the whole text" : (nothing ? "no result (cancelled)" : "other")) << "\n";
  }
}

// gtest parameter names allow only letters, digits and underscores, so "choose-file" becomes
// "choose_file".
INSTANTIATE_TEST_SUITE_P(Dialogs, WaylandBurst, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& shown) {
                           std::string word = dialogs[shown.param].word;
                           for (char& c : word) {
                             if (c == '-') c = '_';
                           }
                           return word;
                         });

TEST_F(WaylandDialogGuard, ASignalWhileADialogShowsEndsItAsACancel) {
  // Each signal is tried on each of the three dialogs: nine runs on the one compositor from SetUp.
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const Dialog& d : dialogs) {
    for (const auto& [signal, name] : signals) {
      SCOPED_TRACE(std::string(d.word) + ", " + name);
      start({d.word, d.operand});
      ASSERT_TRUE(session_->focusWindow(d.title, windowLimit)) << "no dialog came up";
      ASSERT_TRUE(session_->waitUntilTakesInput(windowLimit));
      // pid_ was set by the started callback; 0 means the signal was sent to that process.
      ASSERT_EQ(kill(pid_->load(), signal), 0);
      RunResult result = finish();
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, d.cancelled);
      // The window must be gone as well, not only the process's answer.
      EXPECT_FALSE(session_->hasWindow(d.title));
    }
  }
}

TEST_F(WaylandDialogGuard, TheCompositorGoingAwayEndsTheDialogAsACancel) {
  for (const Dialog& d : dialogs) {
    SCOPED_TRACE(d.word);
    // The first dialog uses SetUp's session; each later one gets a fresh compositor, since the one
    // before was ended on purpose.
    if (!session_) session_ = std::make_unique<wayland::WaylandSession>();
    ASSERT_TRUE(session_->started()) << session_->problem();
    start({d.word, d.operand});
    ASSERT_TRUE(session_->focusWindow(d.title, windowLimit)) << "no dialog came up";
    ASSERT_TRUE(session_->waitUntilTakesInput(windowLimit));
    // Ends the compositor with the dialog still up; the run must then end as a cancel.
    session_.reset();
    RunResult result = finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, d.cancelled);
  }
}

}  // namespace
