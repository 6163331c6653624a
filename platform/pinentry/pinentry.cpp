// One pinentry process per prompt, spoken to over two pipes. Rules this file keeps:
// - every started process is reaped before the prompt returns: no zombies;
// - only a pinentry that nobody but root or this user could have placed is run, by its path;
// - the PIN only ever sits in SecureBytes (the line buffer included).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/uniqueFd.h"
#include "platform/pinentry/Pinentry.h"
#include "platform/pinentry/assuan.h"
#include "platform/pinentry/pinentryLocale.h"
#include "platform/pinentry/pinentryProcess.h"
#include "platform/pinentry/pinentrySearch.h"

namespace pinentry {

namespace {

constexpr auto byeGrace = std::chrono::seconds(1);
constexpr auto deadlineGrace = std::chrono::seconds(1);

// The name of our controlling terminal (pinentry runs in a session of its own, where
// /dev/tty means nothing), from the device number the kernel keeps for us. Read with plain
// calls: the stream classes would bring the C++ locale machinery into every run's binary.
std::optional<std::string> controllingTerminalName() {
  files::UniqueFd fd(open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[1024];
  ssize_t got = read(fd.get(), text, sizeof text - 1);
  fd.reset();
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // The command name before it, in parentheses, may hold anything, ')' included.
  const char* end = std::strrchr(text, ')');
  if (end == nullptr) return std::nullopt;
  char state = 0;
  long parent = 0, group = 0, session = 0, device = 0;
  if (std::sscanf(end + 1, " %c %ld %ld %ld %ld", &state, &parent, &group, &session, &device) !=
          5 ||
      device <= 0) {
    return std::nullopt;
  }
  const unsigned int major = (device >> 8) & 0xFFF;
  const unsigned int minor = (device & 0xFF) | ((device >> 12) & 0xFFF00);
  std::string name;
  if (major >= 136 && major <= 143) {
    name = "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
  } else if (major == 4) {
    name = "/dev/tty" + std::to_string(minor);
  } else {
    return std::nullopt;
  }
  struct stat info {};
  if (stat(name.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) ||
      info.st_rdev != makedev(major, minor)) {
    return std::nullopt;
  }
  return name;
}

// The terminal pinentry-tty/curses should use, when we have one.
std::optional<std::string> terminalName() {
  char name[256];
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (isatty(fd) && ttyname_r(fd, name, sizeof name) == 0) return std::string(name);
  }
  // Only whether there is one: closed again at once.
  if (files::UniqueFd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC))) {
    return controllingTerminalName();
  }
  return std::nullopt;
}

// A write that reports a vanished reader as EPIPE, whatever this process does with SIGPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  ssize_t written = write(fd, data, size);
  int saved = errno;
  if (written < 0 && saved == EPIPE) {
    timespec zero{};
    sigtimedwait(&pipeOnly, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

using assuan::Io;

class Session {
 public:
  explicit Session(Cancellation* cancellation)
      : state_(cancellation != nullptr ? cancellation->state
                                       : std::make_shared<Cancellation::State>()),
        lines_(
            [this](std::span<std::uint8_t> into, std::size_t& got) { return receive(into, got); }) {
    enroll(state_);
  }
  ~Session() {
    finish();
    withdraw(state_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Every way a prompt ends without an answer comes through here: stop(), an ending signal
  // (every prompt of the process then), our own deadline, and the time the owner of the
  // Cancellation gave it.
  bool stopped() {
    if (!endedByUs_ && (interrupted() || pastTimeLimit())) {
      endedByUs_ = true;
      stopPrompt(*state_);
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stopped;
  }

  // An entry of this prompt was no PIN (see readPin).
  bool wrongEntry = false;

  // A prompt with a time-out is ended by us too (Outcome::stopped), a little after pinentry's
  // own would have ended it: a pinentry that never answers can't keep the run waiting.
  void endAfter(int timeoutSeconds) {
    if (timeoutSeconds > 0) {
      deadline_ = Clock::now() + std::chrono::seconds(timeoutSeconds) + deadlineGrace;
    }
  }

  bool start() {
    files::UniqueFd program = openPinentry(geteuid());
    if (!program) return false;
    return startProcess(program.get(), *state_, pid_, to_, from_);
  }

  Io send(const std::string& line) {
    std::string withEnd = line + '\n';
    std::size_t done = 0;
    while (done < withEnd.size()) {
      Io ready = waitFor(to_.get(), POLLOUT);
      if (ready != Io::ok) return ready;
      ssize_t written =
          writeWithoutSigpipe(to_.get(), withEnd.data() + done, withEnd.size() - done);
      if (written < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Io::eof;
      }
      done += static_cast<std::size_t>(written);
    }
    return Io::ok;
  }

  // Reads status and data lines up to the OK or ERR that answers one command. INQUIRE QUALITY
  // is answered through `quality` when there is one; any other inquiry is cancelled.
  assuan::Reply readReply(SecureBytes* data, const Request* request = nullptr) {
    return assuan::readReply(lines_, data, [this, request](std::string_view inquiry) {
      constexpr std::string_view keyword = "QUALITY ";
      SecureBytes pin;
      if (request == nullptr || !request->quality || !inquiry.starts_with(keyword)) {
        return send("CAN");
      }
      assuan::plusUnescapeInto(inquiry.substr(keyword.size()), pin);
      Io io = send("D " + std::to_string(request->quality(pin)));
      return io == Io::ok ? send("END") : io;
    });
  }

  // Sends BYE (unless stopped), then ends and reaps the process.
  void finish() {
    if (pid_ <= 0) return;
    bool wasStopped = stopped();
    auto deadline = Clock::now() + byeGrace;
    // The goodbye is read so pinentry does not write into a closed pipe; all of it is bounded
    // by the grace.
    byeDeadline_ = deadline;
    if (!wasStopped && send("BYE") == Io::ok) {
      std::string_view line;
      while (lines_.next(line) == Io::ok && !line.starts_with("OK") && !line.starts_with("ERR")) {
      }
    }
    to_.reset();
    from_.reset();
    if (wasStopped || stopped()) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      deadline = state_->stoppedAt + stopGrace;
    }
    endProcess(*state_, deadline);
    pid_ = 0;
  }

 private:
  // More of pinentry's output, as soon as some is there.
  Io receive(std::span<std::uint8_t> into, std::size_t& got) {
    while (true) {
      Io ready = waitFor(from_.get(), POLLIN);
      if (ready != Io::ok) return ready;
      ssize_t count = read(from_.get(), into.data(), into.size());
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) return Io::eof;
      got = static_cast<std::size_t>(count);
      return Io::ok;
    }
  }

  // Waits until `fd` is ready, the process's stop was asked, or the BYE grace ran out.
  Io waitFor(int fd, short events) {
    while (true) {
      if (stopped()) return Io::stopped;
      int timeout = -1;
      if (byeDeadline_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*byeDeadline_ - Clock::now());
        if (left.count() <= 0) return Io::eof;
        timeout = static_cast<int>(left.count());
      }
      if (auto limit = timeLimit()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now());
        int untilLimit = static_cast<int>(std::max<long long>(left.count(), 0) + 1);
        timeout = timeout < 0 ? untilLimit : std::min(timeout, untilLimit);
      }
      pollfd fds[3] = {
          {fd, events, 0}, {state_->wake.get(), POLLIN, 0}, {interruptionEvent(), POLLIN, 0}};
      int ready = poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return Io::eof;
      if (ready > 0 && fds[0].revents != 0) return Io::ok;  // POLLHUP/POLLERR show up as EOF
      // A wake that was no stop (a new time limit): taken, so the next poll waits again. The
      // flag is looked at after it, so a stop is never missed.
      if (ready > 0 && fds[1].revents != 0) {
        std::uint64_t count = 0;
        ssize_t ignored = read(state_->wake.get(), &count, sizeof count);
        (void)ignored;
      }
    }
  }

  // The earlier of our deadline and the Cancellation's stopAt.
  std::optional<Clock::time_point> timeLimit() {
    std::optional<Clock::time_point> limit = deadline_;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopAt && (!limit || *state_->stopAt < *limit)) limit = state_->stopAt;
    return limit;
  }

  bool pastTimeLimit() {
    auto limit = timeLimit();
    return limit && Clock::now() >= *limit;
  }

  std::shared_ptr<Cancellation::State> state_;
  pid_t pid_ = 0;
  files::UniqueFd to_;
  files::UniqueFd from_;
  std::optional<Clock::time_point> byeDeadline_;
  std::optional<Clock::time_point> deadline_;
  bool endedByUs_ = false;
  assuan::LineReader lines_;
};

// One setting command; nullopt when pinentry took it (or, when not `required`, answered it at
// all), else the outcome.
std::optional<Outcome> setting(Session& session, const std::string& line, bool required) {
  if (Io io = session.send(line); io != Io::ok) {
    return io == Io::stopped ? Outcome::stopped : Outcome::unavailable;
  }
  assuan::Reply reply = session.readReply(nullptr);
  if (reply.ok || (!required && reply.io == Io::ok)) return std::nullopt;
  Outcome outcome = assuan::failure(reply);
  // A refused setting means the prompt would not look as asked: don't show it.
  return outcome == Outcome::cancelled || outcome == Outcome::timedOut ? Outcome::unavailable
                                                                       : outcome;
}

// Starts pinentry and sets up the prompt; nullopt when that worked, else the outcome.
std::optional<Outcome> prepare(Session& session, const Request& request) {
  if (session.stopped()) return Outcome::stopped;
  if (!session.start()) return session.stopped() ? Outcome::stopped : Outcome::unavailable;

  assuan::Reply greeting = session.readReply(nullptr);
  if (!greeting.ok) return assuan::failure(greeting);

  // The user's language and character type, where a UTF-8 locale here names them.
  for (auto [option, category] :
       {std::pair{"lc-ctype=", LC_CTYPE}, {"lc-messages=", LC_MESSAGES}}) {
    if (auto stop = setting(session, commandLine("OPTION", option + userLocale(category)), false)) {
      return stop;
    }
  }
  if (auto tty = terminalName()) {
    if (auto stop = setting(session, commandLine("OPTION", "ttyname=" + *tty), false)) {
      return stop;
    }
    if (const char* term = std::getenv("TERM"); term != nullptr && *term != '\0') {
      if (auto stop =
              setting(session, commandLine("OPTION", std::string("ttytype=") + term), false)) {
        return stop;
      }
    }
  }
  struct Setting {
    const char* name;
    const std::string& text;
    bool always;
  };
  const Setting settings[] = {
      {"SETTITLE", request.title, false},        {"SETDESC", request.description, true},
      {"SETPROMPT", request.prompt, false},      {"SETOK", request.okLabel, false},
      {"SETCANCEL", request.cancelLabel, false}, {"SETERROR", request.error, false},
      {"SETREPEAT", request.repeat, false},
  };
  for (const auto& each : settings) {
    if (!each.always && each.text.empty()) continue;
    if (auto stop = setting(session, commandLine(each.name, each.text), true)) return stop;
  }
  // A flavour without the bar ignores these; a refusal only leaves the bar out.
  if (!request.qualityBar.empty()) {
    if (auto stop = setting(session, commandLine("SETQUALITYBAR", request.qualityBar), false)) {
      return stop;
    }
    if (!request.qualityTooltip.empty()) {
      if (auto stop =
              setting(session, commandLine("SETQUALITYBAR_TT", request.qualityTooltip), false)) {
        return stop;
      }
    }
  }
  // Older pinentries don't know it and show their own (English) mismatch text.
  if (!request.repeat.empty() && !request.repeatError.empty()) {
    if (auto stop = setting(session, commandLine("SETREPEATERROR", request.repeatError), false)) {
      return stop;
    }
  }
  // Always sent: pinentry-tty otherwise arms a 60 s alarm of its own.
  int timeout = request.timeoutSeconds > 0 ? request.timeoutSeconds : 0;
  if (auto stop = setting(session, "SETTIMEOUT " + std::to_string(timeout), true)) return stop;
  return std::nullopt;
}

// One GETPIN; the PIN goes into `pin`.
Outcome readPin(Session& session, const Request& request, SecureBytes& pin, bool& repeated) {
  Io sent = session.send("GETPIN");
  if (sent != Io::ok) return sent == Io::stopped ? Outcome::stopped : Outcome::unavailable;
  assuan::Reply reply = session.readReply(&pin, &request);
  if (session.stopped()) return Outcome::stopped;
  repeated = reply.repeated;
  Outcome outcome = assuan::pinOutcome(reply);
  // No password holds a NUL, and the C strings it goes on in would end there: what came is
  // a wrong entry, handed on as no PIN (as a mismatched repeat is).
  if (outcome == Outcome::pin && !pin.empty() &&
      std::memchr(pin.data(), 0, pin.size()) != nullptr) {
    pin.clear();
    repeated = false;
    session.wrongEntry = true;
  }
  return outcome;
}

}  // namespace

bool available() {
  return openPinentry(geteuid()).valid();
}

Result getPin(const Request& request, Cancellation* cancellation) {
  Result result;
  Session session(cancellation);
  session.endAfter(request.timeoutSeconds);
  if (auto early = prepare(session, request)) {
    result.outcome = *early;
    return result;
  }
  SecureBytes pin;
  bool repeated = false;
  result.outcome = readPin(session, request, pin, repeated);
  if (result.outcome != Outcome::pin) return result;
  if (!request.repeat.empty() && !repeated) {
    // This pinentry took SETREPEAT but asked once (pinentry-curses does): ask again under the
    // repeat label and compare the two entries here. pinentry clears the error line itself.
    if (auto stop = setting(session, commandLine("SETPROMPT", request.repeat), true)) {
      result.outcome = *stop;
      return result;
    }
    SecureBytes again;
    bool ignored = false;
    result.outcome = readPin(session, request, again, ignored);
    if (result.outcome != Outcome::pin) return result;
    repeated = pin == again && !session.wrongEntry;
    if (!repeated) pin.clear();
  }
  result.pin = std::move(pin);
  result.repeated = repeated;
  return result;
}

namespace {

Outcome askConfirm(const Request& request, Cancellation* cancellation, const char* command,
                   const std::function<void()>& shown = {}) {
  Session session(cancellation);
  session.endAfter(request.timeoutSeconds);
  if (auto early = prepare(session, request)) return *early;
  Io sent = session.send(command);
  if (sent != Io::ok) return sent == Io::stopped ? Outcome::stopped : Outcome::unavailable;
  if (shown) shown();
  assuan::Reply reply = session.readReply(nullptr);
  if (session.stopped()) return Outcome::stopped;
  return assuan::confirmOutcome(reply);
}

}  // namespace

Outcome confirm(const Request& request, Cancellation* cancellation) {
  return askConfirm(request, cancellation, "CONFIRM");
}

Outcome notice(const Request& request, Cancellation* cancellation,
               const std::function<void()>& shown) {
  return askConfirm(request, cancellation, "CONFIRM --one-button", shown);
}

}  // namespace pinentry
