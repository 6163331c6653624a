// ferrowick-keychain: the keychain owner's commands (list, passwd, delete, check, backup,
// restore). On success status 0; on failure one English line on standard error and status 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Ferrowick/Foundation.h"
#include "Ferrowick/keystore/keyQuery.h"
#include "Ferrowick/runEnding.h"
#include "keychain-tool/itemListing.h"
#include "platform/keychain/keychainCare.h"
#include "platform/keychain/keychainCareBeside.h"
#include "platform/keychain/keychainPaths.h"
#include "platform/keychain/keychainServices.h"

namespace {

using namespace keychain::care;
using keychain::Status;
using keychain::services::platformStatus;
using keychain_tool::escaped;

constexpr const char* usageLine =
    "Usage: ferrowick-keychain [--keychain PATH] list [--json] | passwd | delete NAME | "
    "check [--password] | backup DEST | restore SRC [--replace]";

constexpr const char* helpText =
    "Usage: ferrowick-keychain [--keychain PATH] COMMAND\n"
    "\n"
    "Looks after a Ferrowick keychain, by default the login keychain\n"
    "($XDG_DATA_HOME/ferrowick/keychains/login.keychain-db).\n"
    "\n"
    "  list [--json]       the items (creation time, service, account), the device keys first;\n"
    "                      no password asked\n"
    "  passwd              change the keychain password (current one, then the new one twice)\n"
    "  delete NAME         remove the device key NAME (service org.quennet.peldora.v1),\n"
    "                      after the keychain password\n"
    "  check [--password]  check the file, its folder and journal, and the database; with\n"
    "                      --password also authenticate every item\n"
    "  backup DEST         write a consistent copy to the new file DEST (never over a file)\n"
    "  restore SRC [--replace]\n"
    "                      put the checked copy SRC in place; an existing keychain is replaced\n"
    "                      only with --replace, and kept beside it as *.replaced-TIME\n"
    "\n"
    "Names are shown escaped: a backslash as \\\\, control characters and bytes that are not\n"
    "UTF-8 as \\xNN. Exit status 0 on success, 1 with one message line otherwise.\n";

using ferrowick::die;

// Status 0 promises the whole output; a listing or report that did not all arrive is a failure.
// Where the change came before (passwd, delete, backup, restore), it stands: the line says only
// that its confirmation was lost.
void say(const std::string& text) {
  if (!NSFileHandle::fileHandleWithStandardOutput().writeData(text)) die("Cannot write result");
}

// A file beside the keychain that keeps every run from it: "<file> lies beside <what>, " and
// whose it is and what the owner can do; empty when there is none.
std::string blockedBy(const std::string& path, bool login, const std::string& what) {
  for (const BesideFinding& finding : describeFilesBeside(path, login)) {
    if (finding.blocks) {
      return escaped(keychain::folderOf(path) + "/" + finding.name) + " lies beside " + what +
             ", " + finding.text;
    }
  }
  return "";
}

// The message for a status from a keychain operation on `path`.
std::string failure(Status status, const std::string& path, bool login) {
  switch (status) {
    case Status::noKeychain:
      return "No keychain at " + escaped(path);
    case Status::keychainRefused:
      if (std::string blocked = blockedBy(path, login, "it"); !blocked.empty()) {
        return "Keychain refused: " + blocked;
      }
      return "Keychain refused (damaged, foreign or wrong permissions): " + escaped(path);
    case Status::newerVersion:
      return "Keychain made by a newer version: " + escaped(path);
    case Status::unavailable:
      if (login) {
        const FolderProblem problem = describeLoginFolderProblem(path);
        if (!problem.folder.empty()) {
          return "Keychain folder unusable: " + escaped(problem.folder) + " is " + problem.text;
        }
      }
      return "Keychain folder unusable: " + escaped(keychain::folderOf(path));
    case Status::cancelled:
      return "Cancelled";
    case Status::notAuthorized:
      return "Wrong keychain password, or the keychain changed meanwhile";
    case Status::cannotAsk:
      return "Cannot ask for the password (no pinentry on PATH, or no display or terminal)";
    case Status::noWritePermission:
      return "No permission to write " + escaped(path);
    case Status::itemAltered:
      return "An item of the keychain fails authentication (altered or damaged); nothing was "
             "changed: see 'ferrowick-keychain check --password'";
    default:
      return "Keychain operation failed: " + std::to_string(platformStatus(status));
  }
}

// The message for a status from writing the backup file `destination`.
std::string backupFailure(Status status, const std::string& destination) {
  switch (status) {
    case Status::noWritePermission:
      return "Backup not written: no permission to write the backup file " + escaped(destination);
    case Status::unavailable:
    case Status::noKeychain:
      return "Backup not written: the backup file's folder is unusable: " +
             escaped(keychain::folderOf(destination));
    default:
      return "Backup not written: writing the backup file " + escaped(destination) +
             " failed: " + std::to_string(platformStatus(status));
  }
}

void printReport(const CheckReport& report) {
  std::string text;
  for (const Finding& finding : report.findings) {
    text += finding.subject + ": " + finding.text + (finding.ok ? "" : "  [problem]") + "\n";
  }
  say(text);
}

struct Target {
  std::string path;
  keychain::FolderRule rule = keychain::FolderRule::login;
  bool login = true;
};

// A command's words after the verb: its operand (backup, delete, restore) and whether its
// optional last word was given.
struct Request {
  std::string operand;
  bool flagged = false;
};

void listCommand(const Target& target, const Request& request) {
  std::vector<ItemSummary> items;
  Status status =
      listItems(target.path, target.rule, std::string(ferrowick::serviceIdentifier), items);
  if (status != Status::ok) die(failure(status, target.path, target.login));
  say(request.flagged ? keychain_tool::listingJson(items) : keychain_tool::listingText(items));
}

void passwdCommand(const Target& target, const Request&) {
  Status status = changePassword(target.path, target.rule);
  if (status != Status::ok) die(failure(status, target.path, target.login));
  say("Keychain password changed\n");
}

void deleteCommand(const Target& target, const Request& request) {
  const std::string& name = request.operand;
  Status status =
      deleteItem(target.path, target.rule, std::string(ferrowick::serviceIdentifier), name);
  if (status == Status::noItem) die("No device key named " + escaped(name));
  if (status != Status::ok) die(failure(status, target.path, target.login));
  say("Deleted " + escaped(name) + "\n");
}

void checkCommand(const Target& target, const Request& request) {
  CheckReport report;
  Status status = checkKeychain(target.path, target.rule, request.flagged, report);
  printReport(report);
  if (status != Status::ok && status != Status::noKeychain) {
    die(failure(status, target.path, target.login));
  }
  if (status == Status::noKeychain || !report.allWell()) die("Keychain check found problems");
  say("all well\n");
}

void backupCommand(const Target& target, const Request& request) {
  const std::string destination = keychain::absolutePath(request.operand);
  CheckReport report;
  bool atDestination = false, leftBehind = false;
  Status status =
      backupKeychain(target.path, target.rule, destination, report, atDestination, leftBehind);
  if (status == Status::keychainExists)
    die("Backup not written: a file exists at " + escaped(destination));
  if (status != Status::ok && !report.allWell())
    die("Keychain check found problems; no backup written");
  if (status != Status::ok && leftBehind)
    die(backupFailure(status, destination) +
        "; a whole copy is still there, and may not survive a power loss");
  if (status != Status::ok && atDestination) die(backupFailure(status, destination));
  if (status != Status::ok) die(failure(status, target.path, target.login));
  say("Backup written to " + escaped(destination) + "\n");
}

// Ends the run with the line for a restore that was refused, or left unsure; returns for none.
void endRefusedRestore(const Target& target, const std::string& source, RestoreRefusal refusal,
                       const CheckReport& report, const std::string& keptAs, Status status) {
  const std::string& path = target.path;
  switch (refusal) {
    case RestoreRefusal::sourceBad: {
      // One line: the first problem found says why (`check` on the copy gives the rest).
      std::string why;
      for (const Finding& finding : report.findings) {
        if (!finding.ok) {
          why = " (" + finding.subject + ": " + finding.text + ")";
          break;
        }
      }
      die("Not restored: " + escaped(source) + " is not a sound keychain" + why);
    }
    case RestoreRefusal::sourceJournal:
      die("Not restored: a journal lies beside " + escaped(source) +
          " (the copy was taken in the middle of a write)");
    case RestoreRefusal::journal:
      die("Not restored: a journal lies beside the keychain (an interrupted write); run "
          "'ferrowick-keychain check' and let Ferrowick finish it first");
    case RestoreRefusal::beside: {
      const std::string blocked = blockedBy(path, target.login, "the keychain");
      die("Not restored: " +
          (blocked.empty() ? "a file beside the keychain can't be examined" : blocked));
    }
    case RestoreRefusal::notSynced:
      die("Restored " + escaped(path) +
          (keptAs.empty() ? "" : " (the old keychain is kept as " + escaped(keptAs) + ")") +
          ", but its folder could not be synced: a power loss before the next sync may undo "
          "the restore (" +
          std::to_string(platformStatus(status)) + ")");
    case RestoreRefusal::inUse:
      die("Not restored: a Ferrowick run is using the keychain; try again when it ends");
    case RestoreRefusal::exists:
      die("Not restored: a keychain exists at " + escaped(path) + " (use --replace)");
    case RestoreRefusal::none:
      break;
  }
}

void restoreCommand(const Target& target, const Request& request) {
  const std::string& path = target.path;
  const std::string source = keychain::absolutePath(request.operand);
  // The folder a keychain goes into must be as safe as the one it would be opened from, and
  // is held from here on.
  files::UniqueFd folder;
  Status prepared = target.login
                        ? keychain::holdLoginFolder(path, true, folder)
                        : keychain::holdFolder(keychain::folderOf(path), target.rule, folder);
  if (prepared != Status::ok) {
    die(failure(prepared == Status::noKeychain ? Status::unavailable : prepared, path,
                target.login));
  }
  CheckReport report;
  RestoreRefusal refusal = RestoreRefusal::none;
  std::string keptAs;
  Status status =
      restoreKeychain(source, folder.get(), path, request.flagged, report, refusal, keptAs);
  endRefusedRestore(target, source, refusal, report, keptAs, status);
  if (status != Status::ok) die(failure(status, path, target.login));
  say("Restored " + escaped(path) +
      (keptAs.empty() ? "" : "; the old keychain is kept as " + escaped(keptAs)) + "\n");
}

// The commands: the verb, whether one operand follows it, the optional word that may end the
// command, and what runs it. Any other arrangement of words gets the usage line.
struct Command {
  std::string_view verb;
  bool operand;
  std::string_view flag;  // empty: none
  void (*handler)(const Target&, const Request&);
};

constexpr Command commands[] = {
    {"list", false, "--json", listCommand}, {"passwd", false, "", passwdCommand},
    {"delete", true, "", deleteCommand},    {"check", false, "--password", checkCommand},
    {"backup", true, "", backupCommand},    {"restore", true, "--replace", restoreCommand},
};

int runCommand(const Target& target, const std::vector<std::string>& words) {
  for (const Command& command : commands) {
    if (words.empty() || words[0] != command.verb) continue;
    const std::size_t plain = command.operand ? 2 : 1;
    const bool flagged =
        !command.flag.empty() && words.size() == plain + 1 && words.back() == command.flag;
    if (words.size() != plain && !flagged) break;
    command.handler(target, Request{command.operand ? words[1] : std::string(), flagged});
    return 0;
  }
  die(usageLine);
}

int run(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 1 && words[0] == "--help") {
    say(helpText);
    return 0;
  }
  Target target;
  if (words.size() >= 2 && words[0] == "--keychain") {
    if (words[1].empty()) die(usageLine);
    target.path = keychain::absolutePath(words[1]);
    target.rule = keychain::FolderRule::shared;
    target.login = false;
    words.erase(words.begin(), words.begin() + 2);
  } else if (keychain::loginKeychainPath(target.path) != Status::ok) {
    die("Cannot find the home folder for the login keychain");
  }
  return runCommand(target, words);
}

}  // namespace

int main(int argc, char** argv) {
  const bool hardened = hardenProcess();
  ferrowick::endUncaughtExceptionsWithALine();
  // A standard descriptor left closed and not held would go to the next file opened: a
  // backup or the keychain would then receive what is printed.
  if (!hardened) die("Internal error");
  if (!enoughStack()) die("Out of memory");
  // As in Ferrowick: once, before anything draws a random byte, so a failing source is a line,
  // never an abort inside libsodium.
  if (!prepareRandomSource([] { die("Random generation failed"); })) {
    die("Random generation failed");
  }
  try {
    return run(argc, argv);
  } catch (...) {
    // Caught here so the stack unwinds and an open transaction is rolled back first.
    ferrowick::dieOfException(std::current_exception());
  }
}
