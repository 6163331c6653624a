/*
 * Runs the binary on a std::async thread against a VirtualDisplay, with a private HOME and runtime
 * folder, while the test finds, focuses and drives its window. SetUp makes the folders and the
 * display, start launches one run, and finish or TearDown collects it.
 */
#include "tests/gui/DialogTest.h"

#include <filesystem>
#include <thread>

#include "tests/support/Waiting.h"

namespace gui {

namespace {

constexpr std::chrono::seconds runLimit{30};
constexpr std::chrono::seconds windowLimit{15};
// A dialog shows that it takes input half a second after it got the focus, later on a loaded
// machine.
constexpr std::chrono::seconds takingInputLimit{15};

}  // namespace

void DialogTest::SetUp() {
  home_ = std::make_unique<testing_support::TempDir>();
  runtime_ = std::make_unique<testing_support::TempDir>();
  display_ = std::make_unique<VirtualDisplay>(screen_);
  ASSERT_TRUE(display_->started()) << "Xvfb did not start";
  if (windowManager_) {
    ASSERT_TRUE(display_->startWindowManager()) << "openbox did not start";
  }
}

void DialogTest::TearDown() {
  display_.reset();
  // Resetting the display first ends a dialog that is still open, so waiting here on a run that
  // finish never collected stays short.
  if (run_ && run_->valid()) run_->wait();
}

void DialogTest::start(const std::vector<std::string>& arguments,
                       testing_support::StandardOutput output) {
  testing_support::RunOptions options;
  options.environment = {
      {"DISPLAY", display_->name()},
      {"HOME", home_->path()},
      {"XDG_RUNTIME_DIR", runtime_->path()},
      {"LANG", "C.UTF-8"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", sessionBus_},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CACHE_HOME", std::nullopt},
      {"GTK_USE_PORTAL", std::nullopt},
      // GTK keeps caches for the life of the process; they are not ours to free.
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  options.workingDirectory = workingDirectory_.value_or(home_->path());
  options.timeout = runLimit;
  options.standardOutput = output;
  // Reset so that pid() reads 0 until the new process has started; the callback holds its own
  // share of the atomic.
  pid_ = 0;
  options.started = [holder = pidHolder_](pid_t started) { *holder = started; };
  std::vector<std::string> command = through_;
  // Copies go into the lambda, so the thread keeps nothing of the caller's; with through_ =
  // {"env", "A=1"} it runs env A=1 <binary path> <arguments>.
  run_ = std::async(std::launch::async, [arguments, options, command] {
    if (command.empty()) return testing_support::runFerrowick(arguments, options);
    std::vector<std::string> rest(command.begin() + 1, command.end());
    rest.push_back(testing_support::ferrowickPath());
    rest.insert(rest.end(), arguments.begin(), arguments.end());
    return testing_support::run(command.front(), rest, options);
  });
}

testing_support::RunResult DialogTest::finish() {
  // Blocks until the run ends, so start must come first; clearing run_ makes ended() false and
  // lets TearDown skip its wait.
  testing_support::RunResult result = run_->get();
  run_.reset();
  EXPECT_FALSE(result.timedOut) << "the dialog did not end";
  return result;
}

std::string DialogTest::waitForWindow(const std::string& title) {
  return display_->waitForWindow(title, windowLimit).value_or("");
}

bool DialogTest::focusForInput(const std::string& window) {
  return display_->focus(window) && display_->waitUntilTakesInput(window, takingInputLimit);
}

void DialogTest::loseDisplay() {
  display_ = std::make_unique<VirtualDisplay>(screen_);
  if (windowManager_) display_->startWindowManager();
}

bool DialogTest::confirmChooser() {
  // At most five Returns, each given up to 3 s to end the run; a failed key press stops the
  // attempts at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!display_->key("Return")) return false;
    if (testing_support::waitFor([&] { return ended(); }, std::chrono::seconds(3))) return true;
  }
  return false;
}

bool DialogTest::ended() {
  // A zero wait only polls; this is false before start and after finish.
  return run_ && run_->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string DialogTest::artifact(const std::string& name) {
  std::filesystem::create_directories(FERROWICK_GUI_ARTIFACTS);
  return std::string(FERROWICK_GUI_ARTIFACTS) + "/" + name + ".png";
}

}  // namespace gui
