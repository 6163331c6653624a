// Breaking prompt texts into lines that every pinentry can show, and the settings a one-button
// notice and a repeated entry are sent (against the scripted pinentry).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/pinentry/Pinentry.h"
#include "platform/pinentry/promptText.h"
#include "tests/support/ScriptedPinentry.h"

namespace {

using pinentry::breakLines;
using pinentry::displayWidth;

// Splits the broken text on newlines. An empty line in the middle stays as "", so "first
// line\n\nsecond" gives three entries, but a trailing newline adds no empty last entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// Worked widths from the cases: "（测试）：，" is six full-width characters at two columns each, 12 in
// all. Curly quotes count one, so "“名”" is 1+2+1 = 4. A presentation selector after an emoji adds
// nothing, and combining marks add nothing even after a wide character.
TEST(DisplayWidth, CountsWideCharactersAndEmojiTwiceMarksNoneAndBrokenBytesOnce) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"plain letters", "abc", 3},
      {"Chinese", "密码", 4},
      {"full-width punctuation", "（测试）：，", 12},
      {"curly quotes are narrow", "“名”", 4},
      {"emoji", "\U0001F600\U0001F980", 4},
      {"an emoji with its presentation selector", "\U0001F600\uFE0F", 2},
      {"combining acute accent", "e\u0301", 1},
      {"combining marks under a wide character", "密\u0301\u0323", 2},
      {"zero-width space and joiner", "a\u200Bb\u200D", 2},
      {"a stray byte and a cut-off one: one each", "\xFF\xE4\xB8", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.label;
}

// How the expected lines follow: "需要使用设备密钥" at 6 columns takes three wide characters per line,
// giving 3, 3 and 2. In "设备密钥，然后" at 8, "设备密钥" would fill the line exactly, but "，" may not start
// one, so "钥" moves down with it, giving 6 and 8 columns.
TEST(BreakLines, BreaksAtSpacesAndAroundWideCharactersWithinTheWidth) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t columns;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"fits", "Sign in to Peldora", 20, {"Sign in to Peldora"}},
      {"at spaces, the space dropped",
       "Sign in to Peldora now",
       10,
       {"Sign in to", "Peldora", "now"}},
      {"between wide characters", "需要使用设备密钥", 6, {"需要使", "用设备", "密钥"}},
      {"between a wide and a narrow character", "使用key-1", 7, {"使用", "key-1"}},
      {"no line starts with closing punctuation", "设备密钥，然后", 8, {"设备密", "钥，然后"}},
      {"no line ends with opening punctuation", "键名（测试）", 6, {"键名", "（测", "试）"}},
      {"a run without a break is cut where it overflows",
       "/home/owner/a-long/path",
       10,
       {"/home/owne", "r/a-long/p", "ath"}},
      {"line breaks already there stay", "first line\n\nsecond", 20, {"first line", "", "second"}},
      {"a wide character never straddles the edge", "ab密码", 3, {"ab", "密", "码"}},
      {"an emoji takes two columns", "ab\U0001F600c", 3, {"ab", "\U0001F600c"}},
      {"a combining mark stays with its letter",
       "e\u0301e\u0301e\u0301",
       2,
       {"e\u0301e\u0301", "e\u0301"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string broken = breakLines(c.text, c.columns);
    EXPECT_EQ(lines(broken), c.expected) << broken;
  }
}

TEST(BreakLines, KeepsEveryCharacterOfALongMixedTextAndNoLineIsTooWide) {
  // Mixed ASCII and wide text, repeated twelve times, so the default width must be broken many
  // times.
  std::string reason = "Peldora 需要使用设备密钥：";
  for (int i = 0; i < 12; ++i)
    reason += "device-key-" + std::to_string(i) + " 以及测试用的钥匙串项目 ";
  // A byte that is not UTF-8 must pass through unchanged and still be counted by displayWidth.
  reason += "\xFF";  // not UTF-8: kept as it is
  std::string broken = breakLines(reason);
  std::string joined;
  for (const auto& line : lines(broken)) {
    EXPECT_LE(displayWidth(line), pinentry::promptColumns) << line;
    joined += line;
  }
  // Spaces are dropped from both sides because a break at a space removes it. Any other lost,
  // doubled or reordered byte would still make the two strings differ.
  std::string withoutSpaces;
  for (char c : reason) {
    if (c != ' ') withoutSpaces += c;
  }
  std::string joinedWithoutSpaces;
  for (char c : joined) {
    if (c != ' ') joinedWithoutSpaces += c;
  }
  EXPECT_EQ(joinedWithoutSpaces, withoutSpaces);
  // More than five lines shows that breaking really happened, so the width check above is not
  // passing on one long line.
  EXPECT_GT(lines(broken).size(), 5u);
}

// The tests script its answers and read back, per pinentry command, the texts that
// pinentry::notice and pinentry::getPin sent.
class PromptSettings : public testing::Test {
 protected:
  testing_support::InProcessPinentry pinentry_;
};

// Every answer must map to its Outcome. Whatever the answer, the notice must ask for a single
// button labelled with request.okLabel.
TEST_F(PromptSettings, ANoticeHasOneButtonAndEndsAsThePinentryAnswers) {
  struct Case {
    const char* answer;
    pinentry::Outcome outcome;
  };
  const Case cases[] = {
      {"confirm", pinentry::Outcome::confirmed},
      {"cancel", pinentry::Outcome::cancelled},
      {"timeout", pinentry::Outcome::timedOut},
      {"notty", pinentry::Outcome::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    pinentry_.script({c.answer});
    pinentry::Request request;
    request.title = "Ferrowick";
    request.description = "请将手指放在指纹读取器上";
    request.okLabel = "取消执行";
    request.timeoutSeconds = 30;
    EXPECT_EQ(pinentry::notice(request), c.outcome);
    // back() looks only at the latest CONFIRM text, the one sent for this case.
    EXPECT_EQ(pinentry_.texts("CONFIRM").back(), "--one-button");
    EXPECT_EQ(pinentry_.texts("SETOK").back(), "取消执行");
  }
}

// Without request.repeat no SETREPEATERROR may be sent; once repeat is set, the error text goes
// exactly once.
TEST_F(PromptSettings, TheRepeatErrorGoesOnlyWithARepeat) {
  pinentry_.script({"pin a", "pin b"});
  pinentry::Request request;
  request.description = "新密码";
  request.repeatError = "两次输入的密码不一致。";
  request.timeoutSeconds = 30;
  ASSERT_EQ(pinentry::getPin(request).outcome, pinentry::Outcome::pin);
  EXPECT_THAT(pinentry_.texts("SETREPEATERROR"), testing::IsEmpty());
  request.repeat = "再次输入";
  ASSERT_EQ(pinentry::getPin(request).outcome, pinentry::Outcome::pin);
  EXPECT_EQ(pinentry_.texts("SETREPEATERROR"), std::vector<std::string>{"两次输入的密码不一致。"});
}

}  // namespace
