// The real binary's command line: argument count, operation words, and the exact bytes and
// status each call ends with. No pinentry is reachable, so a call that gets as far as asking
// for approval ends there, which shows how far dispatch went.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ParentMessages.h"
#include "tests/support/RunBinary.h"

namespace {

using testing_support::runFerrowick;
using testing_support::RunOptions;
using testing_support::TempDir;

struct Case {
  const char* label;
  std::vector<std::string> arguments;  // after the program path
  std::string err;
};

class CommandLineTest : public ::testing::Test {
 protected:
  RunOptions isolated() const {
    RunOptions options = testing_support::privateHomeOptions(home);
    options.environment["PATH"] = home.file("no-such-bin");
    return options;
  }
  TempDir home;
};

TEST_F(CommandLineTest, EndsWithTheRightMessageNothingOnStandardOutputAndNothingLeftBehind) {
  const std::vector<Case> cases = {
      {"no arguments", {}, messages::usage},
      {"operation word alone", {"approve"}, messages::usage},
      {"valid word, one operand too many", {"approve", "reason", "extra"}, messages::usage},
      {"four arguments", {"self-test", "a", "b", "c"}, messages::usage},
      {"unknown word", {"delete-key", "x"}, messages::unknownOperation},
      {"capital letter", {"Approve", "x"}, messages::unknownOperation},
      {"upper case", {"SELF-TEST", "/tmp"}, messages::unknownOperation},
      {"leading space", {" approve", "x"}, messages::unknownOperation},
      {"trailing space", {"read-key ", "x"}, messages::unknownOperation},
      {"empty word", {"", "x"}, messages::unknownOperation},
      {"empty word and operand", {"", ""}, messages::unknownOperation},
      {"underscore instead of hyphen", {"ensure_key", "x"}, messages::unknownOperation},
      {"init-key refuses an empty name", {"init-key", ""}, messages::invalidItemName},
      {"ensure-key refuses a dot", {"ensure-key", "a.b"}, messages::invalidItemName},
      {"ensure-key refuses bytes that are not UTF-8",
       {"ensure-key", "\xff\xfe"},
       messages::invalidItemName},
      {"ensure-key refuses 101 characters",
       {"ensure-key", std::string(101, 'k')},
       messages::invalidItemName},
      {"approve with an empty reason reaches approval",
       {"approve", ""},
       messages::approvalUnavailable},
      {"approve with a Chinese reason", {"approve", "需要批准"}, messages::approvalUnavailable},
      {"read-key applies no name rule",
       {"read-key", "not a valid name"},
       messages::approvalUnavailable},
      {"read-key with an empty name", {"read-key", ""}, messages::approvalUnavailable},
      {"read-key with bytes that are not UTF-8",
       {"read-key", "\xff"},
       messages::approvalUnavailable},
  };
  for (const Case& c : cases) {
    auto result = runFerrowick(c.arguments, isolated());
    EXPECT_EQ(result.status, 1) << c.label;
    EXPECT_EQ(result.out, "") << c.label;
    EXPECT_EQ(result.err, c.err) << c.label;
    // A refused call makes nothing in HOME, not even the keychain folder; the message above
    // shows it ran to its refusal, so an empty HOME means something.
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << c.label << " left something in HOME";
  }
}

}  // namespace
