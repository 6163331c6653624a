// Which runs load the GTK dialog module, and with it the GUI libraries, and where the binary
// looks for it. The dynamic loader's own trace (LD_DEBUG=libs, written to files so standard
// error stays the tool's) tells what was opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ParentMessages.h"
#include "tests/support/RunBinary.h"

namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

// These are substrings searched in the loader's trace, so a prefix such as libgtk matches whatever
// version suffix the file name carries; ferrowick-dialogs is the module itself.
const char* const guiLibraries[] = {"libgtk", "libgdk",     "libglib",          "libgobject",
                                    "libgio", "libcairo",   "libpango",         "libatk",
                                    "libX11", "libwayland", "ferrowick-dialogs"};

// Holds the run's result and the names from guiLibraries found in its trace, in guiLibraries
// order.
struct TracedRun {
  RunResult result;
  std::vector<std::string> guiLibrariesOpened;
};

// The options are taken by value, so the trace variables and the 30 second timeout, which replaces
// any the caller set, stay out of the caller's copy.
TracedRun runTraced(const std::string& program, const std::vector<std::string>& arguments,
                    RunOptions options) {
  TempDir logs;
  options.environment["LD_DEBUG"] = "libs";
  options.environment["LD_DEBUG_OUTPUT"] = logs.file("loader");
  options.timeout = std::chrono::seconds(30);
  TracedRun traced{testing_support::run(program, arguments, options), {}};
  std::string trace;
  // The loader writes one file per process under the given prefix, so every file in the folder is
  // read and joined. A name counts if it appears anywhere in that text, a search for it included,
  // not only a successful open.
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
    trace += testing_support::readFile(entry.path().string());
  }
  for (const char* library : guiLibraries) {
    if (trace.find(library) != std::string::npos) traced.guiLibrariesOpened.push_back(library);
  }
  return traced;
}

// Each name is followed by a space, so no names gives "" and an EXPECT_EQ against "" means none
// were seen; the text also shows in the failure message.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + " ";
  return text;
}

// Fresh options whose environment sets HOME and gives nullopt for both display variables; each
// caller then overwrites entries as its case needs.
RunOptions withoutDisplay(const TempDir& home) {
  RunOptions options;
  options.environment = {
      {"HOME", home.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  return options;
}

// Every case runs with DISPLAY set to a name, so the two non-dialog operations must leave the GUI
// libraries alone even when a display is named.
TEST(ModuleLoadingTest, OnlyTheDialogOperationsOpenTheGuiLibraries) {
  TempDir home;
  TempDir fixtureFolder;
  struct Case {
    std::vector<std::string> arguments;
    bool opensGui;
  };
  const Case cases[] = {
      {{"ensure-key", "gui-probe"}, false},
      {{"self-test", fixtureFolder.path()}, false},
      // The control: the same trace does see the module when a dialog is asked for.
      {{"input-secret", "x"}, true},
  };
  for (const Case& c : cases) {
    RunOptions options = withoutDisplay(home);
    // A display that exists is not needed to prove the point: nothing may even try.
    options.environment["DISPLAY"] = ":4242";
    TracedRun traced = runTraced(testing_support::ferrowickPath(), c.arguments, options);
    if (c.opensGui) {
      EXPECT_NE(joined(traced.guiLibrariesOpened).find("ferrowick-dialogs"), std::string::npos)
          << c.arguments[0];
      EXPECT_NE(joined(traced.guiLibrariesOpened).find("libgtk"), std::string::npos)
          << c.arguments[0];
    } else {
      // An empty string here means no name from guiLibraries appears anywhere in the trace.
      EXPECT_EQ(joined(traced.guiLibrariesOpened), "") << c.arguments[0];
    }
  }
}

// Three display settings times three operations make nine runs, each expected to end with status 1
// and only the operation's cancel line.
TEST(ModuleLoadingTest, WithoutAUsableDisplayADialogEndsAsACancelAndSaysNothingElse) {
  TempDir home;
  struct Display {
    const char* label;
    std::optional<std::string> x11;
    std::optional<std::string> wayland;
  };
  const Display displays[] = {
      {"no display at all", std::nullopt, std::nullopt},
      {"an X display nobody serves", ":4242", std::nullopt},
      {"a Wayland display nobody serves", std::nullopt, "ferrowick-no-such-wayland"},
  };
  struct Operation {
    const char* word;
    const char* message;
  };
  const Operation operations[] = {{"input-secret", messages::inputCancelled},
                                  {"choose-file", messages::selectionCancelled},
                                  {"choose-directory", messages::selectionCancelled}};
  for (const Display& display : displays) {
    for (const Operation& operation : operations) {
      RunOptions options = withoutDisplay(home);
      options.environment["DISPLAY"] = display.x11;
      options.environment["WAYLAND_DISPLAY"] = display.wayland;
      // The session bus address is given nullopt as well, like the two display variables.
      options.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
      RunResult result = testing_support::runFerrowick({operation.word, "x"}, options);
      EXPECT_EQ(result.status, 1) << display.label << ", " << operation.word;
      EXPECT_EQ(result.out, "") << display.label << ", " << operation.word;
      EXPECT_EQ(result.err, operation.message) << display.label << ", " << operation.word;
    }
  }
}

TEST(ModuleLoadingTest, ModuleIsTakenOnlyFromBesideTheExecutableAndOnlyIfNobodyElseCanWriteIt) {
  // An installed module present on this machine could be loaded as a fallback in cases that expect
  // no load, so the test does not run then.
  if (std::filesystem::exists(FERROWICK_INSTALLED_MODULE)) {
    GTEST_SKIP() << "an installed module would be found as the fallback";
  }
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    bool besideBinary;
    mode_t moduleMode;
    mode_t folderMode;
    uid_t folderOwner;
    bool loaded;
  };
  const uid_t me = geteuid();
  // Someone who is neither root nor us (nobody, on Debian).
  const uid_t stranger = me == 65534 ? 65533 : 65534;
  // Only the first case loads: 0757 and 0775 add write for others or the group to the module, 0775
  // on the folder adds group write there, stranger owns the folder, and the last puts the module
  // only in lib.
  const Case cases[] = {
      {"beside the executable", true, 0755, 0755, me, true},
      {"beside it but writable by others", true, 0757, 0755, me, false},
      {"beside it but writable by its group", true, 0775, 0755, me, false},
      {"in a folder its group can write", true, 0755, 0775, me, false},
      {"in a folder someone else owns", true, 0755, 0755, stranger, false},
      {"only on LD_LIBRARY_PATH and in the working directory", false, 0755, 0755, me, false},
  };
  for (const Case& c : cases) {
    TempDir root;
    fs::create_directory(root.file("bin"));
    fs::create_directory(root.file("lib"));
    std::string binary = root.file("bin/Ferrowick");
    // A fresh copy in its own bin folder, so "beside the executable" means this folder and not the
    // build tree.
    fs::copy_file(testing_support::ferrowickPath(), binary);
    chmod(binary.c_str(), 0755);
    std::string module = root.file(c.besideBinary ? "bin" : "lib") + "/" +
                         fs::path(FERROWICK_DIALOG_MODULE).filename().string();
    fs::copy_file(FERROWICK_DIALOG_MODULE, module);
    // chmod is not subject to the umask, so each case gets exactly the bits listed.
    chmod(module.c_str(), c.moduleMode);
    // Only the stranger case calls chown. If it fails, GTEST_SKIP returns from the whole test, so
    // the case after it does not run either.
    if (c.folderOwner != me && chown(root.file("bin").c_str(), c.folderOwner, -1) != 0) {
      GTEST_SKIP() << "can't hand a folder to another user here";
    }
    chmod(root.file("bin").c_str(), c.folderMode);

    TempDir home;
    RunOptions options = withoutDisplay(home);
    // lib is both the library path and the working directory, so in the last case the module is
    // within reach of both lookups yet must not load.
    options.environment["LD_LIBRARY_PATH"] = root.file("lib");
    options.workingDirectory = root.file("lib");
    TracedRun traced = runTraced(binary, {"input-secret", "x"}, options);
    bool loaded = joined(traced.guiLibrariesOpened).find("ferrowick-dialogs") != std::string::npos;
    EXPECT_EQ(loaded, c.loaded) << c.label;
    // Found or not, the tool's one line is all there is on standard error.
    EXPECT_EQ(traced.result.err, messages::inputCancelled) << c.label;
    EXPECT_EQ(traced.result.out, "") << c.label;
    EXPECT_EQ(traced.result.status, 1) << c.label;
  }
}

// The bare binary is copied with no module beside it, DISPLAY names an unserved display, and the
// trace must show no GUI library at all, the module included.
TEST(ModuleLoadingTest, WithoutTheModuleTheDialogsEndAsCancelled) {
  if (std::filesystem::exists(FERROWICK_INSTALLED_MODULE)) {
    GTEST_SKIP() << "an installed module would be found as the fallback";
  }
  // An install without the dialogs package: the binary alone in its bin folder.
  TempDir root;
  std::filesystem::create_directory(root.file("bin"));
  const std::string binary = root.file("bin/Ferrowick");
  std::filesystem::copy_file(testing_support::ferrowickPath(), binary);
  chmod(binary.c_str(), 0755);
  const std::pair<const char*, const char*> operations[] = {
      {"input-secret", messages::inputCancelled},
      {"choose-file", messages::selectionCancelled},
      {"choose-directory", messages::selectionCancelled}};
  for (const auto& [word, message] : operations) {
    TempDir home;
    RunOptions options = withoutDisplay(home);
    options.environment["DISPLAY"] = ":4242";
    TracedRun traced = runTraced(binary, {word, "x"}, options);
    EXPECT_EQ(traced.result.status, 1) << word;
    EXPECT_EQ(traced.result.err, message) << word;
    EXPECT_EQ(traced.result.out, "") << word;
    EXPECT_EQ(joined(traced.guiLibrariesOpened), "") << word;
  }
}

}  // namespace
