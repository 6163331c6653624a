// Bursts of typing that run into a dialog's first moments, as a person typing ahead and as
// someone typing for another window (a terminal) does: with and without a window manager, for
// the secret entry and both choosers. Whatever the burst, the parent gets the whole text the
// person meant or nothing from the burst; never a part of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "tests/gui/DialogTest.h"
#include "tests/gui/typeAhead.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;

// When the burst starts.
enum class Start { beforeMap, atMap, afterFocus };

struct Case {
  const char* name;
  Start start;
  std::chrono::milliseconds afterFocus;
  int keysPerSecond;
  bool forAnotherWindow;  // the text of a command line, not what the dialog asks for
  std::chrono::milliseconds hold;
};

const Case cases[] = {
    {"before the map, 10 keys/s", Start::beforeMap, 0ms, 10, false, 0ms},
    {"before the map, 30 keys/s", Start::beforeMap, 0ms, 30, false, 0ms},
    {"at the map, 10 keys/s", Start::atMap, 0ms, 10, false, 0ms},
    {"at the map, 30 keys/s", Start::atMap, 0ms, 30, false, 0ms},
    {"0.3 s after focus, 10 keys/s", Start::afterFocus, 300ms, 10, false, 0ms},
    {"0.3 s after focus, 30 keys/s", Start::afterFocus, 300ms, 30, false, 0ms},
    {"1 s after focus, 10 keys/s", Start::afterFocus, 1000ms, 10, false, 0ms},
    {"1 s after focus, 30 keys/s", Start::afterFocus, 1000ms, 30, false, 0ms},
    {"for the terminal, 5 keys/s", Start::beforeMap, 0ms, 5, true, 0ms},
    {"for the terminal, 16 keys/s", Start::beforeMap, 0ms, 16, true, 0ms},
    {"a key held across the guard", Start::beforeMap, 0ms, 0, true, 2500ms},
};

struct Dialog {
  const char* word;
  const char* operand;
  std::string title;
  std::string meant;  // what the person types into it (a "~" opens the chooser's location field)
  std::string commandLine;  // what someone typing for a terminal sends
  bool chooser;
};

const Dialog dialogs[] = {
    {"input-secret", "API 令牌", "录入 API 令牌", "abcdefghijklmnopqrst", "correct horse battery",
     false},
    {"choose-file", "请选择要上传的文件", "请选择要上传的文件", "~/keys/id-ed25519",
     "ssh-add ~/id-ed25519", true},
    {"choose-directory", "请选择保存位置", "请选择保存位置", "~/keys/ssh", "cd ~/keys/ssh", true},
};

// A home where every tail of the meant path and of the command line names an item of the
// dialog's kind, so that a dropped head would still pick something.
void plantTails(const std::string& home, const Dialog& dialog) {
  bool folders = std::string(dialog.word) == "choose-directory";
  for (const std::string& text : {dialog.meant, dialog.commandLine}) {
    for (std::size_t from = 0; from < text.size(); ++from) {
      std::string tail = text.substr(from);
      if (tail.empty() || tail.front() == '/' || tail.front() == '~' || tail.back() == '/')
        continue;
      std::string path = home + "/" + tail;
      for (std::size_t slash = path.find('/', home.size() + 1); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
      }
      if (folders) {
        mkdir(path.c_str(), 0700);
      } else {
        testing_support::writeFile(path, "tail");
      }
    }
  }
}

struct Setting {
  bool windowManager;
  int dialog;
};

class TypeAheadBurst : public gui::DialogTest, public testing::WithParamInterface<Setting> {
 protected:
  TypeAheadBurst() : DialogTest({1280, 800}, GetParam().windowManager) {}

  const Dialog& dialog() const { return dialogs[GetParam().dialog]; }

  std::string expected() const {
    // A chooser takes "~" for the home folder.
    return dialog().chooser ? home().path() + dialog().meant.substr(1) : dialog().meant;
  }

  // Ended, or showing that it takes input: either way every key of the burst was handled.
  bool settled(const std::string& window) {
    return testing_support::waitFor(
        [&] { return ended() || display().waitUntilTakesInput(window, 0ms); }, 20s, 50ms);
  }

  // The person types what they meant, once the dialog takes input. A path is pasted whole:
  // typed, GTK's completion of the location field takes some of the keys of a fast sender.
  bool typeAgain(const std::string& window) {
    if (!display().waitUntilTakesInput(window, 15s)) return false;
    if (!dialog().chooser) return display().type(dialog().meant) && display().key("Return");
    if (!display().setClipboard(expected()) || !display().key("ctrl+l") ||
        !display().key("ctrl+v")) {
      return false;
    }
    return confirmChooser();
  }
};

TEST_P(TypeAheadBurst, TheParentGetsTheWholeTextOrNothingFromTheBurst) {
  const Dialog& d = dialog();
  plantTails(home().path(), d);
  ASSERT_TRUE(startClient({"xterm", "-title", "terminal"}));
  const std::string terminal = waitForWindow("terminal");
  ASSERT_FALSE(terminal.empty()) << "no terminal came up";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(display().focus(terminal));
    gui::Burst burst;
    burst.text = c.forAnotherWindow ? d.commandLine : d.meant;
    burst.keysPerSecond = c.keysPerSecond;
    burst.hold = c.hold;
    burst.pauseBeforeReturn = d.chooser ? 500ms : 0ms;

    start({d.word, d.operand});
    std::thread typist;
    std::string window;
    bool dialogReadyFirst = false;
    if (c.start == Start::beforeMap) {
      typist = std::thread([&] { gui::typeBurst(display().name(), burst); });
      window = waitForWindow(d.title);
      // Without a window manager the person moves the focus, without stopping typing.
      if (!window.empty() && !GetParam().windowManager) {
        gui::giveFocus(display().name(), std::stoul(window));
      }
    } else {
      window = waitForWindow(d.title);
      if (!window.empty() && !GetParam().windowManager) {
        gui::giveFocus(display().name(), std::stoul(window));
      }
      if (c.start == Start::afterFocus) {
        testing_support::waitFor([&] { return display().focused() == window; }, 15s);
        std::this_thread::sleep_for(c.afterFocus);
        // Typing a second after the focus is typing into a dialog that takes input, on a loaded
        // machine perhaps later than that.
        if (c.afterFocus >= 1000ms) {
          dialogReadyFirst = display().waitUntilTakesInput(window, 15s);
          ASSERT_TRUE(dialogReadyFirst) << "the dialog never took input";
        }
      }
      typist = std::thread([&] { gui::typeBurst(display().name(), burst); });
    }
    typist.join();
    ASSERT_FALSE(window.empty()) << "no dialog came up";
    ASSERT_EQ(display().focused(), window) << "the dialog doesn't have the focus";

    // Typing into a dialog that takes input ends it with its Return; any other burst must
    // leave it open and empty.
    bool taken = dialogReadyFirst;
    if (!dialogReadyFirst) {
      ASSERT_TRUE(settled(window)) << "the dialog neither ended nor took input";
      EXPECT_FALSE(ended()) << "a burst that began before the dialog took input ended it";
      taken = ended();
    }
    if (!taken) {
      ASSERT_TRUE(typeAgain(window));
    }

    testing_support::RunResult result = finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == expected()) << "stdout has " << result.out.size()
                                          << " bytes, not the " << expected().size() << " meant";
    EXPECT_EQ(result.err, "");
    std::cout << d.word << (GetParam().windowManager ? " openbox" : " no window manager") << ", "
              << c.name << ": burst " << (taken ? "taken" : "dropped") << ", parent got "
              << (result.status == 0 && result.out == expected() ? "the whole text" : "other")
              << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Dialogs, TypeAheadBurst,
                         testing::Values(Setting{false, 0}, Setting{true, 0}, Setting{false, 1},
                                         Setting{true, 1}, Setting{false, 2}, Setting{true, 2}),
                         [](const testing::TestParamInfo<Setting>& shown) {
                           std::string word = dialogs[shown.param.dialog].word;
                           for (char& c : word) {
                             if (c == '-') c = '_';
                           }
                           return word +
                                  (shown.param.windowManager ? "_openbox" : "_noWindowManager");
                         });

}  // namespace
