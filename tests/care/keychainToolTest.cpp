// ferrowick-keychain on real keychain files made by the real tool in a private home. Every
// password is typed by the scripted pinentry; key bytes are compared, never printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/keychain/ForeignJournal.h"
#include "tests/support/BrokenText.h"
#include "tests/support/EndToEnd.h"
#include "tests/support/RunBinary.h"
#include "tests/support/ScriptedPinentry.h"
#include "tests/support/ThrowAwayUser.h"

namespace {

using testing_support::containsUnbroken;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScriptedPinentry;
using testing_support::TempDir;

// The password the end-to-end fixture is built with; readKey answers it at the first of its four
// prompts, ahead of the keychain password.
const std::string ownerPassword = "owner-secret-1";
// The keychain password that ensureKey and addRawName answer with, so every item made before a
// passwd run opens only under it.
const std::string oldPassword = "keychain-old-1";
const std::string newPassword = "keychain-new-2";
// The service every item stored by the tool carries; the list test expects it on each of its own
// rows and a different service on the copied row.
const std::string service = "org.quennet.peldora.v1";

// One scripted pinentry answer giving `password`; the tests pass lists of these, one entry per
// prompt they expect.
std::string pin(const std::string& password) {
  return "pin " + password;
}

// Runs SQL on a file directly, as someone with write access to it could.
void runSql(const std::string& path, const std::string& sql) {
  // Opened read-write without SQLITE_OPEN_CREATE, so a wrong path fails the assertion instead of
  // making an empty database.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The error text is copied before sqlite3_free releases it, so the assertion below can still
  // print it after the connection is closed.
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  // Asserted last so the connection is closed even when the statement failed; as a gtest ASSERT in
  // a helper, it ends only this function and the calling test goes on.
  ASSERT_EQ(result, SQLITE_OK) << message;
}

// A snapshot of one path; the defaulted == lets a test prove a command left a file byte for byte
// as it was, or still absent.
struct FileState {
  std::string bytes;
  // Kept apart from `bytes` so an absent file and an existing empty one compare unequal.
  bool exists = false;
  bool operator==(const FileState&) const = default;
};

// Each test gets its own EndToEnd with a scripted pinentry; the helpers below run the keychain
// tool, the item tool or the main binary against it.
class KeychainToolTest : public ::testing::Test {
 protected:
  // Every call in this file takes the default, so no run here goes through PAM.
  RunOptions options(bool withPam = false) const { return endToEnd.options(withPam); }

  // Scripts the answers before running, so each call replaces whatever answers a previous call
  // left; an empty list scripts none.
  RunResult tool(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& answers = {}) {
    pinentry.script(answers);
    return testing_support::run(KEYCHAIN_TOOL, arguments, options());
  }

  // Goes through the main binary with one keychain-password answer and asserts the output is
  // exactly "created", so calling it for a name already stored fails the test.
  void ensureKey(const std::string& name) {
    RunResult result = endToEnd.run("ensure-key", name, {pin(oldPassword)});
    ASSERT_EQ(result.out, "created\n") << result.err;
  }

  // An item with any bytes as its name, through the keychain component itself.
  void addRawName(const std::string& name) {
    // Uses the item tool directly rather than ensure-key, so a name holding a newline, a backslash
    // or a control byte reaches the file as given.
    pinentry.script({pin(oldPassword)});
    RunResult result = testing_support::run(KEYCHAIN_ITEM_TOOL, {"add", name, "32"}, options());
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // Answers the owner password, then the given keychain password three times, so a wrong password
  // is tried at each of up to three prompts; key bytes come back on stdout and the exit code
  // through `status`.
  std::string readKey(const std::string& name, const std::string& password, int& status) {
    RunResult result = endToEnd.run(
        "read-key", name, {pin(ownerPassword), pin(password), pin(password), pin(password)});
    status = result.status;
    return result.out;
  }

  std::string keychainPath() const { return endToEnd.keychainFile(); }
  FileState state(const std::string& path) const {
    // Existence comes from access(F_OK), not from what readFile returned.
    return {testing_support::readFile(path), access(path.c_str(), F_OK) == 0};
  }

  // A failure: status 1 and exactly this one line on standard error (check may still report).
  static void expectOneLineFailure(const RunResult& result, const std::string& message) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, message + "\n");
  }

  // Declared before `home` and `pinentry`: members are initialised in declaration order and both
  // references bind into endToEnd, so it must be built first.
  testing_support::EndToEnd endToEnd{ownerPassword};
  TempDir& home = endToEnd.home;
  ScriptedPinentry& pinentry = endToEnd.pinentry;
};

TEST_F(KeychainToolTest, ListShowsEveryItemEscapedWithTheDeviceKeysFirst) {
  // Before any key is made there is no keychain file, and list fails naming the path it looked
  // for.
  expectOneLineFailure(tool({"list"}), "No keychain at " + keychainPath());

  ensureKey("only");
  RunResult one = tool({"list"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "");
  // The single pinentry run counted is the one ensureKey answered; listing adds none.
  EXPECT_EQ(pinentry.runs(), 1) << "listing asks nothing";
  // One row is the 20-character timestamp and its tab, the service, then a tab, "only" and a
  // newline: 1 + 4 + 1 = 6 bytes past the service.
  ASSERT_EQ(one.out.size(), std::string("2026-12-10T00:00:00Z\t").size() + service.size() + 6);
  // Offset 20 is the tab just after the timestamp.
  EXPECT_EQ(one.out.substr(20), "\t" + service + "\tonly\n");

  // One name ends in a newline, the other holds a backslash and the byte 0x01; both must list on a
  // single line.
  addRawName("line\n");
  addRawName("back\\slash\x01");
  // An item of another program's, sorting before ours by name.
  runSql(keychainPath(),
         "INSERT INTO item(uuid, class, service, account, access, nonce, secret, created) "
         "SELECT randomblob(16), class, CAST('com.example' AS BLOB), account, access, nonce, "
         "secret, 0 FROM item WHERE account = CAST('only' AS BLOB)");

  // The copied row shares the account "only" but carries another service and created = 0, so it
  // must list last and with the epoch as its timestamp.
  RunResult many = tool({"list"});
  ASSERT_EQ(many.status, 0) << many.err;
  std::vector<std::string> rows;
  // Each row is cut at its newline; the first 21 bytes, timestamp and tab, are dropped.
  for (std::size_t at = 0; at < many.out.size();) {
    std::size_t end = many.out.find('\n', at);
    rows.push_back(many.out.substr(at + 21, end - at - 21));  // past the time and its tab
    at = end + 1;
  }
  // Within the tool's own service, names sort by raw bytes (b < l < o); a backslash is doubled and
  // a control byte shown as \x with two upper-case hex digits. The other service comes last though
  // it sorts first by name.
  const std::vector<std::string> expected = {
      service + "\tback\\\\slash\\x01",
      service + "\tline\\x0A",
      service + "\tonly",
      "com.example\tonly",
  };
  EXPECT_EQ(rows, expected);
  // rfind from size() - 2 skips the final newline and finds the one before the last row, whose
  // created value 0 shows as the epoch.
  EXPECT_EQ(many.out.substr(many.out.rfind('\n', many.out.size() - 2) + 1, 21),
            "1970-01-01T00:00:00Z\t");

  RunResult json = tool({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Valid JSON whose exact names come back from hex.
  RunResult parsed = testing_support::run(
      "/usr/bin/python3",
      {"-c",
       "import json,sys; items=json.loads(sys.argv[1]); "
       "print([bytes.fromhex(i['accountHex']) for i in items], [i['account'] for i in items][1])",
       json.out});
  // Python decodes each accountHex back to raw bytes and prints the second item's display name,
  // which must match the escaped form in the text listing.
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  // The doubled backslashes are C++ escaping: Python printed b'back\\slash\x01', b'line\n' and the
  // display name line\x0A.
  EXPECT_EQ(parsed.out, "[b'back\\\\slash\\x01', b'line\\n', b'only', b'only'] line\\x0A\n");
}

// The rows of a query on the keychain file, one line each.
std::vector<std::string> rowsOf(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Read-only, so the query can't change the file it inspects; only column 0 is kept, which is why
  // each query joins what it compares into one string with ||.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  std::vector<std::string> all;
  // Stops at the first non-row result, whether the query finished or failed.
  while (sqlite3_step(statement) == SQLITE_ROW) {
    all.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return all;
}

// The names created in a folder while it is watched.
class CreatedNames {
 public:
  // Non-blocking, so take() stops at the first read that finds no events queued instead of
  // waiting.
  explicit CreatedNames(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
    // IN_MOVED_TO as well as IN_CREATE, so a file renamed into the folder counts as created.
    inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~CreatedNames() { close(fd_); }
  // Drains every queued event; each record is a fixed header followed by `len` bytes of padded
  // name, so the cursor moves past both.
  std::vector<std::string> take() {
    std::vector<std::string> names;
    // Aligned for inotify_event so the casts below read properly aligned headers.
    alignas(inotify_event) char events[8192];
    for (ssize_t got; (got = read(fd_, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        // An event with no name (len 0) carries nothing to report and is skipped.
        if (event->len != 0) names.push_back(event->name);
      }
    }
    return names;
  }

 private:
  int fd_;
};

TEST_F(KeychainToolTest, PasswdGivesANewKeySealsEveryItemAnewAndOnlyTheNewPasswordReadsThem) {
  ensureKey("first");
  ensureKey("second");
  int status = -1;
  const std::string first = readKey("first", oldPassword, status);
  ASSERT_EQ(status, 0);
  // The fields that must survive passwd unchanged, each blob as hex so rows compare as text.
  const std::string identitySql =
      "SELECT id||hex(uuid)||hex(class)||hex(service)||hex(account)||hex(access)||created "
      "FROM item ORDER BY id";
  // Each item's nonce and ciphertext, which passwd must replace for every item.
  const std::string sealedSql = "SELECT hex(nonce)||hex(secret) FROM item ORDER BY id";
  // The keychain's uuid and its two cost limits stay the same across passwd.
  const std::string keychainSql = "SELECT hex(uuid)||'/'||opslimit||'/'||memlimit FROM keychain";
  // Salt, wrap nonce and wrapped key, which must all change.
  const std::string wrapSql = "SELECT hex(salt)||hex(wrap_nonce)||hex(wrapped_key) FROM keychain";
  const auto identityBefore = rowsOf(keychainPath(), identitySql);
  const auto sealedBefore = rowsOf(keychainPath(), sealedSql);
  const auto keychainBefore = rowsOf(keychainPath(), keychainSql);
  const auto wrapBefore = rowsOf(keychainPath(), wrapSql);
  ASSERT_EQ(identityBefore.size(), 2u);

  // Counts the descriptions shown so far, so the checks below look only at those passwd showed.
  const std::size_t shownBefore = pinentry.texts("SETDESC").size();
  const std::string folder = keychainPath().substr(0, keychainPath().rfind('/'));
  // The watch starts before passwd, so every file it creates, even one it removes again, is seen.
  CreatedNames created(folder);
  // The current password is answered first, then the new one.
  RunResult changed = tool({"passwd"}, {pin(oldPassword), pin(newPassword)});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "Keychain password changed\n");
  // The owner is told what the two prompts are for: the current password, then a new one,
  // whose strength the bar shows.
  const std::vector<std::string> shown = pinentry.texts("SETDESC");
  ASSERT_GE(shown.size(), shownBefore + 2);
  // The first description passwd showed is the current-password prompt; the last is the
  // new-password one.
  EXPECT_TRUE(containsUnbroken(shown[shownBefore], "要更改钥匙串")) << shown[shownBefore];
  EXPECT_TRUE(containsUnbroken(shown.back(), "设置新密码")) << shown.back();
  // The new-password prompt carries a quality bar, and the last QUALITY text sent is "100".
  EXPECT_EQ(pinentry.texts("SETQUALITYBAR").back(), "密码强度");
  EXPECT_EQ(pinentry.texts("QUALITY").back(), "100");

  // No journal, no copy of the old keychain: the one new file is the new keychain, renamed
  // into place.
  for (const std::string& name : created.take()) {
    // No name ending in -journal was ever created in the folder during passwd.
    EXPECT_EQ(name.find("-journal"), std::string::npos) << name;
  }
  // Afterwards the folder holds only the keychain: no temporary or old copy is left; -A lists
  // hidden names too.
  EXPECT_EQ(testing_support::run("/bin/ls", {"-A", folder}).out, "login.keychain-db\n");

  // == inside EXPECT_TRUE rather than EXPECT_EQ, so key bytes never reach a failure message.
  EXPECT_TRUE(readKey("first", newPassword, status) == first);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readKey("second", newPassword, status).size(), 32u);
  EXPECT_EQ(status, 0);
  // Under the old password all three attempts fail: nothing on stdout, status 1.
  EXPECT_EQ(readKey("first", oldPassword, status), "");
  EXPECT_EQ(status, 1) << "the old password no longer reads";

  // The same keychain and items, each sealed anew under a new key wrapped anew.
  EXPECT_EQ(rowsOf(keychainPath(), identitySql), identityBefore);
  // Same uuid and cost limits: the keychain row is the same keychain, not a new one.
  EXPECT_EQ(rowsOf(keychainPath(), keychainSql), keychainBefore);
  EXPECT_NE(rowsOf(keychainPath(), wrapSql), wrapBefore);
  const auto sealedAfter = rowsOf(keychainPath(), sealedSql);
  ASSERT_EQ(sealedAfter.size(), sealedBefore.size());
  // Every item's nonce and ciphertext differ from before, so each was sealed anew.
  for (std::size_t i = 0; i < sealedAfter.size(); ++i) EXPECT_NE(sealedAfter[i], sealedBefore[i]);
  // check --password with the new password finds every item authentic.
  EXPECT_EQ(tool({"check", "--password"}, {pin(newPassword)}).status, 0);
}

// Someone who kept the keychain record from before a password change, and knows the old
// password, can put it back into the file: the old password then unwraps the old key again,
// which opens no item sealed after the change, the ones created after it included.
TEST_F(KeychainToolTest, AfterPasswdTheOldPasswordWithTheOldRecordOpensNothingStoredAfterIt) {
  ensureKey("k1");
  ensureKey("k2");
  // Builds the SET clause of an UPDATE that writes back the pre-passwd salt, nonce and wrapped key
  // as x'...' blob literals; the quotes are doubled inside the SQL string. at(0) throws if there
  // is no row.
  const std::string oldRecord =
      rowsOf(keychainPath(),
             "SELECT 'salt = x''' || hex(salt) || ''', wrap_nonce = x''' || hex(wrap_nonce) || "
             "''', wrapped_key = x''' || hex(wrapped_key) || '''' FROM keychain")
          .at(0);
  ASSERT_EQ(tool({"passwd"}, {pin(oldPassword), pin(newPassword)}).status, 0);
  // k3 is made after passwd, so it has only ever been sealed under the new key.
  RunResult added = endToEnd.run("init-key", "k3", {pin(newPassword)});
  ASSERT_EQ(added.out, "created\n") << added.err;
  int status = 0;
  ASSERT_EQ(readKey("k3", newPassword, status).size(), 32u);

  // Puts the saved record back: the old password now unwraps the old key.
  runSql(keychainPath(), "UPDATE keychain SET " + oldRecord);
  // Neither k3, made after passwd, nor k1, re-sealed by it, opens under the old key.
  for (const char* name : {"k3", "k1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readKey(name, oldPassword, status), "");
    EXPECT_EQ(status, 1);
  }
  // check sees the password unwrap the restored key yet all three items fail authentication.
  RunResult checked = tool({"check", "--password"}, {pin(oldPassword)});
  expectOneLineFailure(checked, "Keychain check found problems");
  EXPECT_NE(checked.out.find("password: right: it unwraps the keychain key\n"), std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("authentication: 3 of 3 items fail: altered or damaged in the file "
                             "(the password is right)  [problem]\n"),
            std::string::npos)
      << checked.out;
}

// A run that opened the keychain before a password change replaced it, and writes after, finds
// its file replaced: it stores nothing and says so, rather than writing into the old file that
// nobody opens again.
TEST_F(KeychainToolTest, AnAddWaitingAtItsPromptDuringPasswdStoresNothingAndFails) {
  ensureKey("kept");
  TempDir scratch;
  // The first scripted answer waits for this file to exist, which holds the add at its prompt
  // while passwd runs.
  const std::string release = scratch.file("release");
  // Counts GETPIN requests so far; a rise means the add has reached its prompt.
  auto getpins = [this] { return pinentry.texts("GETPIN").size(); };
  const auto getpinsBefore = getpins();
  // Answered in order: the held answer for the add's prompt, then passwd's current and new
  // passwords.
  pinentry.script(
      {"await " + release + " " + pin(oldPassword), pin(oldPassword), pin(newPassword)});
  auto pending = std::async(std::launch::async, [&] {
    return testing_support::runFerrowick({"ensure-key", "late"}, options());
  });
  // Polls for up to 600 × 50 ms = 30 s.
  for (int i = 0; i < 600 && getpins() == getpinsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(getpins(), getpinsBefore) << "the add never reached its prompt";
  // passwd runs to completion while the add is still held at its prompt.
  RunResult changed = testing_support::run(KEYCHAIN_TOOL, {"passwd"}, options());
  // Creating the file releases the add, which now writes after passwd replaced the file.
  testing_support::writeFile(release, "");
  RunResult late = pending.get();
  ASSERT_EQ(changed.status, 0) << changed.err;
  expectOneLineFailure(late, "Keychain insert failed: -25293");
  // Nothing named "late" was stored anywhere the list sees.
  EXPECT_EQ(tool({"list"}).out.find("late"), std::string::npos);
  int status = 0;
  EXPECT_EQ(readKey("kept", newPassword, status).size(), 32u);
  // The name is free: a fresh ensure-key under the new password creates it.
  RunResult retried = endToEnd.run("ensure-key", "late", {pin(newPassword)});
  EXPECT_EQ(retried.out, "created\n") << retried.err;
}

TEST_F(KeychainToolTest, PasswdRefusesToSealAnAlteredItemAnewAndChangesNothing) {
  ensureKey("a");
  ensureKey("b");
  // b's ciphertext becomes 48 zero bytes, so it fails authentication even under the right key.
  runSql(keychainPath(), "UPDATE item SET secret = zeroblob(48) WHERE account = CAST('b' AS BLOB)");
  // Snapshot taken after the damage, so the refusal must leave even the damaged file as it is.
  const FileState before = state(keychainPath());
  RunResult result = tool({"passwd"}, {pin(oldPassword), pin(newPassword)});
  expectOneLineFailure(result,
                       "An item of the keychain fails authentication (altered or damaged); nothing "
                       "was changed: see 'ferrowick-keychain check --password'");
  // Byte-identical: passwd refused before re-sealing any item or replacing the wrap.
  EXPECT_TRUE(state(keychainPath()) == before);
  int status = 0;
  // The intact item still opens under the old password.
  EXPECT_EQ(readKey("a", oldPassword, status).size(), 32u);
}

TEST_F(KeychainToolTest, PasswdCancelledOrWrongLeavesTheFileByteIdentical) {
  ensureKey("kept");
  const FileState before = state(keychainPath());
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string message;
  };
  // Cancelling either prompt, or three wrong current passwords, must end passwd before it writes
  // anything.
  const std::vector<Case> cases = {
      {"current cancelled", {"cancel"}, "Cancelled"},
      {"current wrong three times",
       {pin("wrong-1"), pin("wrong-2"), pin("wrong-3")},
       "Wrong keychain password, or the keychain changed meanwhile"},
      {"new cancelled", {pin(oldPassword), "cancel"}, "Cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = tool({"passwd"}, c.answers);
    expectOneLineFailure(result, c.message);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(state(keychainPath()) == before);
    // No journal is left beside the keychain either.
    EXPECT_FALSE(state(keychainPath() + "-journal").exists);
  }
}

TEST_F(KeychainToolTest, DeleteAsksThePasswordRemovesOneItemAndTheNameCanBeCreatedAgain) {
  ensureKey("retired");
  ensureKey("other");
  const int promptsBefore = pinentry.runs();
  // The name is looked up before any prompt, so an unknown one costs the owner no password.
  expectOneLineFailure(tool({"delete", "absent"}), "No device key named absent");
  EXPECT_EQ(pinentry.runs(), promptsBefore) << "a missing name is told before any prompt";

  const FileState before = state(keychainPath());
  // A cancelled delete leaves the file byte-identical.
  expectOneLineFailure(tool({"delete", "retired"}, {"cancel"}), "Cancelled");
  EXPECT_TRUE(state(keychainPath()) == before);

  RunResult deleted = tool({"delete", "retired"}, {pin(oldPassword)});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  // The delete prompt's description names the item being deleted.
  EXPECT_TRUE(containsUnbroken(pinentry.texts("SETDESC").back(), "删除设备密钥“retired”"))
      << pinentry.texts("SETDESC").back();
  EXPECT_EQ(deleted.out, "Deleted retired\n");
  // Two runs since promptsBefore: the cancelled one and this one; the failed lookup added none.
  EXPECT_EQ(pinentry.runs(), promptsBefore + 2);
  RunResult listed = tool({"list"});
  EXPECT_EQ(listed.out.find("retired"), std::string::npos);
  EXPECT_NE(listed.out.find("\tother\n"), std::string::npos);

  // ensureKey asserts "created", which proves the deleted name is free again.
  ensureKey("retired");  // "created" again: a new key under the old name
}

TEST_F(KeychainToolTest, WritesRefuseAJournalOrLogPlantedWhileTheirPromptWasOpen) {
  ensureKey("retired");
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> afterPrompt;  // answers once the awaited prompt is released
  };
  // delete needs nothing after its password; passwd still needs the new one.
  const Case cases[] = {{{"delete", "retired"}, {}}, {{"passwd"}, {pin(newPassword)}}};
  const std::string foreignWal = keychain_test::foreignWal(keychain_test::ForeignWal::emptying);
  struct Planted {
    std::string suffix;
    std::function<bool(const std::string&)> plant;
    std::string what;  // what the refusal says of it
  };
  // Each kind of planted file is tried against both commands: 2 × 2 = 4 runs.
  const Planted planted[] = {
      // A FIFO: SQLite reading it as a journal would block, or roll back whatever it holds.
      {"-journal", [](const std::string& at) { return mkfifo(at.c_str(), 0600) == 0; },
       "not a regular file, owned by you: no run uses the keychain while it is there; move it "
       "away to use the keychain again"},
      // A log: SQLite would copy its pages into the keychain.
      {"-wal",
       [&](const std::string& at) {
         testing_support::writeFile(at, foreignWal);
         return true;
       },
       "owned by you: a keychain never has one, and no run uses the keychain while it is there; "
       "move it away to use the keychain again"},
  };
  for (const Planted& p : planted) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.arguments[0] + " " + p.suffix);
      TempDir scratch;
      const std::string release = scratch.file("release");
      // The planted file sits at the keychain's own name plus the suffix, where SQLite looks for
      // its journal or log.
      const std::string beside = keychainPath() + p.suffix;
      const FileState before = state(keychainPath());
      // The first answer waits on `release`, holding the command at its password prompt.
      std::vector<std::string> answers{"await " + release + " " + pin(oldPassword)};
      answers.insert(answers.end(), c.afterPrompt.begin(), c.afterPrompt.end());
      auto getpins = [this] { return pinentry.texts("GETPIN").size(); };
      const auto getpinsBefore = getpins();
      pinentry.script(answers);
      auto pending = std::async(std::launch::async, [&] {
        return testing_support::run(KEYCHAIN_TOOL, c.arguments, options());
      });
      // Up to 30 s for the command to ask its first prompt.
      for (int i = 0; i < 600 && getpins() == getpinsBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Planted while the command waits at its prompt, so only a check made when it goes to write
      // can see it.
      const bool wasPlanted = p.plant(beside);
      testing_support::writeFile(release, "");
      RunResult result = pending.get();
      // Removed before any assertion, so a failing case doesn't leave the file in the next case's
      // way.
      unlink(beside.c_str());
      ASSERT_TRUE(wasPlanted);
      expectOneLineFailure(result, "Keychain refused: " + beside + " lies beside it, " + p.what);
      EXPECT_TRUE(state(keychainPath()) == before);
    }
  }
  int status = 0;
  // After all four refusals the item still opens under the unchanged password.
  EXPECT_EQ(readKey("retired", oldPassword, status).size(), 32u);
  EXPECT_EQ(status, 0);
}

// Leaves a hot journal: a writer that changed pages and died before its commit.
void leaveHotJournal(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // cache_size=1 makes the deletion spill changed pages into the file before commit, so the
    // journal is hot: it holds originals the file no longer has.
    sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN IMMEDIATE; DELETE FROM item;", nullptr, nullptr,
                 nullptr);
    // SIGKILL stops the child before COMMIT, with no chance for SQLite to finish or roll back.
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  // The parent waits, so the journal and the half-changed file are on disk before the caller goes
  // on.
  waitpid(child, &status, 0);
}

TEST_F(KeychainToolTest, CheckReportsEachProblemAndNeverChangesTheFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    bool password;
    std::string problem;  // the report line that must show, "" for a good file
  };
  // A good file is checked both with and without the password; each damaged case names the one
  // report line it must cause.
  const std::vector<Case> cases = {
      {"good file", [](const std::string&) {}, false, ""},
      {"good file, items authenticated", [](const std::string&) {}, true, ""},
      {"truncated", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 5000), 0); },
       false, "format: not a keychain, or truncated  [problem]"},
      {"hot journal", leaveHotJournal, false,
       "journal: present: an interrupted or running write that is not in the file  [problem]"},
      {"tampered item",
       [](const std::string& path) {
         runSql(path, "UPDATE item SET secret = zeroblob(48) WHERE account = CAST('b' AS BLOB)");
       },
       true,
       "authentication: 1 of 2 items fail: altered or damaged in the file (the password is "
       "right)  [problem]"},
      {"group-readable", [](const std::string& path) { chmod(path.c_str(), 0640); }, false,
       "file: readable or writable by others (mode must be 0600)  [problem]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::string path = folder.file("copy.keychain-db");
    // Keys are made only on the first case; later cases copy the same keychain.
    if (!state(keychainPath()).exists) {
      ensureKey("a");
      ensureKey("b");
    }
    // Each case damages its own copy, so the real keychain stays whole for the next case.
    testing_support::writeFile(path, testing_support::readFile(keychainPath()));
    c.damage(path);
    // Snapshot after the damage: check must report problems, not repair them.
    const FileState before = state(path);
    RunResult result = c.password
                           ? tool({"--keychain", path, "check", "--password"}, {pin(oldPassword)})
                           : tool({"--keychain", path, "check"});
    EXPECT_TRUE(state(path) == before) << "check changed the file";
    if (c.problem.empty()) {
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_NE(result.out.find("all well"), std::string::npos);
      // The password typed for --password never appears in the report.
      EXPECT_EQ(result.out.find(oldPassword), std::string::npos);
      if (c.password) {
        EXPECT_NE(result.out.find("authentication: every item authenticates"), std::string::npos);
      }
    } else {
      expectOneLineFailure(result, "Keychain check found problems");
      EXPECT_NE(result.out.find(c.problem + "\n"), std::string::npos) << result.out;
    }
  }
}

TEST_F(KeychainToolTest, BackupWhileKeysAreAddedHoldsEveryCommittedItemAndPassesCheck) {
  ensureKey("start");
  TempDir target;
  const std::string existing = target.file("taken");
  testing_support::writeFile(existing, "not to be overwritten");
  // An existing destination is refused and its contents are left as they were.
  RunResult refused = tool({"backup", existing});
  expectOneLineFailure(refused, "Backup not written: a file exists at " + existing);
  EXPECT_EQ(testing_support::readFile(existing), "not to be overwritten");

  // One "always" entry answers every prompt of the eight concurrent adders.
  pinentry.script({"always " + pin(oldPassword)});
  std::vector<std::future<RunResult>> adders;
  // Eight adders in parallel, each making a differently named key.
  for (int i = 0; i < 8; ++i) {
    adders.push_back(std::async(std::launch::async, [this, i] {
      return testing_support::runFerrowick({"ensure-key", "busy-" + std::to_string(i)}, options());
    }));
  }
  // Listed while the adders run; every row shown is committed, so each must be in the backup taken
  // after it.
  RunResult committed = testing_support::run(KEYCHAIN_TOOL, {"list"}, options());
  const std::string copy = target.file("login.backup");
  // The backup also runs while adders may still be writing.
  RunResult backup = testing_support::run(KEYCHAIN_TOOL, {"backup", copy}, options());
  // Every adder must succeed, whichever of them the backup saw.
  for (auto& adder : adders) EXPECT_EQ(adder.get().status, 0);
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, "Backup written to " + copy + "\n");

  struct stat info {};
  ASSERT_EQ(lstat(copy.c_str(), &info), 0);
  // The backup is private to its owner, mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  RunResult checked = tool({"--keychain", copy, "check"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  RunResult inCopy = tool({"--keychain", copy, "list"});
  std::set<std::string> copied;
  // Splits the copy's listing into whole lines, timestamps included.
  for (std::size_t at = 0; at < inCopy.out.size(); at = inCopy.out.find('\n', at) + 1) {
    copied.insert(inCopy.out.substr(at, inCopy.out.find('\n', at) - at));
  }
  // Each row committed before the backup started is in the copy, timestamp and all.
  for (std::size_t at = 0; at < committed.out.size(); at = committed.out.find('\n', at) + 1) {
    EXPECT_TRUE(copied.count(committed.out.substr(at, committed.out.find('\n', at) - at)));
  }
}

// A run holding a write transaction on a keychain, in a child process: POSIX locks of this
// process would be dropped by any read of the file here.
class HeldKeychain {
 public:
  // Two pipes: the child reports over `ready` whether BEGIN IMMEDIATE got the write lock, then
  // blocks reading `release` until the parent closes its end.
  explicit HeldKeychain(const std::string& path) {
    int ready[2], release[2];
    // If a pipe can't be made no child is forked, and held() stays false.
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // The child drops its copy of release's write end, so the parent's close is the one that
      // gives it EOF.
      close(release[1]);
      sqlite3* db = nullptr;
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      const char held = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      (void)!write(ready[1], &held, 1);
      char byte;
      (void)!read(release[0], &byte, 1);
      // _exit ends the child without running the test binary's exit handlers or flushing buffers
      // shared with the parent.
      _exit(0);
    }
    // Without this close a child that died before writing would leave the read below waiting
    // forever instead of seeing EOF.
    close(ready[1]);
    close(release[0]);
    char held = 0;
    // Held only when exactly one byte came back and it says the transaction began.
    held_ = read(ready[0], &held, 1) == 1 && held == 1;
    close(ready[0]);
    release_ = release[1];
  }
  // Closing release_ lets the child's read return; it exits, its lock goes with its process, and
  // waitpid reaps it.
  ~HeldKeychain() {
    close(release_);
    int status = 0;
    if (child_ > 0) waitpid(child_, &status, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(KeychainToolTest, RestoreRefusesUnsafeStatesAndReplacesOnlyWhenAsked) {
  ensureKey("saved");
  TempDir target;
  const std::string copy = target.file("login.backup");
  ASSERT_EQ(tool({"backup", copy}).status, 0);
  ensureKey("later");
  const std::string bad = target.file("truncated.backup");
  // The first 3000 bytes of a good backup, to be refused as unsound.
  testing_support::writeFile(bad, testing_support::readFile(copy).substr(0, 3000));

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::function<void()> arrange;
    std::string message;
  };
  // Kept outside the case table so the lock taken in arrange lasts through the tool call, and is
  // dropped only after the loop.
  std::unique_ptr<HeldKeychain> holder;
  // Order matters: the journal case leaves a journal that the held-keychain case removes first.
  const std::vector<Case> cases = {
      {"existing keychain",
       {"restore", copy},
       [] {},
       "Not restored: a keychain exists at " + keychainPath() + " (use --replace)"},
      {"unsound source",
       {"restore", bad, "--replace"},
       [] {},
       "Not restored: " + bad + " is not a sound keychain (format: not a keychain, or truncated)"},
      {"journal beside the keychain",
       {"restore", copy, "--replace"},
       [&] { testing_support::writeFile(keychainPath() + "-journal", "x"); },
       "Not restored: a journal lies beside the keychain (an interrupted write); run "
       "'ferrowick-keychain check' and let Ferrowick finish it first"},
      {"a run holds the keychain",
       {"restore", copy, "--replace"},
       [&] {
         unlink((keychainPath() + "-journal").c_str());
         // The write lock is held by a separate process, as a running command would hold it.
         holder = std::make_unique<HeldKeychain>(keychainPath());
         ASSERT_TRUE(holder->held());
       },
       "Not restored: a Ferrowick run is using the keychain; try again when it ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const FileState before = state(keychainPath());
    expectOneLineFailure(tool(c.arguments), c.message);
    EXPECT_TRUE(state(keychainPath()) == before);
  }
  holder.reset();

  // Kept to compare with the copy the tool sets aside when it replaces the keychain.
  const std::string replaced = testing_support::readFile(keychainPath());
  RunResult restored = tool({"restore", copy, "--replace"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  // The keychain is now the backup, byte for byte.
  EXPECT_TRUE(testing_support::readFile(keychainPath()) == testing_support::readFile(copy));
  struct stat info {};
  ASSERT_EQ(lstat(keychainPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // One link only: the restored keychain is not a hard link to the backup file.
  EXPECT_EQ(info.st_nlink, 1u);
  // + 8 skips "kept as "; the path runs to the end of the output, less its newline.
  const std::string keptAs = restored.out.substr(restored.out.find("kept as ") + 8);
  EXPECT_TRUE(testing_support::readFile(keptAs.substr(0, keptAs.size() - 1)) == replaced);
  // "later" was made after the backup, so the restored keychain lacks it.
  EXPECT_EQ(tool({"list"}).out.find("later"), std::string::npos);
  EXPECT_EQ(tool({"check"}).status, 0);

  // Into a home that has no keychain yet.
  TempDir fresh;
  // A home with no keychain, where restore needs no --replace.
  RunOptions elsewhere = testing_support::privateHomeOptions(fresh);
  RunResult first = testing_support::run(KEYCHAIN_TOOL, {"restore", copy}, elsewhere);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(testing_support::run(KEYCHAIN_TOOL, {"check"}, elsewhere).status, 0);
}

// Leaves a cold journal: a writer killed after it had begun its journal but before the journal
// was whole, so before it changed the file. SQLite never rolls such a journal back.
void leaveColdJournal(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Like leaveHotJournal, the child is killed inside its DELETE's transaction; the caller
    // asserts the journal's first byte is zero and the keychain unchanged.
    sqlite3_exec(db, "PRAGMA synchronous=FULL; BEGIN IMMEDIATE; DELETE FROM item;", nullptr,
                 nullptr, nullptr);
    // Killed before COMMIT, leaving the journal as it stood.
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

TEST_F(KeychainToolTest, AJournalThatNeverReachedTheKeychainIsHarmlessAndTheNextRunRemovesIt) {
  ensureKey("kept");
  const std::string journal = keychainPath() + "-journal";
  struct Kind {
    std::string name;
    std::function<void()> leave;
  };
  // Two ways a harmless journal comes about; each is followed by each of three different next
  // runs.
  const Kind kinds[] = {
      {"killed before its journal was whole", [&] { leaveColdJournal(keychainPath()); }},
      // What a power loss leaves of a journal created just before it.
      {"empty", [&] { testing_support::writeFile(journal, ""); }},
  };
  struct Next {
    std::string name;
    std::function<RunResult()> run;
    std::string out;
  };
  TempDir target;
  const std::string copy = target.file("kept.backup");
  // A backup taken before the loops gives restore --replace a source that holds "kept".
  ASSERT_EQ(tool({"backup", copy}).status, 0);
  // Each next run must succeed, and remove the journal along the way.
  const Next nexts[] = {
      {"ensure-key of a stored key", [&] { return endToEnd.run("ensure-key", "kept", {}); },
       "exists\n"},
      {"list", [&] { return tool({"list"}); }, ""},
      {"restore --replace",
       [&] {
         return tool({"restore", copy, "--replace"});
       },
       ""},
  };
  for (const Kind& kind : kinds) {
    for (const Next& next : nexts) {
      SCOPED_TRACE(kind.name + ", then " + next.name);
      // Snapshot before the journal is left, to prove the writer changed nothing.
      const FileState before = state(keychainPath());
      kind.leave();
      ASSERT_TRUE(state(journal).exists);
      // An empty journal, or one whose first byte is zero, has no valid header, which is what
      // keeps SQLite from rolling it back.
      ASSERT_TRUE(state(journal).bytes.empty() || state(journal).bytes[0] == '\0');
      EXPECT_TRUE(state(keychainPath()) == before) << "the killed writer changed the keychain";

      // check calls it harmless and exits 0 without removing it.
      RunResult checked = tool({"check"});
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
      EXPECT_NE(checked.out.find("journal: a leftover of a write that ended before it changed "
                                 "the keychain: harmless; the next Ferrowick run removes it\n"),
                std::string::npos)
          << checked.out;
      EXPECT_TRUE(state(journal).exists) << "check changed something";

      RunResult result = next.run();
      EXPECT_EQ(result.status, 0) << result.err;
      if (!next.out.empty()) {
        EXPECT_EQ(result.out, next.out);
      }
      // The next ordinary run removed it.
      EXPECT_FALSE(state(journal).exists);
      // A further check now reports no journal at all.
      EXPECT_NE(tool({"check"}).out.find("\njournal: none\n"), std::string::npos);
    }
  }
  // While a writer holds the keychain, a journal beside it may be the one it has just begun:
  // it stays.
  testing_support::writeFile(journal, "");
  {
    // A writer holds the keychain, so the journal could be the one it has just begun.
    HeldKeychain writer(keychainPath());
    ASSERT_TRUE(writer.held());
    // With no answers scripted, ensure-key of a stored key reads without a prompt and reports it
    // exists.
    EXPECT_EQ(endToEnd.run("ensure-key", "kept", {}).out, "exists\n");
    EXPECT_TRUE(state(journal).exists) << "a running write's journal was taken";
  }
  // Once the writer is gone, the same run removes the journal.
  EXPECT_EQ(endToEnd.run("ensure-key", "kept", {}).out, "exists\n");
  EXPECT_FALSE(state(journal).exists);
  int status = 0;
  EXPECT_EQ(readKey("kept", oldPassword, status).size(), 32u);
}

// Runs `work` as `uid` in a child; true when it returned true.
bool asUser(uid_t uid, gid_t gid, const std::function<bool()>& work) {
  pid_t child = fork();
  if (child == 0) {
    // Groups first: after setresuid the child could no longer change them; a failure of either
    // exits 2, reported as false.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child that was killed or exited non-zero counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A keychain of one throw-away user in a shared sticky folder, and another's files beside it
// (or in the way of his login keychain): each is named, with whose it is and what the owner can
// do, by check and by the refusal of every other command; the keychain is never changed.
TEST_F(KeychainToolTest, AFileInTheKeychainsWayIsNamedWithWhoseItIsAndWhatItsOwnerCanDo) {
  // Making two users and giving a file away both need root.
  if (geteuid() != 0) GTEST_SKIP() << "two other users need root";
  testing_support::ThrowAwayUser owner, stranger;
  if (!owner.made() || !stranger.made()) GTEST_SKIP() << owner.why() << stranger.why();
  ensureKey("kept");
  // A sticky shared folder: a user can remove only his own files there, so the owner can't remove
  // the stranger's.
  keychain_test::StickyFolder shared;
  const std::string named = shared.path() + "/k.keychain-db";
  // Restore copies the keychain to the shared path, then it is given to the owner.
  ASSERT_EQ(tool({"--keychain", named, "restore", keychainPath()}).status, 0);
  ASSERT_EQ(lchown(named.c_str(), owner.uid(), owner.gid()), 0);
  const FileState before = state(named);
  RunOptions asOwner = options();
  asOwner.user = owner.ids();
  asOwner.workingDirectory = "/";
  auto ownerRuns = [&](const std::vector<std::string>& arguments) {
    return testing_support::run(KEYCHAIN_TOOL, arguments, asOwner);
  };

  const std::string theirs =
      "owned by user " + stranger.name() + " (uid " + std::to_string(stranger.uid()) + ")";
  const std::string cantRemove =
      "you can't remove it: ask the folder's owner (user root (uid 0)) or root to, or keep the "
      "keychain in a folder only you can write to";
  const std::string never =
      ": a keychain never has one, and no run uses the keychain while it is there; ";
  struct Case {
    std::string suffix;
    uid_t by;
    std::string bytes;
    std::string subject;
    std::string text;
  };
  const std::string log = keychain_test::foreignWal(keychain_test::ForeignWal::emptying);
  // Three files of the stranger, which the owner can't remove, and one of the owner's own, which
  // he can move away.
  const Case cases[] = {
      {"-wal", stranger.uid(), log, "wal file", theirs + never + cantRemove},
      {"-shm", stranger.uid(), std::string(32768, '\0'), "shared-memory file",
       theirs + never + cantRemove},
      {"-journal", stranger.uid(), keychain_test::foreignHotJournal(), "journal",
       theirs + ": no run uses the keychain while it is there; " + cantRemove},
      {"-wal", owner.uid(), log, "wal file",
       "owned by you" + never + "move it away to use the keychain again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + (c.by == owner.uid() ? " of the owner" : " of another user"));
    // Created as the user named in the case, so the tool sees whose file it is.
    ASSERT_TRUE(keychain_test::plantAs(c.by, shared.path(), "k.keychain-db" + c.suffix, c.bytes));
    RunResult checked = ownerRuns({"--keychain", named, "check"});
    expectOneLineFailure(checked, "Keychain check found problems");
    // check names the file, whose it is and what the owner can do about it.
    EXPECT_NE(checked.out.find(c.subject + ": " + c.text + "  [problem]\n"), std::string::npos)
        << checked.out;
    // list refuses with the same text, naming the file beside the keychain.
    expectOneLineFailure(ownerRuns({"--keychain", named, "list"}),
                         "Keychain refused: " + named + c.suffix + " lies beside it, " + c.text);
    EXPECT_TRUE(state(named) == before);
    // Removed as root before the next case plants its own file.
    ASSERT_EQ(unlink((named + c.suffix).c_str()), 0);
  }
  // With every planted file gone, the same list succeeds.
  EXPECT_EQ(ownerRuns({"--keychain", named, "list"}).status, 0);

  // His login keychain, where the data home is a shared folder and the other user made the
  // folder it would go in.
  keychain_test::StickyFolder dataHome;
  // The stranger makes the folder the login keychain would go in.
  ASSERT_TRUE(asUser(stranger.uid(), stranger.gid(),
                     [&] { return mkdir((dataHome.path() + "/ferrowick").c_str(), 0755) == 0; }));
  // Only the owner's runs see the shared data home.
  asOwner.environment["XDG_DATA_HOME"] = dataHome.path();
  const std::string folderText =
      "is not a private folder, " + theirs +
      ": ask the owner of the folder it is in, or root, to remove it, or move the login "
      "keychain to a folder of your own with XDG_DATA_HOME";
  // The login keychain's folder is refused before any keychain is opened.
  expectOneLineFailure(ownerRuns({"list"}),
                       "Keychain folder unusable: " + dataHome.path() + "/ferrowick " + folderText);
  RunResult checked = ownerRuns({"check"});
  EXPECT_NE(checked.out.find("folder: ferrowick/ " + folderText + "  [problem]\n"),
            std::string::npos)
      << checked.out;
}

// Output that doesn't all reach the parent is a failure with the one line Ferrowick gives; a
// change made before it (a deletion, a backup) still stands.
TEST_F(KeychainToolTest, LostOutputIsStatusOneAndOneLineWhateverTheCommand) {
  ensureKey("kept");
  using testing_support::StandardOutput;
  // Three ways the result can fail to reach the parent, each tried with every command.
  const std::vector<std::pair<const char*, StandardOutput>> outputs = {
      {"/dev/full", StandardOutput::fullDevice},
      {"a closed standard output", StandardOutput::closed},
      {"a reader that is gone", StandardOutput::readerGone},
  };
  // Numbers the backup destinations, since backup refuses a file that exists.
  int round = 0;
  for (const auto& [where, output] : outputs) {
    SCOPED_TRACE(where);
    // Made again each round because the round's delete removes it.
    ensureKey("doomed");
    const std::string copy = home.file("lost-" + std::to_string(++round) + ".backup");
    struct Command {
      std::vector<std::string> arguments;
      std::vector<std::string> answers;
    };
    // Each command must fail with status 1 and one line, though its work may already be done.
    const std::vector<Command> commands = {
        {{"--help"}, {}}, {{"list"}, {}},         {{"list", "--json"}, {}},
        {{"check"}, {}},  {{"backup", copy}, {}}, {{"delete", "doomed"}, {pin(oldPassword)}},
    };
    for (const Command& command : commands) {
      SCOPED_TRACE(command.arguments[0]);
      pinentry.script(command.answers);
      RunOptions lost = options();
      lost.standardOutput = output;
      expectOneLineFailure(testing_support::run(KEYCHAIN_TOOL, command.arguments, lost),
                           "Cannot write result");
    }
    // The keychain is still sound and every item authenticates after the failed writes.
    EXPECT_EQ(tool({"check", "--password"}, {pin(oldPassword)}).status, 0);
    EXPECT_EQ(tool({"list"}).out.find("doomed"), std::string::npos) << "the deletion stands";
    EXPECT_EQ(tool({"--keychain", copy, "check"}).status, 0) << "the backup stands";
  }
}

// Another user watches a shared sticky folder and, the moment a run opens the keychain there,
// hard-links a hot journal of his own beside it: no run may roll it in.
class JournalPlanter {
 public:
  JournalPlanter(const std::string& folder, const std::string& journal) {
    int ready[2];
    // O_CLOEXEC keeps both pipe ends out of every program the test runs afterwards.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    child_ = fork();
    // The parent keeps only the read end; watching() reads from it.
    if (child_ != 0) {
      close(ready[1]);
      ready_ = ready[0];
      return;
    }
    close(ready[0]);
    const uid_t stranger = keychain_test::strangerUid();
    if (setresgid(stranger, stranger, stranger) != 0 ||
        setresuid(stranger, stranger, stranger) != 0)
      _exit(2);
    // umask 0 so the journal is created with mode 0666 as asked.
    umask(0);
    const std::string own = folder + "/planter-journal";
    // O_EXCL: an existing file of that name stops the planter rather than being reused.
    int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || write(fd, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size()))
      _exit(3);
    close(fd);
    // A blocking descriptor, so the loop sleeps until something opens a file in the folder.
    int watch = inotify_init1(0);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_OPEN) < 0) _exit(4);
    // Signals the parent only after the watch is in place, so no run the test starts can open the
    // keychain unseen.
    if (write(ready[1], "w", 1) != 1) _exit(6);  // the watch is in place
    close(ready[1]);
    const std::string target = folder + "/k.keychain-db-journal";
    alignas(inotify_event) char events[4096];
    // Runs until killed by the destructor; it exits early only if a read on the watch fails.
    for (;;) {
      ssize_t got = read(watch, events, sizeof events);
      if (got <= 0) _exit(5);
      for (char* at = events; at < events + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        // Only opens of the keychain itself are acted on.
        if (event->len == 0 || std::string(event->name) != "k.keychain-db") continue;
        // EEXIST while the last one is still there: the next open is another chance.
        if (link(own.c_str(), target.c_str()) != 0) continue;
      }
    }
  }
  // The planter never exits on its own, so it is killed and then reaped.
  ~JournalPlanter() {
    if (ready_ >= 0) close(ready_);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  // waitpid with WNOHANG returns 0 while the child is alive; a child that exited early is reaped
  // here and reports false.
  bool running() const { return child_ > 0 && waitpid(child_, nullptr, WNOHANG) == 0; }
  // Whether the planter said, within `limit`, that its watch on the folder is in place.
  bool watching(std::chrono::milliseconds limit) const {
    // Waits up to `limit` for the ready byte; a timeout, a closed pipe or a failed fork gives
    // false.
    pollfd said{ready_, POLLIN, 0};
    char byte = 0;
    return ready_ >= 0 && poll(&said, 1, static_cast<int>(limit.count())) == 1 &&
           read(ready_, &byte, 1) == 1;
  }

 private:
  pid_t child_ = -1;
  int ready_ = -1;  // the planter writes a byte here once it watches
};

TEST_F(KeychainToolTest, AJournalLinkedByAnotherUserInTheRaceIsNeverRolledIn) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  ensureKey("first");
  ensureKey("second");
  keychain_test::StickyFolder shared;
  const std::string named = shared.path() + "/k.keychain-db";
  // The keychain is copied into the shared folder, where the stranger can write beside it.
  ASSERT_EQ(tool({"--keychain", named, "restore", keychainPath()}).status, 0);
  // Every run after this must leave these bytes unchanged, whether or not it was refused.
  const std::string before = testing_support::readFile(named);
  const std::string listing = tool({"--keychain", named, "list"}).out;
  ASSERT_NE(listing.find("\tsecond\n"), std::string::npos);

  auto planter =
      std::make_unique<JournalPlanter>(shared.path(), keychain_test::foreignHotJournal());
  // Refused by the name check, which names his file, or by the journal check where SQLite
  // opens it, after which his file may already be gone again.
  const std::string refused = "Keychain refused (damaged, foreign or wrong permissions): " + named;
  const std::string namesHisJournal =
      "Keychain refused: " + named + "-journal lies beside it, owned by user ";
  int planted = 0, runs = 0;
  // Each run either finishes normally or is refused by one of the two messages; the keychain stays
  // the same, and a journal found afterwards is removed and counted.
  auto afterRun = [&](const RunResult& result, const std::string& done) {
    ++runs;
    ASSERT_TRUE(result.out == done || result.err == refused + "\n" ||
                result.err.starts_with(namesHisJournal))
        << result.status << " " << result.err;
    ASSERT_TRUE(testing_support::readFile(named) == before) << "the keychain changed";
    // A successful unlink means the stranger's link was in place after that run.
    if (unlink((named + "-journal").c_str()) == 0) ++planted;
  };
  // Up to 30 s for the planter's watch.
  ASSERT_TRUE(planter->watching(std::chrono::seconds(30)));
  // 150 list runs, each a chance for the planter to win the race.
  for (int i = 0; i < 150; ++i) afterRun(tool({"--keychain", named, "list"}), listing);
  for (int i = 0; i < 20; ++i) {
    // A fresh destination each time, since backup refuses an existing file.
    const std::string copy = home.file("race-" + std::to_string(i) + ".backup");
    afterRun(tool({"--keychain", named, "backup", copy}), "Backup written to " + copy + "\n");
  }
  // The planter must still be alive, else later runs raced nobody.
  EXPECT_TRUE(planter->running());
  planter.reset();
  // Removes a journal linked during the last run.
  unlink((named + "-journal").c_str());
  // At least one plant must have landed, or the test proved nothing.
  EXPECT_GT(planted, 0) << "the other user never got his journal in: the race was not run";
  std::printf("journal planted in %d of %d runs; the keychain unchanged after every one\n", planted,
              runs);
  // After all the runs the keychain still authenticates every item.
  RunResult checked = tool({"--keychain", named, "check", "--password"}, {pin(oldPassword)});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(KeychainToolTest, WrongCommandLinesFailWithTheUsageLine) {
  const std::string usage =
      "Usage: ferrowick-keychain [--keychain PATH] list [--json] | passwd | delete NAME | "
      "check [--password] | backup DEST | restore SRC [--replace]";
  // An empty line, a misspelt command or option, missing arguments, an unknown restore option,
  // --keychain without a path or with an empty one, an option after the command, and --help with
  // more after it.
  const std::vector<std::vector<std::string>> lines = {{},
                                                       {"lst"},
                                                       {"list", "--jsn"},
                                                       {"delete"},
                                                       {"backup"},
                                                       {"restore", "a", "--force"},
                                                       {"--keychain"},
                                                       {"--keychain", "", "list"},
                                                       {"list", "--keychain", "x"},
                                                       {"--help", "list"}};
  for (const auto& line : lines) {
    RunResult result = tool(line);
    expectOneLineFailure(result, usage);
    // A usage failure prints nothing on stdout.
    EXPECT_EQ(result.out, "");
  }
  // --help alone succeeds and prints the commands on stdout.
  RunResult help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("delete NAME"), std::string::npos);
}

}  // namespace
