/*
 * Starts programs for the tests and collects what they leave. run spawns a program in its own
 * process group with a merged environment, standard input from /dev/null and the chosen standard
 * output. It reads both pipes until they close or the deadline passes, then reaps the program and
 * turns its end into a status. Where the environment turns PAM_WRAPPER on, the wrapper's log lines
 * move out of standard error, and a run ended by a signal has its leftover wrapper folder looked
 * for. The remaining functions are helpers: a self-removing temporary folder, a private home,
 * whole-file reads and writes, a detached silent spawn and a version parse.
 */
#include "tests/support/RunBinary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testing_support {

std::string ferrowickPath() {
  return FERROWICK_BINARY;
}

namespace {

// Starts from this process's own environment. An option with a value sets that variable and
// nullopt removes it. Entries without '=' are dropped, and the map returns the result sorted by
// name.
std::vector<std::string> buildEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : options.environment) {
    if (value) {
      variables[key] = *value;
    } else {
      variables.erase(key);
    }
  }
  std::vector<std::string> result;
  for (const auto& [key, value] : variables) result.push_back(key + "=" + value);
  return result;
}

// Only the first PAM_WRAPPER entry counts: "PAM_WRAPPER=1" turns it on, while an empty value or
// "0" leaves it off.
bool wrapped(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.rfind("PAM_WRAPPER=", 0) == 0)
      return entry != "PAM_WRAPPER=" && entry != "PAM_WRAPPER=0";
  }
  return false;
}

// A wrapper log line starts with its level in brackets, for example "PWRAP_DEBUG[".
bool isPamWrapperLine(std::string_view line) {
  for (std::string_view level : {"ERROR", "WARN", "DEBUG", "TRACE"}) {
    std::string prefix = "PWRAP_" + std::string(level) + "[";
    if (line.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

// Splits on '\n' and keeps each line's newline, so kept and set-aside lines join back without
// loss; a last line without a newline is still judged.
std::string withoutPamWrapperLines(const std::string& text, std::string* setAside) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, end - start);
    if (isPamWrapperLine(line)) {
      if (setAside != nullptr) setAside->append(line);
    } else {
      kept.append(line);
    }
    start = end;
  }
  return kept;
}

// Only folders in /tmp named "pam." plus one character, that are real directories owned by this
// uid, and whose pid file reads exactly this pid's decimal text are removed; errors are ignored.
void removePamWrapperFolderOf(pid_t pid) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 5 || name.rfind("pam.", 0) != 0) continue;
    struct stat info;
    if (lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != getuid()) {
      continue;
    }
    if (readFile(entry.path().string() + "/pid") == std::to_string(pid)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const RunOptions& options) {
  int outPipe[2], errPipe[2];
  // With O_CLOEXEC, the only pipe ends the program keeps past exec are the ones duplicated onto
  // descriptors 1 and 2, so end of file comes once its own copies close.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (options.standardOutput) {
    case StandardOutput::collected:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
      break;
    case StandardOutput::fullDevice:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case StandardOutput::closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
    // The read end is closed before the spawn, so the program writes into a pipe with no reader;
    // only the standard error pipe is read afterwards.
    case StandardOutput::readerGone:
      close(outPipe[0]);
      outPipe[0] = -1;
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  if (options.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a time-out can end whatever it started too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  // SIGPIPE, SIGINT and SIGTERM are reset to their defaults in the child, so an ignored
  // disposition in this process doesn't carry over.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  // posix_spawn does no PATH search, so the first word is the path actually executed: `program`
  // itself, or setpriv when another user runs it.
  std::vector<std::string> argvStrings{program};
  if (options.user) {
    // setpriv changes every id and then execs the program in the same process, so `pid` below
    // is the program's own.
    argvStrings = {"/usr/bin/setpriv",
                   "--reuid=" + std::to_string(options.user->first),
                   "--regid=" + std::to_string(options.user->second),
                   "--clear-groups",
                   "--",
                   program};
  }
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argvStrings) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& text : envStrings) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawnError = posix_spawn(&pid, argvStrings.front().c_str(), &actions, &attributes,
                               argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The write ends are closed in this process so that reading can see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawnError != 0) {
    if (outPipe[0] >= 0) close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawnError));
  }
  // The callback gets the pid before any output is read; if it throws, the whole group is killed
  // and reaped, and the pipes are closed before the exception goes on.
  if (options.started) {
    try {
      options.started(pid);
    } catch (...) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (outPipe[0] >= 0) close(outPipe[0]);
      close(errPipe[0]);
      throw;
    }
  }

  RunResult result;
  // One deadline for all the reading, not one per poll.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // With readerGone, fds[0] holds -1, which poll ignores, so only one pipe has to close.
  int open = outPipe[0] >= 0 ? 2 : 1;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The negative pid kills the whole process group, which the spawn made with the program's pid
    // as its id; output that hasn't been read yet is dropped.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which returns 0 or fails; either retires that
      // descriptor.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // Reaped even after a time-out kill; EINTR is retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Same encoding as the shell: SIGKILL, which is 9, gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  if (wrapped(envStrings)) {
    result.err = withoutPamWrapperLines(result.err, &result.pamWrapperLines);
    if (WIFSIGNALED(status)) removePamWrapperFolderOf(pid);
  }
  return result;
}

RunResult runFerrowick(const std::vector<std::string>& arguments, const RunOptions& options) {
  return run(ferrowickPath(), arguments, options);
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place and makes the folder with mode 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / "ferrowick-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests make folders read-only on purpose; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped because chmod would follow them. Each folder gets mode 0700 when the
    // iterator reaches it, before the iterator descends into it, so read-only folders can still be
    // walked.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      chmod(it->path().c_str(), 0700);
    }
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

RunOptions privateHomeOptions(const TempDir& home) {
  RunOptions options;
  // Both the home and the data folder sit inside `home`; without a display, no graphical prompt
  // can be chosen.
  options.environment["HOME"] = home.path();
  options.environment["XDG_DATA_HOME"] = home.file("data");
  options.environment["DISPLAY"] = std::nullopt;
  options.environment["WAYLAND_DISPLAY"] = std::nullopt;
  return options;
}

std::string readFile(const std::string& path) {
  // A file that can't be opened reads as an empty string, which the tests use to check that no
  // keychain was written.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const std::string& path, const std::string& contents, int mode) {
  // The loop handles partial writes, and a failed or zero write just stops. chmod runs afterwards
  // because open's mode only applies when the file is created, and then with the umask taken off.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  const char* next = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t written = ::write(fd, next, left);
    if (written <= 0) break;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

pid_t spawnQuietly(std::vector<std::string> words, std::vector<std::string> settings) {
  // The child gets only `settings`, plus FERROWICK_TEST_SUITE when this process has it. It isn't
  // waited for here, so the caller reaps it; -1 means the spawn failed.
  if (const char* mark = std::getenv("FERROWICK_TEST_SUITE")) {
    settings.push_back(std::string("FERROWICK_TEST_SUITE=") + mark);
  }
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::pair<int, int> pinentryVersion(const std::string& program) {
  RunOptions options;
  options.timeout = std::chrono::seconds(10);
  // Reads "name package major.minor"; for example "pinentry (pinentry) 1.2.1" gives {1, 2}, and
  // anything that doesn't parse leaves zeros.
  std::istringstream line(run(program, {"--version"}, options).out);
  std::string name, package;
  int major = 0, minor = 0;
  char dot = 0;
  line >> name >> package >> major >> dot >> minor;
  return {major, minor};
}

}  // namespace testing_support
