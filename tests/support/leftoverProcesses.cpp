// The suite's last check: every test runs with FERROWICK_TEST_SUITE=<mark> in its environment
// and whatever it starts inherits it, so a process that still carries the mark once the tests
// are over is one a test left running. Each is named, then ended (SIGTERM, SIGKILL after a
// grace), and the check fails. Processes of anyone else on the machine never carry this tree's
// mark: they are not looked at.
//
//   leftover_processes MARK    exits 0 when none is left, 1 after naming and ending them
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string readAll(int fd) {
  std::string text;
  char buffer[8192];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

std::string readProc(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = readAll(fd);
  close(fd);
  return text;
}

// Whether the NUL-separated environment holds exactly `entry`.
bool carries(const std::string& environment, const std::string& entry) {
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

struct Leftover {
  pid_t pid;
  int pidfd;  // holds on to this very process: a pid reused meanwhile is never signalled
  std::string description;
};

// The marked processes, each held by a pidfd taken before its mark was read.
std::vector<Leftover> marked(const std::string& entry) {
  std::vector<Leftover> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* item = readdir(proc)) {
    char* end = nullptr;
    long number = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || number == self) continue;
    const auto pid = static_cast<pid_t>(number);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    int dir = openat(dirfd(proc), item->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only processes we may read are looked at: as root, every one; otherwise our own.
    if (dir < 0 || !carries(readProc(dir, "environ"), entry)) {
      if (dir >= 0) close(dir);
      close(pidfd);
      continue;
    }
    std::string command = readProc(dir, "cmdline");
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    std::string name = readProc(dir, "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    struct stat owner {};
    fstat(dir, &owner);
    close(dir);
    found.push_back({pid, pidfd,
                     "pid " + std::to_string(pid) + " (" + name + ", uid " +
                         std::to_string(owner.st_uid) + "): " + command});
  }
  closedir(proc);
  return found;
}

// A pidfd polls readable once its process has ended.
bool ended(int pidfd, std::chrono::milliseconds limit) {
  pollfd ready{pidfd, POLLIN, 0};
  return poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: leftover_processes MARK\n");
    return 2;
  }
  const std::string entry = std::string("FERROWICK_TEST_SUITE=") + argv[1];
  // One that is ending right now (its test just closed it) gets a moment to go by itself.
  std::vector<Leftover> left = marked(entry);
  for (int round = 0; !left.empty() && round < 20; ++round) {
    std::this_thread::sleep_for(100ms);
    for (auto& process : left) close(process.pidfd);
    left = marked(entry);
  }
  if (left.empty()) {
    std::printf("no process a test started is left running\n");
    return 0;
  }
  std::printf("%zu process(es) a test started and left running, now ended:\n", left.size());
  for (const auto& process : left) {
    std::printf("  %s\n", process.description.c_str());
    syscall(SYS_pidfd_send_signal, process.pidfd, SIGTERM, nullptr, 0);
  }
  for (const auto& process : left) {
    if (!ended(process.pidfd, 2s))
      syscall(SYS_pidfd_send_signal, process.pidfd, SIGKILL, nullptr, 0);
    close(process.pidfd);
  }
  return 1;
}
