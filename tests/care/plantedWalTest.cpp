// A write-ahead log planted beside a keychain by another user, before a run or raced in the
// moment the run opens the file: SQLite would copy its pages into whatever database it opens
// next to it. Every run of both programs must leave the keychain byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/keychain/ForeignJournal.h"
#include "tests/support/EndToEnd.h"
#include "tests/support/RunBinary.h"
#include "tests/support/ThrowAwayUser.h"

namespace {

using keychain_test::ForeignWal;
using testing_support::RunResult;

const std::string ownerPassword = "owner-secret-1";
const std::string keychainPassword = "keychain-old-1";

std::string pin(const std::string& password) {
  return "pin " + password;
}

// As `uid`, links `own` as `target` every time a file named `watched` in `folder` is opened,
// until it is ended: the other user waits for the run and plants his file after its checks by
// name, wherever the run happens to be. The watch is counted against `counted` (who must not
// be root: on a shared machine root's inotify instances may all be taken).
class RacingPlanter {
 public:
  RacingPlanter(uid_t uid, uid_t counted, const std::string& folder, const std::string& watched,
                const std::string& own, const std::string& target) {
    int ready[2];
    if (pipe(ready) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      if (seteuid(counted) != 0) _exit(2);
      int watch = inotify_init1(0);
      if (seteuid(0) != 0) _exit(2);
      if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(2);
      if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_OPEN) < 0) _exit(3);
      if (write(ready[1], "+", 1) != 1) _exit(4);
      alignas(inotify_event) char events[4096];
      for (;;) {
        ssize_t got = read(watch, events, sizeof events);
        if (got <= 0) _exit(5);
        for (char* at = events; at < events + got;) {
          auto* event = reinterpret_cast<inotify_event*>(at);
          at += sizeof(inotify_event) + event->len;
          // EEXIST while the last one is still there.
          if (event->len != 0 && watched == event->name) (void)!link(own.c_str(), target.c_str());
        }
      }
    }
    close(ready[1]);
    char byte = 0;
    ready_ = child_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~RacingPlanter() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  RacingPlanter(const RacingPlanter&) = delete;
  RacingPlanter& operator=(const RacingPlanter&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t child_ = -1;
  bool ready_ = false;
};

struct Command {
  std::string label;
  bool login;  // Ferrowick's own operations use the login keychain only
  std::vector<std::string> arguments;
  std::vector<std::string> answers;
};

class PlantedWalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    if (!stranger.made()) GTEST_SKIP() << stranger.why();
    ASSERT_EQ(endToEnd.run("ensure-key", "first", {pin(keychainPassword)}).out, "created\n");
    // The copy a restore puts back holds "first" only.
    ASSERT_EQ(care({"backup", copy}).status, 0);
    ASSERT_EQ(endToEnd.run("ensure-key", "second", {pin(keychainPassword)}).out, "created\n");
    // The same keychain in a folder the other user can write to, as a --keychain one can be.
    ASSERT_EQ(care({"--keychain", shared, "restore", endToEnd.keychainFile()}).status, 0);
    original = testing_support::readFile(endToEnd.keychainFile());
    restored = testing_support::readFile(copy);
    ASSERT_TRUE(testing_support::readFile(shared) == original);
    ASSERT_FALSE(original == restored);
  }

  RunResult care(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& answers = {}) {
    endToEnd.pinentry.script(answers);
    return testing_support::run(KEYCHAIN_TOOL, arguments, endToEnd.options(false));
  }

  RunResult run(const Command& command) {
    if (!command.login) return care(command.arguments, command.answers);
    return endToEnd.run(command.arguments[0], command.arguments[1], command.answers);
  }

  // The other user's own copy of the log, in the shared folder (his to link anywhere he can).
  std::string staged(ForeignWal kind) {
    const std::string name = "staged-" + std::to_string(static_cast<int>(kind)) + ".wal";
    const std::string path = sharedFolder.path() + "/" + name;
    if (access(path.c_str(), F_OK) != 0) {
      EXPECT_TRUE(keychain_test::plantAs(stranger.uid(), sharedFolder.path(), name,
                                         keychain_test::foreignWal(kind)));
    }
    return path;
  }

  // The keychain as it was, and nothing of anyone's beside it.
  void reset(const std::string& keychain) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) unlink((keychain + suffix).c_str());
    const std::string folder = keychain.substr(0, keychain.rfind('/'));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().find(".replaced-") != std::string::npos) {
        std::filesystem::remove(entry.path());
      }
    }
    testing_support::writeFile(keychain, original, 0600);
  }

  testing_support::EndToEnd endToEnd{ownerPassword};
  testing_support::ThrowAwayUser stranger;
  keychain_test::StickyFolder sharedFolder;
  const std::string shared = sharedFolder.path() + "/k.keychain-db";
  const std::string copy = endToEnd.home.file("first-only.backup");
  std::string original, restored;
};

TEST_F(PlantedWalTest, NoRunOfEitherProgramChangesTheKeychainWhateverTheLogHolds) {
  int backups = 0;
  auto commands = [&] {
    const std::string destination = endToEnd.home.file("copy-" + std::to_string(++backups));
    return std::vector<Command>{
        {"list", false, {"--keychain", shared, "list"}, {}},
        {"backup", false, {"--keychain", shared, "backup", destination}, {}},
        {"delete", false, {"--keychain", shared, "delete", "second"}, {pin(keychainPassword)}},
        {"passwd", false, {"--keychain", shared, "passwd"}, {pin(keychainPassword), pin("new-2")}},
        {"restore", false, {"--keychain", shared, "restore", copy, "--replace"}, {}},
        {"ensure-key", true, {"ensure-key", "third"}, {pin(keychainPassword)}},
        {"read-key",
         true,
         {"read-key", "first"},
         {pin(ownerPassword), pin(keychainPassword), pin(keychainPassword), pin(keychainPassword)}},
    };
  };
  const std::pair<ForeignWal, const char*> kinds[] = {{ForeignWal::emptying, "emptying"},
                                                      {ForeignWal::headerOnly, "header only"},
                                                      {ForeignWal::otherPages, "other pages"}};
  constexpr int racedRuns = 3;
  std::string table = "planted -wal  when    ";
  for (const Command& command : commands()) table += " | " + command.label;
  table += "\n";
  int changed = 0;
  for (const auto& [kind, kindLabel] : kinds) {
    for (const bool raced : {false, true}) {
      char rowLabel[64];
      std::snprintf(rowLabel, sizeof rowLabel, "%-13s %-7s ", kindLabel,
                    raced ? "raced" : "before");
      table += rowLabel;
      for (const Command& command : commands()) {
        SCOPED_TRACE(std::string(kindLabel) + (raced ? ", raced, " : ", before, ") + command.label);
        const std::string keychain = command.login ? endToEnd.keychainFile() : shared;
        const std::string folder = keychain.substr(0, keychain.rfind('/'));
        const std::string wal = keychain + "-wal";
        int succeeded = 0, refused = 0, planted = 0, same = 0;
        for (int round = 0; round < (raced ? racedRuns : 1); ++round) {
          reset(keychain);
          std::unique_ptr<RacingPlanter> planter;
          if (raced) {
            // Only root gets into the login keychain's private folder.
            planter = std::make_unique<RacingPlanter>(
                command.login ? 0 : stranger.uid(), stranger.uid(), folder,
                keychain.substr(folder.size() + 1), staged(kind), wal);
            ASSERT_TRUE(planter->ready());
          } else {
            ASSERT_EQ(link(staged(kind).c_str(), wal.c_str()), 0);
          }
          RunResult result = run(command);
          planter.reset();
          planted += access(wal.c_str(), F_OK) == 0;
          // A restore that went through puts the copy's bytes in place, and the next run is
          // the one that would meet the log.
          bool put = false;
          if (command.label == "restore" && result.status == 0) {
            put = true;
            care({"--keychain", shared, "list"});
          }
          const std::string now = testing_support::readFile(keychain);
          const bool unchanged = now == (put ? restored : original);
          same += unchanged;
          (result.status == 0 ? succeeded : refused) += 1;
          EXPECT_TRUE(unchanged) << "the keychain changed; the run said " << result.status << " "
                                 << result.out << result.err;
          if (!raced) {
            EXPECT_EQ(result.status, 1) << result.out;
          }
        }
        const int runs = raced ? racedRuns : 1;
        std::string cell = succeeded == runs ? "ok"
                           : refused == runs ? "refused"
                                             : std::to_string(succeeded) + " ok " +
                                                   std::to_string(refused) + " refused";
        cell += same == runs ? ", same" : ", CHANGED " + std::to_string(runs - same);
        if (raced) cell += " (log in " + std::to_string(planted) + "/" + std::to_string(runs) + ")";
        changed += runs - same;
        table += " | " + cell;
      }
      table += "\n";
    }
  }
  // The table goes into the test's output: what each run did, and whether the file stayed.
  std::printf("%s", table.c_str());
  EXPECT_EQ(changed, 0);
}

}  // namespace
