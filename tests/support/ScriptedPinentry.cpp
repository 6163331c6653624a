/*
 * Builds a private folder holding bin/pinentry, a Python script with the state folder path written
 * into it, and a state folder through which the test and that script talk only by files. The test
 * writes the script, cursor and flavour files, then starts the binary under test with
 * environment() so the script is found first on PATH. The accessors re-read the files the script
 * writes (log, runs, pid, pids, environ, fds) on every call, so they always show its latest state.
 * Log lines are "<run> <command> <hex text>" and are decoded by parsePinentryLogLine.
 */
#include "tests/support/ScriptedPinentry.h"

#include "scriptedPinentryScript.h"
#include "tests/support/Waiting.h"

#include <sodium.h>
#include <sys/stat.h>

#include <charconv>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

// Comes from the SCRIPTED_PINENTRY_PYTHON macro; it is used both for the shebang and for the PATH
// entry.
std::string pythonPath() {
  return SCRIPTED_PINENTRY_PYTHON;
}

// A path with no slash yields ".", so "python3" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// Example: "2 SETDESC 41" gives run 2, command "SETDESC" and text "A"; an empty hex part gives an
// empty text.
std::optional<PinentryLogEntry> parsePinentryLogLine(const std::string& line) {
  const std::size_t first = line.find(' ');
  // A missing first space leaves `second` at npos, so both missing-space cases are rejected
  // together.
  const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos) return std::nullopt;
  PinentryLogEntry entry{0, line.substr(first + 1, second - first - 1), ""};
  auto [end, error] = std::from_chars(line.data(), line.data() + first, entry.run);
  // The run number must fill the whole field up to the first space, so "2x SETDESC 41" and a line
  // starting with a space are rejected.
  if (error != std::errc() || end != line.data() + first) return std::nullopt;
  const std::string_view hex = std::string_view(line).substr(second + 1);
  entry.text.resize(hex.size() / 2);
  std::size_t length = 0;
  // Decoding stops at the first non-hex character; the length check then rejects odd-length or
  // trailing non-hex input.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(entry.text.data()), entry.text.size(),
                     hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
      length * 2 != hex.size()) {
    return std::nullopt;
  }
  return entry;
}

ScriptedPinentry::ScriptedPinentry() {
  mkdir(dir_.file("bin").c_str(), 0700);
  mkdir(dir_.file("state").c_str(), 0700);
  // Our own interpreter line: isolated from the caller's Python settings, and no site
  // packages to load, so a prompt starts fast.
  std::string program = "#!" + pythonPath() + " -IS\nBAKED_STATE = \"" + stateDir() + "\"\n" +
                        std::string(scriptedPinentryScript);
  writeFile(binDir() + "/pinentry", program, 0700);
  // Writes an empty script and a zero cursor, so both files exist before any run.
  script({});
}

void ScriptedPinentry::script(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  writeFile(stateDir() + "/script", text);
  // Resetting the cursor makes the next prompt start at the new script's first line.
  writeFile(stateDir() + "/cursor", "0");
}

void ScriptedPinentry::repeat(Repeat flavour) {
  // confirmsItself writes a bare newline rather than removing the file.
  writeFile(stateDir() + "/flavour", flavour == Repeat::asksOnce ? "asks-once\n" : "\n");
}

// No log file reads as empty, so the result is empty before any run.
std::vector<PinentryLogEntry> ScriptedPinentry::log() const {
  std::vector<PinentryLogEntry> entries;
  std::istringstream in(readFile(stateDir() + "/log"));
  std::string line;
  while (std::getline(in, line)) {
    auto entry = parsePinentryLogLine(line);
    // Throws rather than skipping, so a bad line cannot silently drop entries.
    if (!entry) throw std::runtime_error("malformed scripted pinentry log line");
    entries.push_back(*entry);
  }
  return entries;
}

std::vector<std::string> ScriptedPinentry::texts(const std::string& command) const {
  std::vector<std::string> result;
  for (const auto& entry : log()) {
    if (entry.command == command) result.push_back(entry.text);
  }
  return result;
}

int ScriptedPinentry::runs() const {
  std::string text = readFile(stateDir() + "/runs");
  // Empty or missing means no run yet; any non-numeric content makes std::stoi throw.
  return text.empty() ? 0 : std::stoi(text);
}

int ScriptedPinentry::lastPid() const {
  std::string text = readFile(stateDir() + "/pid");
  return text.empty() ? 0 : std::stoi(text);
}

std::vector<int> ScriptedPinentry::pids() const {
  std::vector<int> result;
  std::istringstream in(readFile(stateDir() + "/pids"));
  int pid = 0;
  while (in >> pid) result.push_back(pid);
  return result;
}

std::vector<std::string> ScriptedPinentry::environmentNames() const {
  std::vector<std::string> result;
  std::istringstream in(readFile(stateDir() + "/environ"));
  std::string name;
  while (std::getline(in, name)) result.push_back(name);
  return result;
}

std::vector<int> ScriptedPinentry::openDescriptors() const {
  std::vector<int> result;
  std::istringstream in(readFile(stateDir() + "/fds"));
  int fd = 0;
  while (in >> fd) result.push_back(fd);
  return result;
}

std::string ScriptedPinentry::binDir() const {
  return dir_.file("bin");
}

std::string ScriptedPinentry::stateDir() const {
  return dir_.file("state");
}

std::map<std::string, std::optional<std::string>> ScriptedPinentry::environment() const {
  return {{"PATH", binDir() + ":" + dirOf(pythonPath())}, {"SCRIPTED_PINENTRY_DIR", stateDir()}};
}

bool ScriptedPinentry::waitForCommand(const std::string& command,
                                      std::chrono::milliseconds limit) const {
  // Polls every 5 ms, re-reading and decoding the whole log on each try.
  return waitFor([&] { return !texts(command).empty(); }, limit, std::chrono::milliseconds(5));
}

InProcessPinentry::InProcessPinentry() {
  // Saved before applyToThisProcess overwrites PATH; an unset PATH is remembered as nullopt so it
  // can be unset again.
  if (const char* path = std::getenv("PATH")) savedPath_ = path;
  applyToThisProcess();
}

// Only PATH is restored; SCRIPTED_PINENTRY_DIR stays set.
InProcessPinentry::~InProcessPinentry() {
  if (savedPath_) {
    setenv("PATH", savedPath_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

void ScriptedPinentry::applyToThisProcess() const {
  for (const auto& [key, value] : environment()) {
    if (value) {
      setenv(key.c_str(), value->c_str(), 1);
    } else {
      unsetenv(key.c_str());
    }
  }
}

}  // namespace testing_support
