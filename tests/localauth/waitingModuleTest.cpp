// `Ferrowick approve` with a PAM module that behaves as a fingerprint or security-key module
// does (a message, then a wait without a prompt): the real binary, real PAM through
// libpam_wrapper, the scripted pinentry and the real pinentry-curses in a tmux pane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/localauth/pamService.h"
#include "tests/support/PamEnvironment.h"
#include "tests/support/ParentMessages.h"
#include "tests/support/RunBinary.h"
#include "tests/support/ScriptedPinentry.h"
#include "tests/support/UnsplitPaths.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::PamEnvironment;
using testing_support::processGone;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::ScriptedPinentry;
using testing_support::TempDir;
using testing_support::waitFor;
using testing_support::writeFile;

// The owner's password in every test here: it goes into pam_matrix's passdb, into the module's
// passfile and into PamEnvironment, so every source of the password the tests type agrees.
constexpr const char* password = "matrix pass 1";
// The message the tests expect from the waiting module. It is checked after the reason in the
// status prompt's SETDESC and alone in SETERROR, so it must match the module's text exactly.
constexpr const char* fingerMessage = "Place your finger on the fingerprint reader";
// The reason given to `approve`. The status prompt's description starts with it, and a later
// password prompt shows it alone.
constexpr const char* reason = "Peldora 请求批准：登录";

// Each test writes the PAM service with service(), scripts the pinentry's answers, then runs the
// binary. Both must happen before approve(), since the run reads the service file and starts
// pinentries at once.
class WaitingModule : public testing::Test {
 protected:
  // The service: the waiting module first (its success is enough, anything else hands on to
  // the password), pam_matrix's password after it; `account` lines replace pam_matrix's.
  void service(const std::string& moduleArguments, const std::string& account = "") {
    // The waiting module's line: its trigger, started and passfile paths all live in dir_, and the
    // test's own arguments come last. For example, "wait=20" ends the line with " wait=20".
    std::string module = testing_support::unsplitPath(WAITING_MODULE) +
                         " trigger=" + dir_.file("trigger") + " started=" + dir_.file("started") +
                         " passfile=" + dir_.file("passfile") + " " + moduleArguments;
    std::string matrix =
        PamEnvironment::moduleDir() + "/pam_matrix.so passdb=" + dir_.file("passdb");
    writeFile(dir_.file("passdb"), PamEnvironment::currentUser() + ":" + password + ":ferrowick\n");
    writeFile(dir_.file("passfile"), std::string(password) + "\n");
    // success=done ends the auth stack as soon as the module succeeds. default=ignore lets any
    // other result fall through to pam_matrix's required password. A given `account` line replaces
    // the pam_matrix one entirely.
    writeFile(pam_.serviceDir() + "/ferrowick",
              "auth [success=done default=ignore] " + module + "\n" + "auth required " + matrix +
                  "\n" + (account.empty() ? "account required " + matrix : account) + "\n");
  }

  // Runs `approve` with the fixture's PAM and pinentry environment, then `extra`. Later maps
  // overwrite earlier keys, so `extra` wins on any clash.
  RunResult approve(std::map<std::string, std::optional<std::string>> extra = {}) {
    testing_support::RunOptions options;
    options.environment = pam_.environment();
    for (const auto& [key, value] : pinentry_.environment()) options.environment[key] = value;
    for (const auto& [key, value] : extra) options.environment[key] = value;
    // A limit on the whole run; result.timedOut shows when it was reached.
    options.timeout = 60s;
    return testing_support::runFerrowick({"approve", reason}, options);
  }

  // Writes the module's trigger once the status prompt is up.
  std::thread triggerOnceShown(const std::string& outcome) {
    // The thread captures `this`, so the caller must join it before the fixture is destroyed. If
    // no CONFIRM arrives within 10 s, no trigger is written, and the module is left to its own
    // wait.
    return std::thread([this, outcome] {
      if (pinentry_.waitForCommand("CONFIRM", 10s)) {
        writeFile(dir_.file("trigger"), outcome + "\n");
      }
    });
  }

  // Keeps the log's order, so a command sent twice in one run gives two texts. Runs are counted
  // from 1.
  std::vector<std::string> textsOfRun(int run, const std::string& command) const {
    std::vector<std::string> texts;
    for (const auto& entry : pinentry_.log()) {
      if (entry.run == run && entry.command == command) texts.push_back(entry.text);
    }
    return texts;
  }

  // Covers every pinentry process the scripted pinentry has recorded, status and password prompts
  // alike.
  void expectNoPinentryLeft() const {
    for (int pid : pinentry_.pids()) EXPECT_TRUE(processGone(pid)) << "pinentry " << pid;
  }

  // Holds the trigger, started, passfile, passdb and ended files for the module and pam_matrix.
  TempDir dir_;
  // Shared by the whole test. Tests that loop make a fresh ScriptedPinentry each time, so that
  // runs() and texts() count only that iteration.
  ScriptedPinentry pinentry_;
  PamEnvironment pam_{PamEnvironment::currentUser(), password};
};

TEST_F(WaitingModule, ATouchApprovesWhatTheStatusPromptShowedAndTheStatusPromptCloses) {
  service("wait=20");
  // The only scripted answer is "hang", so this prompt ends only when the binary closes it.
  pinentry_.script({"hang"});
  // Started before approve() because approve() blocks until the run ends.
  std::thread trigger = triggerOnceShown("success");
  RunResult result = approve();
  trigger.join();
  EXPECT_EQ(result.out, "approved\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(pinentry_.runs(), 1);
  EXPECT_EQ(textsOfRun(1, "CONFIRM"), std::vector<std::string>{"--one-button"});
  EXPECT_EQ(textsOfRun(1, "SETDESC"),
            std::vector<std::string>{std::string(reason) + "\n\n" + fingerMessage});
  EXPECT_EQ(textsOfRun(1, "SETOK"), std::vector<std::string>{"取消执行"});
  EXPECT_EQ(textsOfRun(1, "SETTITLE"), std::vector<std::string>{"Ferrowick"});
  // Exactly one time-out is set, between 80 and 90 s inclusive, which leaves room below the
  // approval's 90 s deadline.
  std::vector<std::string> timeouts = textsOfRun(1, "SETTIMEOUT");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_GE(std::stoi(timeouts[0]), 80);
  EXPECT_LE(std::stoi(timeouts[0]), 90);
  expectNoPinentryLeft();
}

TEST_F(WaitingModule, TheOwnerEndsTheApprovalFromTheStatusPromptWhileTheModuleStillWaits) {
  // Pressing the one button, closing the prompt (flavours answer either), or the prompt's own
  // time-out: messages::approvalDenied then, though the module would wait ten minutes more.
  for (const char* answer : {"confirm", "cancel", "timeout"}) {
    SCOPED_TRACE(answer);
    // A fresh pinentry for each answer, so the counts checked below belong to this answer alone.
    ScriptedPinentry pinentry;
    pinentry.script({answer});
    // The module would wait 600 s and then succeed. If the ended file is missing afterwards, the
    // run did not wait for it.
    service("wait=600 then=success ended=" + dir_.file("ended"));
    testing_support::RunOptions options;
    options.environment = pam_.environment();
    for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
    RunResult result = testing_support::runFerrowick({"approve", reason}, options);
    // The run ended by itself, not by the runner's limit.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, messages::approvalDenied);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(access(dir_.file("ended").c_str(), F_OK), 0) << "the run waited for the module";
    EXPECT_EQ(pinentry.runs(), 1);
    EXPECT_EQ(pinentry.texts("CONFIRM"), std::vector<std::string>{"--one-button"});
  }
}

// SIGTERM, SIGINT and SIGHUP while the status prompt shows end the approval then, however the
// module goes on: one that succeeds right after the signal, one that succeeds 3 s after its
// message, one that never answers.
TEST_F(WaitingModule, AnEndingSignalDuringTheStatusPromptEndsTheApprovalWhateverTheModuleDoes) {
  struct Module {
    const char* label;
    const char* arguments;
    // When true, the sender writes a success trigger right after the signal, racing the module's
    // success against the signal.
    bool successAfterTheSignal;
  };
  const Module modules[] = {
      {"succeeds right after the signal", "wait=600", true},
      {"succeeds 3 s after its message", "wait=3 then=success", false},
      {"never answers", "wait=600", false},
  };
  for (const Module& module : modules) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(module.label) + ", " + strsignal(signal));
      // Removes the previous iteration's trigger and ended files, so a stale success or end marker
      // can't leak into this case.
      unlink(dir_.file("trigger").c_str());
      unlink(dir_.file("ended").c_str());
      service(std::string(module.arguments) + " ended=" + dir_.file("ended"));
      ScriptedPinentry pinentry;
      pinentry.script({"hang"});
      testing_support::RunOptions options;
      options.environment = pam_.environment();
      for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
      options.timeout = 60s;  // the approval's own deadline (90 s) would come later
      std::thread sender;
      bool sent = false;
      // Runs with the binary's pid once it starts. The sender captures locals by reference, so it
      // must be joined (below) before this iteration's locals go away.
      options.started = [&](pid_t run) {
        sender = std::thread([&, run] {
          // Without a CONFIRM within 30 s, nothing is sent and `sent` stays false, which fails the
          // ASSERT below.
          if (!pinentry.waitForCommand("CONFIRM", 30s)) return;
          sent = kill(run, signal) == 0;
          if (module.successAfterTheSignal) writeFile(dir_.file("trigger"), "success\n");
        });
      };
      RunResult result = testing_support::runFerrowick({"approve", reason}, options);
      sender.join();
      ASSERT_TRUE(sent);
      EXPECT_FALSE(result.timedOut);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, messages::approvalDenied);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(pinentry.runs(), 1);
      for (int pid : pinentry.pids()) EXPECT_TRUE(processGone(pid)) << "pinentry " << pid;
      // The 3 s module may really finish, and a triggered module may end too. So only the module
      // that never answers must be shown not to have been waited for.
      if (!module.successAfterTheSignal && std::string(module.arguments) == "wait=600") {
        EXPECT_NE(access(dir_.file("ended").c_str(), F_OK), 0) << "the run waited for the module";
      }
    }
  }
}

TEST_F(WaitingModule, AStatusPromptThatCannotBeShownMakesTheApprovalUnavailable) {
  service("wait=600 then=success ended=" + dir_.file("ended"));
  // "notty" makes the status prompt fail to show. The run then gives approvalUnavailable instead
  // of waiting 600 s on the module.
  pinentry_.script({"notty"});
  RunResult result = approve();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.err, messages::approvalUnavailable);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(access(dir_.file("ended").c_str(), F_OK), 0) << "the run waited for the module";
}

TEST_F(WaitingModule, WhenTheModuleGivesUpThePasswordIsAskedAfterTheStatusPromptClosed) {
  // The module gives up after 1 s, so auth falls through to pam_matrix. The second scripted answer
  // types the password into that prompt.
  service("wait=1 then=next");
  pinentry_.script({"hang", std::string("pin ") + password});
  RunResult result = approve();
  EXPECT_EQ(result.out, "approved\n");
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(pinentry_.runs(), 2);
  EXPECT_EQ(textsOfRun(1, "CONFIRM"), std::vector<std::string>{"--one-button"});
  std::vector<int> pids = pinentry_.pids();
  // Two pids: the status prompt and the password prompt are separate pinentry processes.
  ASSERT_EQ(pids.size(), 2u);
  // The message was seen in the status prompt: the password prompt shows the reason alone.
  EXPECT_EQ(textsOfRun(2, "SETDESC"), std::vector<std::string>{reason});
  EXPECT_EQ(textsOfRun(2, "SETOK"), std::vector<std::string>{"允许"});
  EXPECT_EQ(textsOfRun(2, "SETTITLE"), std::vector<std::string>{"Ferrowick"});
  expectNoPinentryLeft();
}

TEST_F(WaitingModule, AMessageThatAPromptFollowsAtOnceIsShownInThatPrompt) {
  // No status prompt flashes up for a module that goes straight on to ask.
  service("wait=0 then=next style=error");
  pinentry_.script({std::string("pin ") + password});
  RunResult result = approve();
  EXPECT_EQ(result.out, "approved\n");
  ASSERT_EQ(pinentry_.runs(), 1);
  EXPECT_THAT(pinentry_.texts("CONFIRM"), IsEmpty());
  EXPECT_EQ(pinentry_.texts("SETERROR"), std::vector<std::string>{fingerMessage});
}

TEST_F(WaitingModule, AFailedTouchIsDeniedWhereTheModuleIsRequired) {
  // Called only for the passdb and passfile it writes. The service file is overwritten next so
  // that the module is required and nothing follows it in auth.
  service("");  // the password files
  writeFile(pam_.serviceDir() + "/ferrowick",
            "auth required " + testing_support::unsplitPath(WAITING_MODULE) + " trigger=" +
                dir_.file("trigger") + "\naccount required " + PamEnvironment::moduleDir() +
                "/pam_matrix.so passdb=" + dir_.file("passdb") + "\n");
  pinentry_.script({"hang"});
  std::thread trigger = triggerOnceShown("failure");
  RunResult result = approve();
  trigger.join();
  EXPECT_EQ(result.err, messages::approvalDenied);
  EXPECT_EQ(result.status, 1);
  // Contains, not equality: at least one one-button CONFIRM must have been sent.
  EXPECT_THAT(pinentry_.texts("CONFIRM"), testing::Contains("--one-button"));
  expectNoPinentryLeft();
}

TEST_F(WaitingModule, WhyTheAccountIsRefusedIsShownBeforeTheRunEnds) {
  // pam_unix says an expired password through the conversation, with no prompt after it.
  service("wait=0 then=next",
          "account required " + testing_support::unsplitPath(WAITING_MODULE) + " expired");
  pinentry_.script({std::string("pin ") + password, "confirm"});
  RunResult result = approve();
  EXPECT_EQ(result.err, messages::approvalDenied);
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(pinentry_.runs(), 2);
  EXPECT_EQ(textsOfRun(2, "CONFIRM"), std::vector<std::string>{"--one-button"});
  ASSERT_EQ(textsOfRun(2, "SETDESC").size(), 1u);
  EXPECT_THAT(textsOfRun(2, "SETDESC")[0], HasSubstr("change your password"));
  expectNoPinentryLeft();
}

TEST_F(WaitingModule, PamsOwnPromptIsInTheOwnersLanguage) {
  if (access((std::string(TEST_LOCALES) + "/zh_CN.UTF-8/LC_CTYPE").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "no zh_CN.UTF-8 locale was built";
  }
  // libpam's own "Password: " prompt, asked by the module; only the message locale counts.
  struct Case {
    // A value of nullopt is given for a variable the case wants absent, so that an inherited
    // LC_ALL or LC_MESSAGES can't decide the language.
    std::map<std::string, std::optional<std::string>> environment;
    const char* prompt;
  };
  const Case cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", std::nullopt}}, "密码"},
      {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "C"}, {"LC_ALL", std::nullopt}}, "密码"},
      {{{"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}}, "Password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    ScriptedPinentry pinentry;
    pinentry.script({std::string("pin ") + password});
    // "then=password" has the module ask libpam's own password prompt, so the language comes from
    // libpam, not from the binary.
    service("wait=0 then=password");
    testing_support::RunOptions options;
    options.environment = pam_.environment();
    for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
    for (const auto& [key, value] : c.environment) options.environment[key] = value;
    // Set after the case's variables so every case looks up the built test locales.
    options.environment["LOCPATH"] = TEST_LOCALES;
    RunResult result = testing_support::runFerrowick({"approve", reason}, options);
    EXPECT_EQ(result.out, "approved\n");
    EXPECT_EQ(result.err, "");  // the parent's messages stay English
    EXPECT_EQ(pinentry.texts("SETPROMPT"), std::vector<std::string>{c.prompt});
  }
}

TEST(ApprovalWithoutItsService, ARefusalWithoutAskingIsUnavailableWhenTheServiceIsMissing) {
  // A real installed service would make PAM use it instead of falling back, so the test can't run.
  if (localauth::pamServiceInstalled("ferrowick")) {
    GTEST_SKIP() << "this machine has a ferrowick PAM service installed";
  }
  // The service file is missing: PAM runs "other", here pam_deny, which refuses unasked.
  PamEnvironment pam(PamEnvironment::currentUser(), password);
  // Removes the service file PamEnvironment wrote. The ASSERT also proves the file was there.
  ASSERT_EQ(unlink((pam.serviceDir() + "/ferrowick").c_str()), 0);
  ScriptedPinentry pinentry;
  pinentry.script({std::string("pin ") + password});
  testing_support::RunOptions options;
  options.environment = pam.environment();
  for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
  RunResult result = testing_support::runFerrowick({"approve", reason}, options);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, messages::approvalUnavailable);
  EXPECT_EQ(result.status, 1);
  // The refusal comes before any prompt, so no pinentry is started.
  EXPECT_EQ(pinentry.runs(), 0);
}

TEST(PamServiceInstalled, LooksForTheServiceFileInPamsFolders) {
  TempDir dir;
  mkdir(dir.file("etc").c_str(), 0700);
  mkdir(dir.file("vendor").c_str(), 0700);
  const std::vector<std::string> folders = {dir.file("etc"), dir.file("vendor"),
                                            dir.file("absent")};
  EXPECT_FALSE(localauth::pamServiceInstalled("ferrowick", folders));
  // A directory with the service's name does not count as the service file.
  mkdir(dir.file("etc/ferrowick").c_str(), 0700);  // a folder is no service file
  EXPECT_FALSE(localauth::pamServiceInstalled("ferrowick", folders));
  // A file in a later folder is enough; the first folder need not hold it.
  writeFile(dir.file("vendor/ferrowick"), "auth required pam_deny.so\n");
  EXPECT_TRUE(localauth::pamServiceInstalled("ferrowick", folders));
  // No PAM folder at all: PAM is set up some way we can't see, so a refusal stays a refusal.
  const std::vector<std::string> none = {dir.file("absent")};
  // When none of the given folders exists, the service counts as installed.
  EXPECT_TRUE(localauth::pamServiceInstalled("ferrowick", none));
}

}  // namespace
