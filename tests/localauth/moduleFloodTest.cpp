// PAM modules that flood the approval with messages or prompts, through the real binary, real
// PAM (libpam_wrapper) and the scripted pinentry: nothing is approved before a prompt showed the
// reason, the run's memory stays small, and the pinentries it starts stay few.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/localauth/ownerAuthentication.h"
#include "tests/support/PamEnvironment.h"
#include "tests/support/ParentMessages.h"
#include "tests/support/RunBinary.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ScriptedPinentry.h"
#include "tests/support/UnsplitPaths.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PamEnvironment;
using testing_support::RunResult;
using testing_support::ScriptedPinentry;
using testing_support::TempDir;

constexpr const char* reason = "Peldora 请求批准：登录";

using testing_support::sanitized;

// The sanitizers' shadow memory would swamp the figure; their builds check the rest.
constexpr long peakLimitKiB = 16 * 1024;

struct Flood {
  const char* label;
  const char* module;                // the waiting module's arguments
  std::vector<std::string> answers;  // the scripted owner
  bool approved;                     // else messages::approvalDenied
};

class ModuleFlood : public testing::Test {
 protected:
  RunResult approve(const Flood& flood, ScriptedPinentry& pinentry) {
    writeFile(pam_.serviceDir() + "/ferrowick",
              "auth required " + testing_support::unsplitPath(WAITING_MODULE) +
                  " trigger=" + dir_.file("trigger") + " " + flood.module + "\naccount required " +
                  testing_support::unsplitPath(WAITING_MODULE) + "\n");
    pinentry.script(flood.answers);
    testing_support::RunOptions options;
    options.environment = pam_.environment();
    for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
    options.timeout = 80s;
    std::thread watcher;
    peakKiB_ = 0;
    options.started = [&](pid_t pid) { watcher = std::thread([this, pid] { watchPeak(pid); }); };
    auto begin = std::chrono::steady_clock::now();
    RunResult result = testing_support::runFerrowick({"approve", reason}, options);
    took_ = std::chrono::steady_clock::now() - begin;
    if (watcher.joinable()) watcher.join();
    return result;
  }

  // The run's own peak resident memory (VmHWM, after its exec), read until it is gone: the
  // figure only grows, and the floods last seconds.
  void watchPeak(pid_t pid) {
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    while (true) {
      std::string text = testing_support::readFile(status);
      std::size_t at = text.find("VmHWM:");
      if (at == std::string::npos) return;  // gone, or a zombie without memory
      long kib = std::strtol(text.c_str() + at + 6, nullptr, 10);
      peakKiB_ = std::max(peakKiB_.load(), kib);
      std::this_thread::sleep_for(20ms);
    }
  }

  // The status prompts the run opened: the reason first in each, then the newest messages.
  static void expectStatusPromptsShowTheReason(const ScriptedPinentry& pinentry) {
    std::vector<std::string> descriptions;
    for (const auto& entry : pinentry.log()) {
      if (entry.command == "SETDESC") descriptions.push_back(entry.text);
    }
    for (const auto& text : descriptions) EXPECT_EQ(text.rfind(reason, 0), 0u) << text;
  }

  // One status prompt after the pause, then at most one per calm interval, and what the
  // password prompts add.
  int pinentryBound(int prompts) const {
    return 2 + static_cast<int>(took_ / localauth::statusCalm) + prompts;
  }

  void writeFile(const std::string& path, const std::string& text) {
    testing_support::writeFile(path, text);
  }

  TempDir dir_;
  PamEnvironment pam_{PamEnvironment::currentUser(), "unused"};
  std::chrono::steady_clock::duration took_{};
  std::atomic<long> peakKiB_{0};
};

TEST_F(ModuleFlood, NoApprovalBeforeThePromptShowedTheReasonAndTheRunStaysSmall) {
  const std::string release = dir_.file("release");
  // The owner presses the status prompt's button once the test let it (after the second status
  // prompt came up: a flood never ends by itself).
  const std::vector<std::string> cancelsTheSecond = {"hang",
                                                     "always await " + release + " confirm"};
  const Flood floods[] = {
      {"5000 messages of 1 KB, then success",
       "flood=5000 size=1024 wait=0 then=success",
       {"always hang"},
       true},
      {"messages of 1 KB without a pause, for ever", "flood=forever size=1024", cancelsTheSecond,
       false},
      {"a message every 100 ms, for ever", "every=100 wait=600", cancelsTheSecond, false},
      {"a message every 300 ms, for ever", "every=300 wait=600", cancelsTheSecond, false},
      {"a message every 100 ms, success after 4 s",
       "every=100 wait=4 then=success",
       {"always hang"},
       true},
      {"a message every 300 ms, success after 4 s",
       "every=300 wait=4 then=success",
       {"always hang"},
       true},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.label);
    unlink(release.c_str());
    ScriptedPinentry pinentry;
    std::thread owner;
    if (!flood.approved) {
      owner = std::thread([&] {
        if (testing_support::waitFor([&] { return pinentry.texts("CONFIRM").size() >= 2; }, 60s)) {
          writeFile(release, "");
        }
      });
    }
    RunResult result = approve(flood, pinentry);
    if (owner.joinable()) owner.join();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, flood.approved ? "approved\n" : "");
    EXPECT_EQ(result.err, flood.approved ? "" : messages::approvalDenied);
    // Approved or not, the reason was on screen first: a status prompt came up.
    EXPECT_GE(pinentry.texts("CONFIRM").size(), 1u);
    expectStatusPromptsShowTheReason(pinentry);
    EXPECT_LE(pinentry.runs(), pinentryBound(0));
    EXPECT_TRUE(sanitized || peakKiB_ < peakLimitKiB) << peakKiB_ << " KiB at most";
  }
}

TEST_F(ModuleFlood, AModuleThatPromptsForEverIsRefusedAfterTheLastPromptAllowed) {
  Flood flood{"prompts for ever", "prompts=forever", {"always pin 123456"}, false};
  ScriptedPinentry pinentry;
  RunResult result = approve(flood, pinentry);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, messages::approvalDenied);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(pinentry.runs(), localauth::maxPrompts);
  EXPECT_EQ(pinentry.texts("GETPIN").size(), static_cast<std::size_t>(localauth::maxPrompts));
  EXPECT_TRUE(sanitized || peakKiB_ < peakLimitKiB) << peakKiB_ << " KiB at most";
}

}  // namespace
