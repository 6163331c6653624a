// input-secret against the dialog double: what the owner is shown, which answers count as a
// confirmation, the byte limit, and what happens to the field afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/FakeAppKit.h"
#include "tests/fakes/FakeFoundation.h"
#include "tests/support/ParentMessages.h"

namespace {

using ::testing::ElementsAre;

// The fixed informative line every alert must carry; it is compared whole, so a change to the
// shown text must be made here too.
const std::string informativeText = "Token 仅交给本机加密工具；上传到云端的只有密文。";

// Concatenates piece `times` times, and zero times gives an empty string; used to build inputs at
// and just past the byte limit.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

class SecretEntryTest : public ::testing::Test {
 protected:
  // Reset before and after each test so that alerts and scripted answers from one test never reach
  // another.
  void SetUp() override { fake::appkit::reset(); }
  void TearDown() override { fake::appkit::reset(); }

  // Runs the front end with input-secret and the operand as its arguments, and returns its status,
  // output and error text.
  static fake::Outcome enter(std::string operand) {
    return fake::runFrontEnd({"Ferrowick", "input-secret", std::move(operand)});
  }
};

TEST_F(SecretEntryTest, TheOwnerSeesOneAlertInFrontWithItsFixedTextsButtonsAndAFocusedSecureField) {
  fake::appkit::state().typed = "tok";
  enter("API 令牌");
  fake::appkit::ShownAlert expected;
  expected.inFront = true;
  expected.messageText = "录入 API 令牌";
  expected.informativeText = informativeText;
  expected.buttons = {"加密并上传", "取消"};
  expected.secureField = "0,0,420,28";
  expected.fieldHasFocus = true;
  EXPECT_THAT(fake::appkit::state().alerts, ElementsAre(expected));
}

TEST_F(SecretEntryTest, TheHeadlineIsThePrefixFollowedByTheOperandVerbatim) {
  struct Case {
    const char* operand;
    const char* headline;
  };
  // The prefix and its trailing space stay even for an empty operand, and the operand's own spaces
  // are neither trimmed nor collapsed.
  for (Case c :
       {Case{"", "录入 "}, Case{"GitHub", "录入 GitHub"},
        Case{" two  spaces ", "录入  two  spaces "}, Case{"云端 令牌", "录入 云端 令牌"}}) {
    fake::appkit::reset();
    enter(c.operand);
    ASSERT_EQ(fake::appkit::state().alerts.size(), 1u) << "operand '" << c.operand << "'";
    EXPECT_EQ(fake::appkit::state().alerts[0].messageText, c.headline)
        << "operand '" << c.operand << "'";
  }
}

// Only the alert's first button confirms. Every other answer, including 1 (the panel's OK), must
// end with the cancel message rather than the size refusal that reading the oversized text would
// cause.
TEST_F(SecretEntryTest, AnyAnswerButTheFirstButtonIsACancelAndTheFieldIsNotRead) {
  // 1 is the panel's OK, not the alert's first button; 1001 is "取消".
  for (NSModalResponse response : {1001L, 1002L, 0L, 1L, -1000L, -1001L}) {
    fake::appkit::reset();
    fake::appkit::state().alertResponse = response;
    fake::appkit::state().typed = repeat("x", 20000);  // would be too large if it were read
    fake::Outcome outcome = enter("label");
    EXPECT_EQ(outcome.status, 1) << response;
    EXPECT_EQ(outcome.err, messages::inputCancelled) << response;
    EXPECT_EQ(outcome.out, "") << response;
    EXPECT_EQ(fake::appkit::firstOutOfOrder({"stringValue"}), "stringValue") << response;
  }
}

TEST_F(SecretEntryTest, ConfirmedTextIsWrittenWholeOrRefusedByItsUtf8ByteCount) {
  struct Case {
    const char* label;
    std::string typed;
    const char* refusal;  // null when the text is written
  };
  const std::string threeBytes = "密";         // U+5BC6
  const std::string fourBytes = "\U0001F511";  // 🔑
  // The limit is 16384 UTF-8 bytes, not characters. 5461 three-byte characters make 16383 bytes
  // and are accepted, while 5462 make 16386 and are refused. 4096 four-byte characters make
  // exactly 16384 and are accepted, and one more ASCII byte is refused. An empty field counts as
  // cancelled, while whitespace and line ends are kept.
  const Case cases[] = {
      {"empty field", "", messages::inputCancelled},
      {"a single space", " ", nullptr},
      {"spaces and a line end kept", "  tok en \n", nullptr},
      {"16384 ASCII bytes", repeat("a", 16384), nullptr},
      {"16385 ASCII bytes", repeat("a", 16385), messages::credentialTooLarge},
      {"5461 three-byte characters (16383 bytes)", repeat(threeBytes, 5461), nullptr},
      {"5462 three-byte characters (16386 bytes)", repeat(threeBytes, 5462),
       messages::credentialTooLarge},
      {"4096 four-byte characters (16384 bytes)", repeat(fourBytes, 4096), nullptr},
      {"4096 four-byte characters and one more byte", repeat(fourBytes, 4096) + "a",
       messages::credentialTooLarge},
  };
  for (const Case& c : cases) {
    fake::appkit::reset();
    fake::appkit::state().typed = c.typed;
    fake::Outcome outcome = enter("label");
    if (c.refusal != nullptr) {
      EXPECT_EQ(outcome.status, 1) << c.label;
      EXPECT_EQ(outcome.err, c.refusal) << c.label;
      EXPECT_EQ(outcome.out, "") << c.label;
    } else {
      EXPECT_EQ(outcome.status, 0) << c.label;
      EXPECT_EQ(outcome.err, "") << c.label;
      // EXPECT_TRUE on == reports only the label when it fails, not the whole text, which can run
      // to 16384 bytes.
      EXPECT_TRUE(outcome.out == c.typed) << c.label;  // no terminator, nothing changed
      EXPECT_EQ(outcome.outWrites, 1) << c.label;
    }
  }
}

TEST_F(SecretEntryTest, FieldIsClearedAfterTheSecretIsWritten) {
  fake::appkit::state().typed = "hunter2";
  fake::Outcome outcome = enter("label");
  ASSERT_EQ(outcome.status, 0);
  // The output was written once before the field's last set, and that last value is empty, so the
  // secret is handed over first and the field is cleared afterwards.
  EXPECT_EQ(fake::appkit::state().outputWritesBeforeLastSet, 1);
  ASSERT_TRUE(fake::appkit::state().fieldValueAtEnd.has_value());
  EXPECT_TRUE(fake::appkit::state().fieldValueAtEnd->empty());
}

}  // namespace
