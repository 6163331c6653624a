// Standard streams, exit, UUIDs and start-up hardening on Linux.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "Ferrowick/Foundation.h"
#include "platform/files/uniqueFd.h"

NSFileHandle NSFileHandle::fileHandleWithStandardOutput() {
  return NSFileHandle(STDOUT_FILENO);
}

NSFileHandle NSFileHandle::fileHandleWithStandardError() {
  return NSFileHandle(STDERR_FILENO);
}

namespace {

// How long a stream the parent made non-blocking may stay full before the write counts as
// failed: long enough for a reader that is merely slow, short enough not to hang the run.
constexpr int fullStreamWaitMs = 10000;

}  // namespace

bool NSFileHandle::writeData(std::string_view bytes) const {
  // One write call for the whole block; a pipe may still take it in parts, so finish it.
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (left > 0) {
    ssize_t written = ::write(fd_, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long waited =
          (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (waited >= fullStreamWaitMs) return false;
      pollfd ready{fd_, POLLOUT, 0};
      int polled = poll(&ready, 1, static_cast<int>(fullStreamWaitMs - waited));
      if (polled < 0 && errno != EINTR) return false;
      continue;
    }
    // EPIPE (SIGPIPE is ignored), ENOSPC, EBADF, EIO, ...; a write that takes nothing is no
    // better.
    if (written <= 0) return false;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

void exitProcess(int status) {
  std::fflush(nullptr);
  // Off the main thread (an exception that ended the approval thread), static destructors
  // must not run under the main thread's feet: end at once.
  if (gettid() != getpid()) _exit(status);
  std::exit(status);
}

namespace {

// The 36 characters of a fresh random version 4 UUID into `text`; the random bytes are wiped.
void writeUUIDText(char* text) {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char digits[2 * sizeof bytes + 1];
  sodium_bin2hex(digits, sizeof digits, bytes, sizeof bytes);
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) *text++ = '-';
    const char digit = digits[i];  // upper case, as UUID texts are written
    *text++ = digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
  }
  sodium_memzero(digits, sizeof digits);
  sodium_memzero(bytes, sizeof bytes);
}

constexpr std::size_t uuidTextLength = 36;

}  // namespace

std::string newUUIDString() {
  std::string text(uuidTextLength, '\0');
  writeUUIDText(text.data());
  return text;
}

SecureBytes newSecretUUIDString() {
  SecureBytes text(uuidTextLength);
  writeUUIDText(reinterpret_cast<char*>(text.data()));
  return text;
}

namespace {

// The stack a run may need: PAM's modules, SQLite and GTK go deep, and a pinentry we start
// takes over our limit. 8 MiB is what Debian gives every process by default.
constexpr rlim_t usualStack = 8 * 1024 * 1024;

// The least room below main that every run needs, with a margin: the dialogs (GTK's start)
// went deepest, and failed with less than 48 KiB.
constexpr std::size_t neededStackRoom = 96 * 1024;

// A parent's small stack limit would end a deep call by SIGSEGV, with no line: take the usual
// stack as far as the hard limit allows, for this thread and for what we start, and as the
// default of every thread started from here on (glibc took the limit at start for that).
void takeUsualStack() {
  struct rlimit stack {};
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      stack.rlim_cur < usualStack) {
    stack.rlim_cur =
        stack.rlim_max == RLIM_INFINITY ? usualStack : std::min(usualStack, stack.rlim_max);
    setrlimit(RLIMIT_STACK, &stack);
  }
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) != 0) return;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&defaults, &size) == 0 && size < usualStack &&
      pthread_attr_setstacksize(&defaults, usualStack) == 0) {
    pthread_setattr_default_np(&defaults);
  }
  pthread_attr_destroy(&defaults);
}

// Room left on this thread's stack below the current frame under the limit, which counts the
// whole stack area (the arguments and environment at its top included); nullopt when it
// can't be told.
std::optional<std::size_t> stackRoom(rlim_t limit) {
  files::UniqueFd fd(open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string maps;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(fd.get(), chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) maps.append(chunk, static_cast<std::size_t>(got));
  }
  fd.reset();
  const std::size_t mark = maps.find("[stack]");
  if (mark == std::string::npos) return std::nullopt;
  const std::size_t lineStart = maps.rfind('\n', mark);
  const char* line = maps.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1);
  unsigned long low = 0, high = 0;
  if (std::sscanf(line, "%lx-%lx", &low, &high) != 2) return std::nullopt;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here < low || here >= high) return std::nullopt;
  const std::size_t used = high - here;
  return limit > used ? static_cast<std::size_t>(limit - used) : 0;
}

}  // namespace

bool enoughStack() {
  struct rlimit stack {};
  if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY ||
      stack.rlim_cur >= usualStack) {
    return true;
  }
  const std::optional<std::size_t> room = stackRoom(stack.rlim_cur);
  return !room || *room >= neededStackRoom;
}

bool hardenProcess() {
  umask(077);
  takeUsualStack();
  // Not dumpable: no core file, no ptrace attach by other same-user processes, no /proc/pid/mem.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // A parent that closed its pipe must not kill us mid-way through a write or a prompt.
  std::signal(SIGPIPE, SIG_IGN);
  // A parent's file-size limit makes the write fail (EFBIG), reported like any failed write,
  // instead of killing us without a line.
  std::signal(SIGXFSZ, SIG_IGN);
  // A standard descriptor the parent left closed would go to the next file opened, the
  // keychain database included, and the result would be written into it. Hold each with
  // /dev/null opened read-only, so writes to it still fail (EBADF) as they would have.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY);
    if (held != fd) return false;  // the lowest free number is this one, unless none is left
  }
  return true;
}
