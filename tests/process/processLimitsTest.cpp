// The binary under process-wide failures and limits its parent may impose: each ends the run
// with the usual one line (or, for a full output that drains or a stack that can be raised,
// goes through), never a signal or an abort.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ParentMessages.h"
#include "tests/support/RunBinary.h"
#include "tests/support/ScriptedPinentry.h"
#include "tests/support/ThrowAwayUser.h"
#include "tests/support/UnsplitPaths.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScriptedPinentry;
using testing_support::TempDir;
using testing_support::ThrowAwayUser;

// Preloads `library`; under the sanitizers it comes ahead of their runtime.
void preload(RunOptions& options, const std::string& library) {
  options.environment["LD_PRELOAD"] = testing_support::preloadList({library});
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = asan != nullptr ? asan : "";
  options.environment["ASAN_OPTIONS"] =
      asanOptions + (asanOptions.empty() ? "" : ":") + "verify_asan_link_order=0";
}

std::string keychainFile(const TempDir& home) {
  return home.file("data/ferrowick/keychains/login.keychain-db");
}

TEST(ProcessLimits, AFailingRandomSourceIsOneLineNotAnAbort) {
  for (const char* error : {"EIO", "ENOMEM"}) {
    for (const char* operation : {"init-key", "ensure-key"}) {
      TempDir home;
      RunOptions options = testing_support::privateHomeOptions(home);
      preload(options, FAIL_GETRANDOM);
      options.environment["FAIL_GETRANDOM_ERRNO"] = error;
      RunResult result = testing_support::runFerrowick({operation, "device-1"}, options);
      EXPECT_EQ(result.status, 1) << operation << ", " << error;
      EXPECT_EQ(result.err, messages::randomFailed) << operation << ", " << error;
      EXPECT_EQ(result.out, "") << operation << ", " << error;
      EXPECT_TRUE(testing_support::readFile(keychainFile(home)).empty());
    }
  }
}

TEST(ProcessLimits, TheCareProgramsFailingRandomSourceIsOneLineToo) {
  for (const char* error : {"EIO", "ENOMEM"}) {
    TempDir home;
    RunOptions options = testing_support::privateHomeOptions(home);
    preload(options, FAIL_GETRANDOM);
    options.environment["FAIL_GETRANDOM_ERRNO"] = error;
    RunResult result = testing_support::run(KEYCHAIN_TOOL, {"list"}, options);
    EXPECT_EQ(result.status, 1) << error;
    EXPECT_EQ(result.err, messages::randomFailed) << error;
    EXPECT_EQ(result.out, "") << error;
  }
}

TEST(ProcessLimits, SecretMemoryThatCantBeLockedIsOutOfMemory) {
  TempDir home;
  ScriptedPinentry pinentry;
  pinentry.script({"always pin keychain secret"});
  RunOptions options = testing_support::privateHomeOptions(home);
  for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
  preload(options, FAIL_MLOCK);
  RunResult result = testing_support::runFerrowick({"ensure-key", "device-1"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, messages::outOfMemory);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(pinentry.runs(), 0);  // nothing was asked with no place to keep the answer
}

// A new password is still judged (without the dictionary), and cracklib's complaint never
// reaches standard error, which holds nothing on success and one line on failure.
TEST(ProcessLimits, WithoutCracklibsDictionaryANewPasswordIsJudgedAndStandardErrorStaysClean) {
  struct Case {
    const char* password;
    int prompts;  // a weak one is taken when entered twice
  };
  for (const Case c : {Case{"correct horse battery staple", 1}, Case{"abc12", 2}}) {
    SCOPED_TRACE(c.password);
    TempDir home;
    ScriptedPinentry pinentry;
    pinentry.script({std::string("always pin ") + c.password});
    RunOptions options = testing_support::privateHomeOptions(home);
    for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
    preload(options, NO_CRACKLIB_DICTIONARY);
    RunResult result = testing_support::runFerrowick({"ensure-key", "device-1"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "created\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(pinentry.runs(), c.prompts);
  }
}

TEST(ProcessLimits, AFileSizeLimitIsTheUsualInsertFailure) {
  TempDir home;
  ScriptedPinentry pinentry;
  pinentry.script({"always pin keychain secret"});
  RunOptions options = testing_support::privateHomeOptions(home);
  for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
  // 8 KiB: less than a new keychain takes.
  RunResult result = testing_support::run(
      "/bin/sh",
      {"-c", "ulimit -f 16 && exec \"$0\" ensure-key device-1", testing_support::ferrowickPath()},
      options);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(result.err.starts_with("Keychain insert failed: ")) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
  EXPECT_EQ(result.out, "");
}

// A closed standard output where /dev/null can't be opened to hold it: the next file opened
// would get descriptor 1 and receive what is printed, so neither program goes on.
TEST(ProcessLimits, AClosedOutputThatCantBeHeldEndsTheRunFirst) {
  if (geteuid() != 0 || testing_support::run("/usr/bin/unshare", {"-m", "true"}, {}).status != 0) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  struct Program {
    const char* label;
    std::string path;
    std::vector<std::string> arguments;
  };
  const Program programs[] = {
      {"Ferrowick", testing_support::ferrowickPath(), {"ensure-key", "device-1"}},
      {"ferrowick-keychain", KEYCHAIN_TOOL, {"list"}},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.label);
    TempDir home;
    RunOptions options = testing_support::privateHomeOptions(home);
    // An empty /dev in a mount namespace of the run's own.
    std::vector<std::string> arguments = {
        "-m",        "--propagation",
        "private",   "sh",
        "-c",        "mount -t tmpfs none /dev && exec \"$0\" \"$@\" >&-",
        program.path};
    arguments.insert(arguments.end(), program.arguments.begin(), program.arguments.end());
    RunResult result = testing_support::run("/usr/bin/unshare", arguments, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, messages::internalError);
    EXPECT_TRUE(testing_support::readFile(keychainFile(home)).empty());
  }
}

// Whether the self-test run `pid`, done with its fixture in `folder`, waits for room in its
// full output: asleep in poll(), where /proc shows its system call (to root: the run is not
// dumpable); to anyone else, asleep once the fixture it made is gone again.
bool waitingOnItsOutput(pid_t pid, const std::string& folder) {
  const std::string proc = "/proc/" + std::to_string(pid);
  bool fixtureSeen = false;
  return testing_support::waitFor(
      [&] {
        std::istringstream call(testing_support::readFile(proc + "/syscall"));
        long number = -1;
        if (call >> number) return number == SYS_poll || number == SYS_ppoll;
        const bool fixture = !std::filesystem::is_empty(folder);
        fixtureSeen = fixtureSeen || fixture;
        std::istringstream stat(testing_support::readFile(proc + "/stat"));
        std::string pidField, name, state;
        stat >> pidField >> name >> state;
        return fixtureSeen && !fixture && state == "S";
      },
      60s, 2ms);
}

// Runs the binary under `ulimit <limit>` (`-S -s 32`: the soft stack limit only).
// `tool`: the binary to run (another user runs a copy placed for them).
RunResult runUnderLimit(const std::string& limit, const std::vector<std::string>& arguments,
                        const RunOptions& options,
                        const std::string& tool = testing_support::ferrowickPath()) {
  std::vector<std::string> shell = {"-c", "ulimit " + limit + " && exec \"$0\" \"$@\"", tool};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return testing_support::run("/bin/sh", shell, options);
}

// A parent's small soft stack limit: the tool takes the usual 8 MiB, which the pinentry it
// starts inherits, and every thread it starts gets as much. The keychain's prompt (a pinentry
// in Python) and the machine's own PAM, in its thread, run as they would without the limit.
TEST(ProcessLimits, ASmallSoftStackLimitIsRaised) {
  TempDir home;
  ScriptedPinentry pinentry;
  pinentry.script({"always pin keychain secret"});
  RunOptions options = testing_support::privateHomeOptions(home);
  for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
  RunResult created = runUnderLimit("-S -s 32", {"ensure-key", "device-1"}, options);
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "created\n");

  // The test's stand-in for PAM needs more stack itself than this limit, before the tool's
  // first line runs; so the approval goes through the machine's PAM, as an account without a
  // password, whose owner can't pass it: what matters is that the run ends with its line.
  ThrowAwayUser user;
  if (!user.made()) GTEST_SKIP() << user.why();
  user.own(home.path());
  user.own(std::filesystem::path(pinentry.binDir()).parent_path().string());
  pinentry.script({"always pin not the password"});
  options.user = user.ids();
  // The user's shell execs the binary: from a build tree only root can enter, a copy.
  const std::string tool = user.place(testing_support::ferrowickPath());
  for (const char* operation : {"approve", "read-key"}) {
    SCOPED_TRACE(operation);
    RunResult result = runUnderLimit("-S -s 32", {operation, "device-1"}, options, tool);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
                testing::AnyOf(messages::approvalDenied, messages::approvalUnavailable));
    EXPECT_EQ(result.out, "");
  }
}

// A hard limit the tool can't raise, too small for a run: one line at once, for every
// operation, before anything is touched. A little more, and the run is a normal one.
TEST(ProcessLimits, AHardStackLimitTooSmallForARunIsOutOfMemory) {
  for (const char* limit : {"-s 32", "-s 64"}) {
    for (const char* operation : {"ensure-key", "read-key", "approve", "input-secret"}) {
      SCOPED_TRACE(std::string(limit) + ", " + operation);
      TempDir home;
      ScriptedPinentry pinentry;
      pinentry.script({"always pin keychain secret"});
      RunOptions options = testing_support::privateHomeOptions(home);
      for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
      RunResult result = runUnderLimit(limit, {operation, "device-1"}, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, messages::outOfMemory);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(pinentry.runs(), 0);
      EXPECT_TRUE(testing_support::readFile(keychainFile(home)).empty());
    }
  }
  TempDir home;
  ScriptedPinentry pinentry;
  pinentry.script({"always pin keychain secret"});
  RunOptions options = testing_support::privateHomeOptions(home);
  for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
  RunResult created = runUnderLimit("-s 256", {"ensure-key", "device-1"}, options);
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "created\n");
}

// A parent that made its pipe non-blocking and is slow to read it still gets the result.
TEST(ProcessLimits, AFullNonBlockingOutputIsWaitedOn) {
  TempDir folder;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::string filler(4096, 'x');
  while (write(fds[1], filler.data(), filler.size()) > 0) {
  }
  // One byte at a time would still leave room; take the pipe completely full.
  while (write(fds[1], "x", 1) > 0) {
  }
  const std::string err = folder.file("err");
  pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    int in = open("/dev/null", O_RDONLY);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(fds[1], 1);
    dup2(e, 2);
    close(fds[0]);
    const std::string program = testing_support::ferrowickPath();
    execl(program.c_str(), program.c_str(), "self-test", folder.path().c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  EXPECT_TRUE(waitingOnItsOutput(run, folder.path())) << "the run never met the full pipe";
  std::string got;
  char buffer[65536];
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t count = read(fds[0], buffer, sizeof buffer);
    if (count > 0) got.append(buffer, static_cast<std::size_t>(count));
    if (count == 0) break;
    if (!ended && waitpid(run, &status, WNOHANG) == run) ended = true;
    if (count < 0) std::this_thread::sleep_for(10ms);
  }
  close(fds[0]);
  if (!ended) {
    ASSERT_EQ(waitpid(run, &status, 0), run);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing_support::readFile(err);
  EXPECT_TRUE(got.ends_with("Login Keychain ACL refused unattended read; fixture removed\n"));
  EXPECT_EQ(testing_support::readFile(err), "");
}

}  // namespace
