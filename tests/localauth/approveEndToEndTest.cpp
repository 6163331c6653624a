// `Ferrowick approve` end to end: the real binary, real PAM (through libpam_wrapper and
// pam_matrix) and the scripted pinentry on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/PamEnvironment.h"
#include "tests/support/ParentMessages.h"
#include "tests/support/RunBinary.h"
#include "tests/support/ScriptedPinentry.h"

namespace {

using testing::IsEmpty;
using testing_support::PamEnvironment;
using testing_support::RunResult;
using testing_support::ScriptedPinentry;

// The password mixes spaces and non-ASCII characters, so it reaches PAM unchanged only if it is
// passed through byte for byte; every scripted answer sends it as "pin " followed by this text.
constexpr const char* password = "correct horse 电池";

class ApproveEndToEnd : public testing::Test {
 protected:
  // Each later layer overwrites the one before: PAM's variables first, then the scripted
  // pinentry's, then `extra`. This lets a test replace the pinentry's PATH.
  RunResult run(const std::vector<std::string>& arguments,
                std::map<std::string, std::optional<std::string>> extra = {}) {
    testing_support::RunOptions options;
    options.environment = pam_.environment();
    for (const auto& [key, value] : pinentry_.environment()) options.environment[key] = value;
    for (const auto& [key, value] : extra) options.environment[key] = value;
    options.timeout = std::chrono::seconds(30);
    return testing_support::runFerrowick(arguments, options);
  }
  RunResult approve(const std::string& reason = "Peldora 请求批准") {
    return run({"approve", reason});
  }

  // The decoded texts of `command` in one pinentry run.
  std::vector<std::string> textsOfRun(int run, const std::string& command) const {
    // Pinentry runs are numbered from 1, and the log keeps every run of this fixture, so the
    // filter keeps only the entries of one run and one command.
    std::vector<std::string> texts;
    for (const auto& entry : pinentry_.log()) {
      if (entry.run == run && entry.command == command) texts.push_back(entry.text);
    }
    return texts;
  }

  ScriptedPinentry pinentry_;
  // The PAM environment accepts this same password, so any answer other than "pin " + password
  // counts as a wrong entry.
  PamEnvironment pam_{PamEnvironment::currentUser(), password};
};

TEST_F(ApproveEndToEnd, TheRightPasswordApproves) {
  pinentry_.script({std::string("pin ") + password});
  RunResult result = approve();
  EXPECT_EQ(result.out, "approved\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pinentry_.runs(), 1);
  // PAM's "Password: " loses its separator; pinentry adds its own.
  std::vector<std::string> prompts = pinentry_.texts("SETPROMPT");
  // A single password prompt is expected. It must not be empty, and its last character must be
  // neither a space nor a colon.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_FALSE(prompts[0].empty());
  EXPECT_NE(prompts[0].back(), ' ');
  EXPECT_NE(prompts[0].back(), ':');
  EXPECT_THAT(pinentry_.texts("SETERROR"), IsEmpty());
}

TEST_F(ApproveEndToEnd, ThreeWrongPasswordsAreDenied) {
  // The fourth answer is the correct password, and it must never be used: the approval is denied
  // after the third wrong entry.
  pinentry_.script({"pin wrong 1", "pin wrong 2", "pin wrong 3", std::string("pin ") + password});
  RunResult result = approve();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, messages::approvalDenied);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(pinentry_.runs(), 3);  // and not a fourth time
  // The first prompt shows no error. Each retry shows exactly one error text.
  EXPECT_THAT(textsOfRun(1, "SETERROR"), IsEmpty());
  EXPECT_EQ(textsOfRun(2, "SETERROR").size(), 1u);
  EXPECT_EQ(textsOfRun(3, "SETERROR").size(), 1u);
}

TEST_F(ApproveEndToEnd, AWrongPasswordThenTheRightOneApprovesWithAnErrorShown) {
  pinentry_.script({"pin wrong", std::string("pin ") + password});
  RunResult result = approve();
  EXPECT_EQ(result.out, "approved\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pinentry_.runs(), 2);
  EXPECT_THAT(textsOfRun(1, "SETERROR"), IsEmpty());
  std::vector<std::string> shown = textsOfRun(2, "SETERROR");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].empty());
  // The retry asks for the same approval.
  EXPECT_EQ(textsOfRun(2, "SETDESC"), textsOfRun(1, "SETDESC"));
}

// Each case scripts the correct password after the failing answer. Ending at once means that
// answer is never reached, and the run count shows how many prompts came up before the end.
TEST_F(ApproveEndToEnd, APromptThatGivesNoPasswordEndsAtOnceSayingWhy) {
  // The owner's cancel and the prompt's time-out are refusals; a prompt that could not be shown
  // (no terminal, a terminal of another user's, a pinentry that died) means nobody was asked.
  struct Case {
    std::vector<std::string> answers;
    const char* message;
    int runs;
  };
  const std::string right = std::string("pin ") + password;
  const Case cases[] = {
      {{"cancel", right}, messages::approvalDenied, 1},
      {{"timeout", right}, messages::approvalDenied, 1},
      {{"notty", right}, messages::approvalUnavailable, 1},
      {{"ttydenied", right}, messages::approvalUnavailable, 1},
      {{"eof", right}, messages::approvalUnavailable, 1},
      {{"pin wrong", "notty", right}, messages::approvalUnavailable, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers[0] + " then " + c.answers[1]);
    // Each case has its own pinentry, so runs and logs are counted per case and not added up
    // across the loop.
    ScriptedPinentry pinentry;
    pinentry.script(c.answers);
    testing_support::RunOptions options;
    options.environment = pam_.environment();
    for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
    RunResult result = testing_support::runFerrowick({"approve", "reason"}, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(pinentry.runs(), c.runs);
  }
}

TEST_F(ApproveEndToEnd, APinentryInAnEmptyPathEntrysFolderOfAnotherUserIsNeverRun) {
  // Changing a folder's owner with chown needs root, so other users skip the test.
  if (getuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  pinentry_.script({std::string("pin ") + password});
  // The pinentry folder is given to "nobody". The PATH values reach it only through an empty entry
  // or a relative entry, resolved against the working directory set below.
  ASSERT_EQ(chown(pinentry_.binDir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (const std::string path : {":", "bin", "bin:"}) {
    SCOPED_TRACE(path);
    testing_support::RunOptions options;
    options.environment = pam_.environment();
    options.environment["PATH"] = path;
    // With ":" the empty entries resolve to the working directory, so the run starts inside the
    // bin folder. The relative "bin" entries resolve from the folder's parent.
    options.workingDirectory = path == ":" ? pinentry_.binDir() : pinentry_.binDir() + "/..";
    RunResult result = testing_support::runFerrowick({"approve", "reason"}, options);
    EXPECT_EQ(result.err, messages::approvalUnavailable);
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_EQ(pinentry_.runs(), 0);
  // Ownership goes back to root, as the last step of the test.
  ASSERT_EQ(chown(pinentry_.binDir().c_str(), 0, 0), 0);
}

TEST_F(ApproveEndToEnd, WithoutPinentryOnPathApprovalIsUnavailable) {
  testing_support::TempDir emptyBin;
  // The `extra` PATH overrides the pinentry's PATH, so the only folder searched is empty.
  RunResult result = run({"approve", "reason"}, {{"PATH", emptyBin.path()}});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, messages::approvalUnavailable);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(pinentry_.runs(), 0);
}

TEST_F(ApproveEndToEnd, TheReasonAndTheCancelLabelReachThePromptUnchanged) {
  // The reasons are an empty one, a CJK one with a full-width colon, and one with percent signs, a
  // "%41" and a line feed. Any escaping that is not undone would change them.
  const std::string reasons[] = {
      "",
      "Peldora 需要使用设备密钥：device-1",
      "100% of the key %41\nsecond line",
  };
  for (const auto& reason : reasons) {
    SCOPED_TRACE(reason);
    pinentry_.script({std::string("pin ") + password});
    RunResult result = approve(reason);
    EXPECT_EQ(result.out, "approved\n");
    // The fixture's pinentry log builds up across the loop, so `back()` reads the run of this
    // iteration.
    EXPECT_EQ(pinentry_.texts("SETDESC").back(), reason);
    EXPECT_EQ(pinentry_.texts("SETCANCEL").back(), "取消执行");
  }
}

// This test builds its own PAM environment, outside the fixture, so it can add a module line ahead
// of the password check.
TEST(ApproveWithChattyPam, PamMessagesShowInTheNextPrompt) {
  // pam_chatty sends error and info messages before pam_matrix asks for the password.
  PamEnvironment pam(
      PamEnvironment::currentUser(), password,
      {"auth optional " + PamEnvironment::moduleDir() + "/pam_chatty.so num_lines=1 error info"});
  ScriptedPinentry pinentry;
  pinentry.script({std::string("pin ") + password});
  testing_support::RunOptions options;
  options.environment = pam.environment();
  for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
  RunResult result = testing_support::runFerrowick({"approve", "理由"}, options);
  EXPECT_EQ(result.out, "approved\n");
  ASSERT_EQ(pinentry.texts("SETERROR").size(), 1u);
  EXPECT_THAT(pinentry.texts("SETERROR")[0], testing::HasSubstr("error"));
  // The reason comes first, unchanged; PAM's information follows after a blank line.
  ASSERT_EQ(pinentry.texts("SETDESC").size(), 1u);
  // The description starts with the reason, then a blank line. The "succeeded" text from
  // pam_chatty comes after it.
  EXPECT_THAT(pinentry.texts("SETDESC")[0], testing::StartsWith("理由\n\n"));
  EXPECT_THAT(pinentry.texts("SETDESC")[0], testing::HasSubstr("succeeded"));
}

TEST_F(ApproveEndToEnd, TheOnlyTimeOutGivenToPinentryIsWithinTheApprovalLimit) {
  pinentry_.script({std::string("pin ") + password});
  approve();
  std::vector<std::string> timeouts = pinentry_.texts("SETTIMEOUT");
  ASSERT_EQ(timeouts.size(), 1u);
  // `std::stoi` throws if the timeout is not a number, and a throw fails the test. The value must
  // fall between 80 and 90 seconds.
  int seconds = std::stoi(timeouts[0]);
  EXPECT_GE(seconds, 80);
  EXPECT_LE(seconds, 90);
}

TEST_F(ApproveEndToEnd, AMissingReasonIsAUsageErrorWithoutAPrompt) {
  pinentry_.script({std::string("pin ") + password});
  // With no reason argument, the binary must stop before it starts any pinentry.
  RunResult result = run({"approve"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, messages::usage);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(pinentry_.runs(), 0);
}

}  // namespace

namespace {

// The password, then a NUL and more: PAM would see only the password; it is a wrong entry.
TEST_F(ApproveEndToEnd, ThePasswordFollowedByANulIsAWrongEntry) {
  // The length constructor keeps the NUL and the "junk" after it; building from a C string would
  // stop at the NUL.
  const std::string withNul = std::string("pin ") + password + std::string("\0junk", 5);
  // All three answers carry the NUL, so each one is a wrong entry, and three wrong entries end in
  // a denial.
  pinentry_.script({withNul, withNul, withNul});
  RunResult result = approve();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, messages::approvalDenied);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(pinentry_.runs(), 3);
}

}  // namespace
