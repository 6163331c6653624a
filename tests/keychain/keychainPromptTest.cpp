// What the real keychain shows through pinentry: texts that name the keychain and the item, a
// repeated entry for a new password, an error line before another try.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/keychain/KeychainTesting.h"
#include "platform/keychain/keychainPrompt.h"
#include "platform/keychain/passwordQuality.h"
#include "platform/pinentry/promptText.h"
#include "tests/keychain/RealKeychainFixture.h"
#include "tests/support/BrokenText.h"

namespace keychain_test {
namespace {

// Made on first use, not while the program starts: listing its tests (which the build does)
// must not need locked memory.
const SecureBytes& secret() {
  static const SecureBytes bytes{std::string_view("32 bytes of secret for a prompt!")};
  return bytes;
}

using testing_support::containsUnbroken;

// Every line of a shown text fits a prompt window.
void expectLinesFit(const std::string& shown) {
  std::size_t start = 0;
  while (start <= shown.size()) {
    std::size_t end = std::min(shown.find('\n', start), shown.size());
    EXPECT_LE(pinentry::displayWidth(std::string_view(shown).substr(start, end - start)),
              pinentry::promptColumns)
        << shown;
    start = end + 1;
  }
}

// Whether `shown` names the keychain at `path` as a person reads it: the path whole or, too long
// for that (a deep home, a long TMPDIR), shortened in the middle and ending in its file name.
bool namesKeychain(const std::string& shown, const std::string& path) {
  if (containsUnbroken(shown, "“" + path + "”")) return true;
  const std::string name = path.substr(path.rfind('/'));
  return path.size() > 80 && containsUnbroken(shown, "…/") && containsUnbroken(shown, name + "”");
}

unsigned modeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(KeychainPromptTest, FirstAddAsksForANewPasswordTwiceAndMakesPrivateFolders) {
  KeychainHome home;
  home.answer({std::string("pin ") + password});
  ASSERT_EQ(addItem("device-1", secret(), passwordAccess()), errSecSuccess);

  const auto& pinentry = home.pinentry();
  EXPECT_EQ(pinentry.texts("SETREPEAT").size(), 1u);
  ASSERT_EQ(pinentry.texts("SETDESC").size(), 1u);
  const std::string description = pinentry.texts("SETDESC")[0];
  EXPECT_TRUE(namesKeychain(description, home.loginKeychain())) << description;
  EXPECT_TRUE(containsUnbroken(description, "“device-1”")) << description;
  EXPECT_EQ(pinentry.texts("SETTIMEOUT"), std::vector<std::string>{"120"});

  const std::string data = home.root() + "/home/data";
  EXPECT_EQ(modeOf(data + "/ferrowick"), 0700u);
  EXPECT_EQ(modeOf(data + "/ferrowick/keychains"), 0700u);
  EXPECT_EQ(modeOf(home.loginKeychain()), 0600u);
}

// pinentry-tty and -gtk2 confirm a repeated entry themselves; pinentry-curses takes SETREPEAT
// but asks once, so the keychain asks again and compares.
TEST(KeychainPromptTest, ANewKeychainIsMadeOnlyFromTwoMatchingEntriesWithEveryPinentry) {
  using Repeat = testing_support::ScriptedPinentry::Repeat;
  const std::string mismatch(keychain::mismatchText);
  const std::string chosen = "chosen keychain password";
  struct Case {
    const char* label;
    Repeat flavour;
    std::vector<std::string> answers;
    std::vector<std::string> errors;  // SETERROR texts shown, in order
  };
  const Case cases[] = {
      {"confirms itself", Repeat::confirmsItself, {"pin " + chosen}, {}},
      {"asks once, same entries", Repeat::asksOnce, {"pin " + chosen, "pin " + chosen}, {}},
      {"asks once, different entries first",
       Repeat::asksOnce,
       {"pin first", "pin frist", "pin " + chosen, "pin " + chosen},
       {mismatch}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KeychainHome home;
    testing_support::ScriptedPinentry& pinentry = home.pinentry();
    pinentry.repeat(c.flavour);
    home.answer(c.answers);
    ASSERT_EQ(addItem("device-1", secret(), passwordAccess()), errSecSuccess);
    EXPECT_EQ(pinentry.texts("SETERROR"), c.errors);
    EXPECT_EQ(pinentry.texts("GETPIN").size(), c.answers.size());

    // Only the matching entries became the password.
    for (const char* tried : {"first", "frist"}) {
      keychain::testing::forgetUnlockedKeychains();
      home.answer({std::string("pin ") + tried, "cancel"});
      SecureBytes data;
      EXPECT_NE(readData("device-1", data, nullptr), errSecSuccess) << tried;
    }
    keychain::testing::forgetUnlockedKeychains();
    home.answer({"pin " + chosen});
    SecureBytes data;
    ASSERT_EQ(readData("device-1", data), errSecSuccess);
    EXPECT_TRUE(data == secret());
  }
}

// A new password's strength is shown while it is typed (where the flavour has a quality bar) and
// judged once it is entered: a weak one comes back with the reason, and is taken only when it
// is entered once more; entering another is the default. The same with a pinentry that asks
// once and one that confirms the repeat itself.
TEST(KeychainPromptTest, AWeakNewPasswordIsTakenOnlyWhenEnteredAgainWithEveryPinentry) {
  using Repeat = testing_support::ScriptedPinentry::Repeat;
  const std::string strong = "correct horse battery staple";
  const std::string again(keychain::keepWeakText);
  struct Case {
    const char* label;
    std::vector<std::string> entries;  // each a confirmed entry of the new-password prompt
    std::vector<std::string> errors;   // SETERROR texts shown, in order
    std::string password;              // what the keychain then opens with; "" for none made
  };
  const Case cases[] = {
      {"long passphrase", {strong}, {}, strong},
      {"empty, then a passphrase",
       {"", strong},
       {std::string(keychain::emptyPasswordText)},
       strong},
      {"short, kept",
       {"abc12", "abc12"},
       {"密码强度不足：太短（至少需要 8 个字符）" + again},
       "abc12"},
      {"dictionary word, then another",
       {"sunshine1", strong},
       {"密码强度不足：基于字典中的单词" + again},
       strong},
      {"three weak ones",
       {"abc12", "sunshine1", "qwertyuiop"},
       {"密码强度不足：太短（至少需要 8 个字符）" + again,
        "密码强度不足：基于字典中的单词" + again},
       ""},
  };
  for (Repeat flavour : {Repeat::confirmsItself, Repeat::asksOnce}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (flavour == Repeat::asksOnce ? ", asks once" : ""));
      KeychainHome home;
      testing_support::ScriptedPinentry& pinentry = home.pinentry();
      pinentry.repeat(flavour);
      std::vector<std::string> answers;
      for (const std::string& entry : c.entries) {
        answers.insert(answers.end(), flavour == Repeat::asksOnce ? 2 : 1, "pin " + entry);
      }
      home.answer(answers);
      const OSStatus added = addItem("device-1", secret(), passwordAccess());
      EXPECT_EQ(pinentry.texts("SETQUALITYBAR"),
                std::vector<std::string>(pinentry.runs(), std::string(keychain::qualityBarLabel)));
      // Every entry was scored as it was typed: below the mark of the weak ones, negative.
      const std::vector<std::string> scores = pinentry.texts("QUALITY");
      ASSERT_EQ(scores.size(), answers.size());
      for (std::size_t i = 0; i < scores.size(); ++i) {
        const std::string& entry = answers[i].substr(4);
        const int score = std::stoi(scores[i]);
        EXPECT_TRUE(entry == strong ? score >= keychain::weakScoreBelow : score < 0)
            << entry << ": " << score;
      }
      EXPECT_EQ(pinentry.texts("SETERROR"), c.errors);
      if (c.password.empty()) {
        EXPECT_EQ(added, errSecAuthFailed);
        struct stat info;
        EXPECT_NE(stat(home.loginKeychain().c_str(), &info), 0) << "no keychain is made";
        continue;
      }
      ASSERT_EQ(added, errSecSuccess);
      keychain::testing::forgetUnlockedKeychains();
      home.answer({"pin " + c.password});
      SecureBytes data;
      ASSERT_EQ(readData("device-1", data), errSecSuccess);
      EXPECT_TRUE(data == secret());
    }
  }
}

TEST(KeychainPromptTest, ThreeMismatchesWithAPinentryThatAsksOnceCreateNothing) {
  KeychainHome home;
  home.pinentry().repeat(testing_support::ScriptedPinentry::Repeat::asksOnce);
  home.answer({"pin a", "pin b", "pin c", "pin d", "pin e", "pin f"});
  EXPECT_NE(addItem("device-1", secret(), passwordAccess()), errSecSuccess);
  struct stat info;
  EXPECT_NE(stat(home.loginKeychain().c_str(), &info), 0);
  EXPECT_EQ(home.pinentry().runs(), 3);
}

TEST(KeychainPromptTest, EmptyNewPasswordIsAskedForAgain) {
  KeychainHome home;
  home.answer({"pin ", std::string("pin ") + password});
  ASSERT_EQ(addItem("device-1", secret(), passwordAccess()), errSecSuccess);
  EXPECT_EQ(home.pinentry().texts("SETERROR"),
            std::vector<std::string>{std::string(keychain::emptyPasswordText)});
}

TEST(KeychainPromptTest, WrongPasswordIsSaidBeforeEachNextTry) {
  KeychainHome home;
  SecKeychainRef keychain = createKeychainAt(home.scratch("prompt.keychain-db"));
  ASSERT_EQ(addItem("device-1", secret(), passwordAccess(), keychain), errSecSuccess);
  home.answer({"pin wrong", "pin also wrong", std::string("pin ") + password});
  SecureBytes data;
  ASSERT_EQ(readData("device-1", data, keychain), errSecSuccess);
  EXPECT_TRUE(data == secret());
  const std::string wrong(keychain::wrongPasswordText);
  EXPECT_EQ(home.pinentry().texts("SETERROR"), (std::vector<std::string>{wrong, wrong}));
  EXPECT_EQ(home.pinentry().runs(), 3);
}

TEST(KeychainPromptTest, ReadPromptNamesTheItemAndShowsOddBytesEscaped) {
  KeychainHome home;
  SecKeychainRef keychain = createKeychainAt(home.scratch("prompt.keychain-db"));
  const std::string account = "line\nfeed 名字 \xFF";
  ASSERT_EQ(addItem(account, secret(), passwordAccess(), keychain), errSecSuccess);
  home.answer({"cancel"});
  SecureBytes data;
  EXPECT_EQ(readData(account, data, keychain), errSecUserCanceled);
  ASSERT_EQ(home.pinentry().texts("SETDESC").size(), 1u);
  const std::string description = home.pinentry().texts("SETDESC")[0];
  EXPECT_TRUE(containsUnbroken(description, "“line\\x0Afeed 名字 \\xFF”")) << description;
  EXPECT_TRUE(namesKeychain(description, home.scratch("prompt.keychain-db"))) << description;
}

// A long path and a long item name are broken into lines a pinentry-qt window can hold, and
// both are still there once the breaks are taken out.
TEST(KeychainPromptTest, LongPathsAndItemNamesAreBrokenToFitAWindow) {
  KeychainHome home;
  // As long as a path is shown whole, so none of it is cut away (where the scratch folder leaves
  // room for that: under a long TMPDIR the path is shortened and its file name kept).
  const std::size_t used = home.scratch("").size() + std::string(".keychain-db").size();
  const std::size_t room = used < 70 ? 80 - used : 10;
  const std::string path = home.scratch(std::string(room, 'k') + ".keychain-db");
  SecKeychainRef keychain = createKeychainAt(path);
  std::string account;
  for (int i = 0; i < 10; ++i) account += "设备密钥-" + std::to_string(i);
  ASSERT_EQ(addItem(account, secret(), passwordAccess(), keychain), errSecSuccess);
  ASSERT_EQ(addItem("short", secret(), passwordAccess(), keychain), errSecSuccess);

  home.answer({"cancel"});
  SecureBytes data;
  EXPECT_EQ(readData(account, data, keychain), errSecUserCanceled);
  SecureBytes unused;
  keychain::PromptSubject subject{path, account};
  home.answer({"cancel", "deny"});
  EXPECT_EQ(keychain::askNewPassword(subject, "", unused), keychain::Status::cancelled);
  EXPECT_EQ(keychain::askConfirmation(subject), keychain::Status::notAuthorized);

  const std::vector<std::string> shown = home.pinentry().texts("SETDESC");
  ASSERT_EQ(shown.size(), 3u);
  for (const std::string& description : shown) {
    EXPECT_NE(description.find('\n'), std::string::npos) << description;
    expectLinesFit(description);
    EXPECT_TRUE(namesKeychain(description, path)) << description;
    EXPECT_TRUE(containsUnbroken(description, "“" + account + "”")) << description;
  }
}

// The care commands' own texts are broken the same way, and a text too long for pinentry's
// line is still cut visibly within it once the breaks (sent as %0A) are counted.
TEST(KeychainPromptTest, ABrokenTextTooLongForOneLineIsCutVisiblyWithinIt) {
  KeychainHome home;
  std::string text;
  for (int i = 0; i < 600; ++i) text += "密";
  keychain::PromptSubject subject{home.scratch("x.keychain-db"), "x", text};
  home.answer({"cancel"});
  SecureBytes unused;
  EXPECT_EQ(keychain::askKeychainPassword(subject, keychain::PasswordPurpose::read, "", unused),
            keychain::Status::cancelled);

  ASSERT_EQ(home.pinentry().texts("SETDESC").size(), 1u);
  const std::string shown = home.pinentry().texts("SETDESC")[0];
  const std::string mark = "…";
  ASSERT_GT(shown.size(), mark.size());
  ASSERT_EQ(shown.substr(shown.size() - mark.size()), mark);
  const std::string kept = shown.substr(0, shown.size() - mark.size());
  EXPECT_EQ(pinentry::breakLines(text).substr(0, kept.size()), kept);
  expectLinesFit(kept);
  std::size_t sent = std::string("SETDESC ").size() + mark.size();
  for (char c : kept) sent += c == '\n' ? 3 : 1;
  EXPECT_LE(sent, 1000u);
  EXPECT_GT(sent, 990u);  // cut only as far as needed
}

TEST(KeychainPromptTest, DisplayTextIsCutAtACharacterBoundary) {
  const std::string text = keychain::displayText(std::string(3, 'a') + "名字名字", 5);
  EXPECT_EQ(text, "aaa名字…");
  EXPECT_EQ(keychain::displayText("\xE0\x80\x80"), "\\xE0\\x80\\x80");  // overlong
  EXPECT_EQ(keychain::displayText("tab\tdel\x7F"), "tab\\x09del\\x7F");
}

// A long path (a deep home folder, a long TMPDIR) is shown shortened where the prompt names the
// keychain: the folders in the middle give way, the first and the file name stay, so the owner
// can still tell which keychain is meant.
TEST(KeychainPromptTest, ALongPathIsShortenedInTheMiddleAndKeepsItsFileNameWhole) {
  const std::string login = "/keychains/login.keychain-db";
  // Literals come in as std::string: GCC 12 warns (-Wrestrict) wrongly on "literal" + string.
  const std::string deep =
      std::string(
          "/var/tmp/fw-tmpdir-for-a-longer-path/ferrowick-test-Ab12Cd/home/data/ferrowick") +
      login;
  const std::string longName = std::string("/tmp/") + std::string(90, 'k') + ".keychain-db";
  struct Case {
    const char* label;
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"short enough: whole", std::string("/root/.local/share/ferrowick") + login,
       std::string("/root/.local/share/ferrowick") + login},
      {"long: the middle goes", deep,
       std::string("/var/…/ferrowick-test-Ab12Cd/home/data/ferrowick") + login},
      {"a file name longer than the limit: whole", std::string("/home/ana") + longName,
       std::string("…/") + std::string(90, 'k') + ".keychain-db"},
      {"relative", std::string("backups/") + std::string(80, 'b') + login,
       std::string("backups/…") + login},
      {"one folder, nothing to leave out",
       std::string("/") + std::string(100, 'f') + "/k.keychain-db",
       std::string("/") + std::string(100, 'f') + "/k.keychain-db"},
      {"escaped as any outside text", std::string("/tmp/\x1B[2J") + std::string(80, 'e') + login,
       std::string("/tmp/…") + login},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string shown = keychain::displayPath(c.path);
    EXPECT_EQ(shown, c.shown);
  }
  // What is kept is as long as fits: one more folder would not.
  const std::string shown = keychain::displayPath(deep);
  EXPECT_LE(pinentry::displayWidth(shown), 80u);
  EXPECT_GT(pinentry::displayWidth(shown) + std::string("/fw-tmpdir-for-a-longer-path").size(),
            80u);
  EXPECT_EQ(keychain::displayPath(std::string("/tmp/\x1B[2J") + login),
            std::string("/tmp/\\x1B[2J") + login);
}

// Everything that could hide, reorder or break the shown text is escaped byte by byte; ordinary
// text, non-Latin scripts and symbols next to the escaped ranges are shown as they are.
TEST(KeychainPromptTest, DisplayTextEscapesEveryControlAndEveryTextDirectionOrLineTrick) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1B[2J", "esc\\x1B[2J"},
      {"del\x7F", "del\\x7F"},
      {"\xC2\x80", "\\xC2\\x80"},  // U+0080, first C1
      {"\xC2\x85", "\\xC2\\x85"},  // NEL
      {"\xC2\x9B"
       "31m",
       "\\xC2\\x9B31m"},                                               // CSI
      {"\xC2\x9F", "\\xC2\\x9F"},                                      // last C1
      {"\xC2\xA0", "\xC2\xA0"},                                        // no-break space: shown
      {"\xD8\x9C", "\\xD8\\x9C"},                                      // U+061C ALM
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F"},  // LRM, RLM
      {"\xE2\x80\xA8", "\\xE2\\x80\\xA8"},                             // line separator
      {"\xE2\x80\xA9", "\\xE2\\x80\\xA9"},                             // paragraph separator
      {"\xE2\x80\xAA", "\\xE2\\x80\\xAA"},                             // LRE
      {"gpj.\xE2\x80\xAE"
       "exe",
       "gpj.\\xE2\\x80\\xAEexe"},                                      // RLO
      {"\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},  // LRI, PDI
      {"\xE2\x80\xAF", "\xE2\x80\xAF"},                                // U+202F: shown
      {"\xEF\xBB\xBF"
       "bom",
       "\\xEF\\xBB\\xBFbom"},  // U+FEFF
      {"名字 ü €", "名字 ü €"},
  };
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(keychain::displayText(bytes), shown);
  }
}

}  // namespace
}  // namespace keychain_test
