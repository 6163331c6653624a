// Checking a keychain without changing it: the file is read once through a descriptor and its
// bytes are examined in memory, so neither SQLite nor a journal beside it can write to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/files/fileTrust.h"
#include "platform/keychain/accessObject.h"
#include "platform/keychain/keychainCare.h"
#include "platform/keychain/keychainCareBeside.h"
#include "platform/keychain/keychainCareImage.h"
#include "platform/keychain/keychainErrno.h"
#include "platform/keychain/keychainSchema.h"
#include "platform/keychain/keychainStatement.h"
#include "platform/keychain/keychainUnlock.h"

namespace keychain::care {

namespace {

// 256u << 20 is 268,435,456 bytes; a larger file is refused before the buffer is sized.
constexpr std::size_t maxImageBytes = 256u << 20;

// Findings are appended, so the report keeps the order in which the checks ran.
void note(CheckReport& report, std::string subject, std::string text, bool ok) {
  report.findings.push_back({std::move(subject), std::move(text), ok});
}

// Empty for a file the keychain accepts; otherwise the first reason it doesn't, in words.
std::string fileProblem(const struct stat& info) {
  // isPrivateFile alone decides; the checks after it only name the first failing reason, in the
  // order type, owner, links, mode.
  if (files::isPrivateFile(info, geteuid())) return "";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != geteuid()) return "owned by another user";
  if (info.st_nlink != 1) return "has more than one link";
  // 077 keeps the group and other bits: a mode of 0640 leaves 040, which is refused.
  if ((info.st_mode & 077) != 0) return "readable or writable by others (mode must be 0600)";
  return "";
}

}  // namespace

Status readImage(const std::string& path, bool strict, std::string& image, std::string& problem) {
  // The folder is opened first so that the file is then looked up relative to a held descriptor.
  files::UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    const Status status = statusOfErrno(errno, Attempt::examine);
    problem = status == Status::noKeychain ? "missing" : "cannot be examined";
    return status;
  }
  return readImageIn(folder.get(), nameOf(path), strict, image, problem);
}

Status readImageIn(int folderFd, const std::string& name, bool strict, std::string& image,
                   std::string& problem) {
  struct stat named;
  // AT_SYMLINK_NOFOLLOW: the name itself is judged, never what a link would point to.
  if (fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    const Status status = statusOfErrno(errno, Attempt::examine);
    problem = status == Status::noKeychain ? "missing" : "cannot be examined";
    return status;
  }
  if (S_ISLNK(named.st_mode)) {
    problem = "a symbolic link";
    return Status::keychainRefused;
  }
  // Non-strict reads need only a regular file; ownership, links and mode are not checked.
  problem = strict ? fileProblem(named) : (S_ISREG(named.st_mode) ? "" : "not a regular file");
  if (!problem.empty()) return Status::keychainRefused;
  files::UniqueFd fd(
      openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    problem = "cannot be opened";
    return Status::ioFailed;
  }
  struct stat opened;
  // The opened file must be the very one examined by name (same inode and device), so a file
  // swapped in between the two calls is refused.
  if (fstat(fd.get(), &opened) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev || !S_ISREG(opened.st_mode)) {
    problem = "changed while being checked";
    return Status::keychainRefused;
  }
  if (static_cast<std::uint64_t>(opened.st_size) > maxImageBytes) {
    problem = "too large for a keychain";
    return Status::keychainRefused;
  }
  image.resize(static_cast<std::size_t>(opened.st_size));
  std::size_t got = 0;
  while (got < image.size()) {
    // Reads at explicit offsets until the buffer is full; EINTR retries, while an error or end of
    // file (a file that shrank) stops the loop and is caught by the size check.
    ssize_t n = pread(fd.get(), image.data() + got, image.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != image.size()) {
    problem = "could not be read";
    return Status::ioFailed;
  }
  return Status::ok;
}

Status openImage(const std::string& image, Database& database) {
  sqlite3* db = nullptr;
  int result =
      sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  // The handle is owned from the start, so every early return below closes it.
  Database opening(db);
  if (result != SQLITE_OK) return statusOf(result);
  int off = 0;
  // Trusted schema, triggers and views are turned off so that the schema in the file can't make
  // reading it run anything.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, off, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, off, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, off, nullptr);
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  if (bytes == nullptr) return Status::outOfMemory;
  std::copy(image.begin(), image.end(), bytes);
  // SQLite takes ownership of the copy and frees it on close; READONLY, with equal size and buffer
  // size, means nothing the check runs can change or grow it.
  result = sqlite3_deserialize(db, "main", bytes, static_cast<sqlite3_int64>(image.size()),
                               static_cast<sqlite3_int64>(image.size()),
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (result != SQLITE_OK) return statusOf(result);
  // The caller's database is set only after a successful deserialize.
  database = std::move(opening);
  return Status::ok;
}

void checkImage(const std::string& image, const std::string& path, bool password,
                CheckReport& report) {
  // The header is checked on the raw bytes before SQLite reads any of them.
  Status status = checkHeader(image, image.size(), false);
  if (status != Status::ok) {
    note(
        report, "format",
        status == Status::newerVersion ? "made by a newer version" : "not a keychain, or truncated",
        false);
    return;
  }
  note(report, "format", "keychain, version 1", true);
  Database database;
  status = openImage(image, database);
  sqlite3* db = database.get();
  if (status == Status::ok) status = checkSchema(db);
  std::int64_t pages = 0, pageSize = 0;
  if (status == Status::ok) status = pragmaInteger(db, "PRAGMA page_count", pages);
  if (status == Status::ok) status = pragmaInteger(db, "PRAGMA page_size", pageSize);
  // The pages must cover the file exactly: 4 pages of 4096 bytes is 16,384, so trailing or missing
  // bytes are refused.
  if (status == Status::ok && pages * pageSize != static_cast<std::int64_t>(image.size())) {
    status = Status::keychainRefused;
  }
  note(report, "schema", status == Status::ok ? "ok" : "not the keychain's tables",
       status == Status::ok);
  if (status != Status::ok) return;

  std::string integrity;
  {
    // integrity_check yields the single row "ok", or a row per problem; the first is kept, and a
    // second row turns it into "several problems".
    Statement check(db, "PRAGMA integrity_check");
    int result = check.step();
    integrity = result == SQLITE_ROW ? check.blob(0) : "could not run";
    if (result == SQLITE_ROW && check.step() == SQLITE_ROW) integrity = "several problems";
  }
  note(report, "integrity", integrity == "ok" ? "ok" : "damaged (" + integrity + ")",
       integrity == "ok");
  if (integrity != "ok") return;

  KeychainRecord record;
  status = readKeychainRecord(db, record);
  note(report, "keychain record", status == Status::ok ? "ok" : "malformed", status == Status::ok);
  if (status != Status::ok) return;

  Statement select(db, "SELECT uuid, class, service, account, access, nonce, secret FROM item");
  std::vector<ItemRecord> items;
  std::size_t malformed = 0;
  // Reading stops at the first step that gives no row.
  for (int result = select.step(); result == SQLITE_ROW; result = select.step()) {
    ItemRecord item{select.blob(0), select.blob(1), select.blob(2), select.blob(3),
                    select.blob(4), select.blob(5), select.blob(6)};
    // One count covers both bad fields and an access object that doesn't parse.
    if (!wellFormed(item) || !parseAccess(item.access)) ++malformed;
    items.push_back(std::move(item));
  }
  note(report, "items",
       std::to_string(items.size()) +
           (malformed == 0 ? " well formed" : ", " + std::to_string(malformed) + " malformed"),
       malformed == 0);
  // Items are authenticated only when asked for and when every item is well formed.
  if (!password || malformed != 0) return;

  SecureBytes key;
  status = unlockWithPrompts(
      {path, "", "要检查钥匙串“" + displayPath(path) + "”中的每个项目。\n\n请输入钥匙串密码。"},
      PasswordPurpose::read, record, key);
  if (status != Status::ok) {
    // The wrap of K is one authenticated unit: a wrong password and an altered record (wrapped
    // key, salt, KDF parameters) fail it alike, so the file can't tell which it was.
    note(report, "password",
         status == Status::notAuthorized
             ? "refused: a wrong password, or the keychain record (wrapped key, salt, KDF "
               "parameters) was altered; the file can't tell which"
             : "not given",
         false);
    return;
  }
  note(report, "password", "right: it unwraps the keychain key", true);
  std::size_t failed = 0;
  for (const ItemRecord& item : items) {
    SecureBytes plaintext;
    // The associated data is rebuilt from the keychain's uuid and the item's own name and access
    // fields, so an item whose fields were changed or moved fails to open.
    const std::string ad = itemAssociatedData(record.uuid, item.uuid, item.itemClass, item.service,
                                              item.account, item.access);
    if (!open(key, item.secret, item.nonce, ad, plaintext)) ++failed;
  }
  // The password is right here, so an item that fails was altered or damaged in the file.
  note(report, "authentication",
       failed == 0 ? "every item authenticates (" + std::to_string(items.size()) +
                         " sealed under the keychain key, each bound to its name and access object)"
                   : std::to_string(failed) + " of " + std::to_string(items.size()) +
                         " items fail: altered or damaged in the file (the password is right)",
       failed == 0);
  // Always noted as ok: it names what these checks can't detect.
  note(report, "not seen",
       "the whole file put back as it was earlier, an older copy of an item put back (until the "
       "next password change), or an item removed, by someone who can write the file",
       true);
}

Status checkKeychain(const std::string& path, FolderRule rule, bool password, CheckReport& report) {
  // The folder is checked first; for the login keychain a failure is described by which folder is
  // in the way.
  Status status = checkFolder(folderOf(path), rule);
  // For the login keychain, which of its folders is in the way, whose it is, and what to do.
  const FolderProblem inTheWay = rule == FolderRule::login && status != Status::ok
                                     ? describeLoginFolderProblem(path)
                                     : FolderProblem{};
  note(report, "folder",
       status == Status::ok           ? "ok"
       : !inTheWay.folder.empty()     ? nameOf(inTheWay.folder) + "/ is " + inTheWay.text
       : status == Status::noKeychain ? "missing"
                                      : "not private to this user",
       status == Status::ok);
  // A missing folder ends the check; any other folder problem still lets the files be examined.
  if (status == Status::noKeychain) return status;

  // What SQLite would read with the file: the journal (always reported), a log or shared memory.
  const std::vector<BesideFinding> beside = describeFilesBeside(path, rule == FolderRule::login);
  // A journal line is always written; this relies on describeFilesBeside listing the journal
  // first.
  if (beside.empty() || beside.front().subject != "journal") note(report, "journal", "none", true);
  for (const BesideFinding& finding : beside) {
    note(report, finding.subject, finding.text, finding.ok);
  }

  std::string image, problem;
  // Strict: the file is judged by the rules of a keychain in use.
  status = readImage(path, true, image, problem);
  note(report, "file", problem.empty() ? "ok" : problem, problem.empty());
  // A missing file ends with noKeychain; any other file problem is only a finding.
  if (status == Status::noKeychain) return status;
  if (problem.empty()) checkImage(image, path, password, report);
  // Ok means the check ran, not that the keychain is sound; that is what CheckReport::allWell
  // reports.
  return Status::ok;
}

}  // namespace keychain::care
