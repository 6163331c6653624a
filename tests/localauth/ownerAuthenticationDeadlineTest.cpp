// The approval's own limits while a PAM module waits without a prompt: the deadline and the
// context's invalidation end the status prompt and the approval while PAM's thread is still in
// the module. In-process: the program preloads libpam_wrapper into itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/localauth/ownerAuthentication.h"
#include "tests/support/PamEnvironment.h"
#include "tests/support/ScriptedPinentry.h"
#include "tests/support/UnsplitPaths.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PamEnvironment;
using testing_support::ScriptedPinentry;
using testing_support::TempDir;

// The wrapper reads the service folder on the first pam_start only: one for the program, whose
// module messages, then waits half a minute, and marks its return in a file.
struct Service {
  TempDir dir;
  PamEnvironment pam{PamEnvironment::currentUser(), "unused"};
  std::string ended = dir.file("ended");
};

const Service& service() {
  static Service* made = [] {
    auto* service = new Service;
    testing_support::writeFile(service->pam.serviceDir() + "/ferrowick",
                               "auth required " + testing_support::unsplitPath(WAITING_MODULE) +
                                   " wait=30 then=success ended=" + service->ended +
                                   "\naccount required " +
                                   testing_support::unsplitPath(WAITING_MODULE) + "\n");
    service->pam.applyToThisProcess();
    return service;
  }();
  return *made;
}

// The replies of one approval, run on a thread of its own as the adapter runs it.
struct Replies {
  std::mutex mutex;
  std::condition_variable came;
  std::optional<localauth::Outcome> first;
  std::chrono::steady_clock::time_point at;
  int count = 0;

  bool wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return came.wait_for(lock, limit, [&] { return count > 0; });
  }
};

std::shared_ptr<localauth::Approval> start(localauth::Evaluation evaluation,
                                           const std::shared_ptr<Replies>& replies) {
  auto approval = std::make_shared<localauth::Approval>(
      std::move(evaluation), [replies](localauth::Outcome outcome) {
        std::lock_guard<std::mutex> lock(replies->mutex);
        if (replies->count++ == 0) {
          replies->first = outcome;
          replies->at = std::chrono::steady_clock::now();
        }
        replies->came.notify_all();
      });
  std::thread([approval] { approval->run(); }).detach();
  return approval;
}

class WaitingModuleLimits : public testing::Test {
 protected:
  void SetUp() override {
    service();
    unlink(service().ended.c_str());
    pinentry_.applyToThisProcess();
    pinentry_.script({"hang"});  // the owner does nothing; pinentry's own time-out is ignored
  }

  // The module was still waiting when the approval ended, and nothing of it stays on screen.
  void expectEndedWhileTheModuleWaits(const Replies& replies) {
    EXPECT_EQ(replies.count, 1);
    EXPECT_NE(access(service().ended.c_str(), F_OK), 0) << "the approval waited for the module";
    EXPECT_TRUE(testing_support::waitFor(
        [&] { return testing_support::processGone(pinentry_.lastPid()); }, 10s));
  }

  ScriptedPinentry pinentry_;
};

TEST_F(WaitingModuleLimits, TheDeadlineEndsTheStatusPromptAndTheApproval) {
  auto replies = std::make_shared<Replies>();
  auto deadline = std::chrono::steady_clock::now() + 2s;
  auto approval = start({"Peldora 请求批准", "取消执行", deadline}, replies);
  ASSERT_TRUE(replies->wait(20s));
  EXPECT_EQ(replies->first, localauth::Outcome::timedOut);
  EXPECT_GE(replies->at, deadline);
  ASSERT_EQ(pinentry_.texts("CONFIRM").size(), 1u);
  expectEndedWhileTheModuleWaits(*replies);
}

TEST_F(WaitingModuleLimits, EndingTheApprovalEndsTheStatusPromptAndItsReplyIsTheOnlyOne) {
  auto replies = std::make_shared<Replies>();
  auto approval =
      start({"Peldora 请求批准", "取消执行", std::chrono::steady_clock::now() + 60s}, replies);
  ASSERT_TRUE(pinentry_.waitForCommand("CONFIRM", 20s));
  approval->end(localauth::Outcome::stopped);
  approval->end(localauth::Outcome::cancelled);  // too late: changes nothing
  ASSERT_TRUE(replies->wait(20s));
  EXPECT_EQ(replies->first, localauth::Outcome::stopped);
  expectEndedWhileTheModuleWaits(*replies);
}

}  // namespace

int main(int argc, char** argv) {
  PamEnvironment::preloadIntoThisProgram(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
