// PAM rules this file keeps:
// - the user is the one running us (getuid), never a name from outside;
// - pam_authenticate refuses an empty password (Debian's common-auth has nullok);
// - replies are calloc'd for PAM to free, and wiped and freed by us on every failure path;
// - a wrong password is retried, anything the user did (cancel) or could not do (no prompt)
//   ends the approval at once;
// - nothing is approved unseen: once a module has sent anything, the reason must have been on
//   screen before its success counts (a password prompt the owner answered, or a status prompt
//   up for reasonShownFor); a module that shows a message and then waits without a prompt (a
//   fingerprint reader, a security key) gets a status prompt with the reason, its messages and
//   a cancel button, closed before PAM's next prompt or verdict;
// - whatever a module sends, memory and prompts stay bounded (see the header's limits).
//
// Threads: PAM runs on the thread that calls Approval::run, and that thread ends the approval
// with PAM's verdict. A status prompt runs on one more thread, started the first time a module
// sends only messages; it also ends the approval at the deadline. Both, the context's
// invalidation and an ending signal during any prompt end it through Approval::end, which lets
// the first one through. They share one State, held by shared pointers. A run that ends while
// PAM's thread is still in the transaction gives it a moment at exit (givePamAMomentAtExit).
#include "platform/localauth/ownerAuthentication.h"

#include <libintl.h>
#include <locale.h>
#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/localauth/pamLibrary.h"
#include "platform/localauth/pamService.h"
#include "platform/pinentry/Pinentry.h"
#include "platform/pinentry/promptText.h"

namespace localauth {

using Clock = std::chrono::steady_clock;

namespace {

// Shown above the prompt after a wrong password, when PAM gave no message of its own.
constexpr const char* retryMessage = "密码不正确，请重试。";
constexpr const char* promptTitle = "Ferrowick";
constexpr const char* approveLabel = "允许";

struct Message {
  std::uint64_t number;  // in the order received, from 1
  bool error;            // PAM_ERROR_MSG (else PAM_TEXT_INFO)
  std::string text;
};

}  // namespace

struct Approval::State {
  Evaluation evaluation;
  Reply reply;
  pinentry::Cancellation prompts;  // the password prompts, shown on PAM's thread

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;

  // The module messages since the last password prompt, the newest maxMessages of them.
  std::deque<Message> recent;
  std::uint64_t received = 0;        // messages received so far
  std::uint64_t shownThrough = 0;    // the last one a prompt has shown
  bool reasonSeen = false;           // see reasonShownFor
  bool conversed = false;            // PAM called the conversation at all
  bool retrying = false;             // a wrong password was given: the next prompt says so
  int asked = 0;                     // password prompts so far
  int promptsUp = 0;                 // prompts running now (a password prompt, a status prompt)
  std::optional<Outcome> unreplied;  // ended while a prompt was still closing

  // The status prompt. Its thread runs from the first message-only conversation to the end.
  bool statusThread = false;
  bool wanted = false;  // messages wait for a status prompt
  bool urgent = false;  // and a verdict waits for it: no pause
  bool final = false;   // PAM refused: it says why, and its button just closes it
  Clock::time_point wantedSince;
  std::optional<Clock::time_point> lastOpened;
  std::shared_ptr<pinentry::Cancellation> status;  // the status prompt up (or coming up)
  std::optional<Clock::time_point> shownAt;        // when it was asked to show
};

namespace {

using State = Approval::State;
using Lock = std::unique_lock<std::mutex>;

// Calls the reply, once, and lets it go (with what it holds of the caller's).
void deliver(State& state, Lock& lock, Outcome outcome) {
  Approval::Reply reply = std::move(state.reply);
  state.reply = nullptr;
  lock.unlock();
  if (reply) reply(outcome);
  reply = nullptr;
  lock.lock();
}

// Ends the approval (see Approval::end); `lock` is held, and held again on return. Its prompts
// are stopped at once; the reply waits until the ones still up are gone (their pinentry ended
// and reaped, the terminal given back), which the stop's grace bounds.
void finish(State& state, Lock& lock, Outcome outcome) {
  if (state.ended) return;
  state.ended = true;
  state.prompts.stop();
  if (state.status) state.status->stop();
  state.changed.notify_all();
  if (state.promptsUp > 0) {
    state.unreplied = outcome;
    return;
  }
  deliver(state, lock, outcome);
}

// A prompt is up from here until promptClosed().
void promptOpened(State& state) {
  ++state.promptsUp;
}

void promptClosed(State& state, Lock& lock) {
  --state.promptsUp;
  state.changed.notify_all();
  if (state.promptsUp == 0 && state.unreplied) {
    Outcome outcome = *state.unreplied;
    state.unreplied.reset();
    deliver(state, lock, outcome);
  }
}

std::optional<int> secondsLeft(const Evaluation& evaluation) {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(evaluation.deadline - Clock::now());
  if (left.count() < 1) return std::nullopt;
  return static_cast<int>(left.count());
}

// What a prompt that gave no answer makes of the approval: the one translation of a pinentry's
// outcome, for the password prompts and the status prompt alike. A stopped prompt was ended by
// the approval's end, an ending signal, or our own cut-off at its time-out.
Outcome endingOf(pinentry::Outcome prompt, const Evaluation& evaluation) {
  switch (prompt) {
    case pinentry::Outcome::confirmed:  // the status prompt's one button is the cancel
    case pinentry::Outcome::cancelled:
      return Outcome::cancelled;
    case pinentry::Outcome::timedOut:
      return Outcome::timedOut;
    case pinentry::Outcome::stopped:
      return Clock::now() >= evaluation.deadline ? Outcome::timedOut : Outcome::stopped;
    case pinentry::Outcome::pin:
    case pinentry::Outcome::unavailable:
      break;
  }
  return Outcome::unavailable;  // the owner can't be shown what is asked: don't go on
}

void appendLine(std::string& to, const std::string& text) {
  if (text.empty()) return;
  if (!to.empty()) to += '\n';
  to += text;
}

// A message cut to maxMessageBytes at a character boundary.
std::string keptText(const char* text) {
  std::string kept = text != nullptr ? text : "";
  if (kept.size() <= maxMessageBytes) return kept;
  std::size_t size = maxMessageBytes;
  while (size > 0 && (static_cast<unsigned char>(kept[size]) & 0xC0) == 0x80) --size;
  kept.resize(size);
  return kept + "…";
}

// "Password: " becomes "Password", "密码：" becomes "密码": pinentry adds its own separator.
std::string promptText(const char* text) {
  std::string prompt = text != nullptr ? text : "";
  constexpr std::string_view fullWidthColon = "：";
  while (!prompt.empty()) {
    if (prompt.back() == ' ' || prompt.back() == ':') {
      prompt.pop_back();
    } else if (prompt.ends_with(fullWidthColon)) {
      prompt.resize(prompt.size() - fullWidthColon.size());
    } else {
      break;
    }
  }
  return prompt;
}

void wipeReplies(pam_response* replies, int count) {
  if (replies == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp != nullptr) {
      sodium_memzero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
}

std::string describe(const Evaluation& evaluation, const std::string& messages) {
  std::string text = evaluation.reason;
  if (!messages.empty()) text += "\n\n" + messages;
  return pinentry::breakLines(text);
}

void statusLoop(std::shared_ptr<State> shared);

// Starts the status prompt's thread unless it runs; false when it can't be started.
bool statusThreadRuns(const std::shared_ptr<State>& shared) {
  if (shared->statusThread) return true;
  try {
    std::thread(statusLoop, shared).detach();
  } catch (const std::exception&) {
    return false;
  }
  shared->statusThread = true;
  return true;
}

// Asks for a status prompt with the messages kept: after the pause, or at once when `urgent`.
void wantStatus(const std::shared_ptr<State>& shared, Lock& lock, bool urgent) {
  State& state = *shared;
  if (state.ended) return;
  if (!state.wanted && !state.status) state.wantedSince = Clock::now();
  state.wanted = true;
  state.urgent = state.urgent || urgent;
  // One already up gives way to a newer one, at a calm pace.
  if (state.status && state.lastOpened) state.status->stopAt(*state.lastOpened + statusCalm);
  if (!statusThreadRuns(shared)) {
    finish(state, lock, Outcome::unavailable);
    return;
  }
  state.changed.notify_all();
}

// Ends the status prompt, if one is up, and waits until its pinentry is gone: PAM moved on.
void closeStatus(State& state, Lock& lock) {
  state.wanted = false;
  state.urgent = false;
  if (state.status) state.status->stop();
  state.changed.wait(lock, [&] { return !state.status; });
}

void keep(State& state, bool error, const char* text) {
  state.recent.push_back({++state.received, error, keptText(text)});
  while (state.recent.size() > maxMessages) state.recent.pop_front();
}

// The kept messages numbered above `after`: the errors and the others, each joined by lines.
std::pair<std::string, std::string> messagesAfter(const State& state, std::uint64_t after) {
  std::pair<std::string, std::string> texts;
  for (const Message& message : state.recent) {
    if (message.number <= after) continue;
    appendLine(message.error ? texts.first : texts.second, message.text);
  }
  return texts;
}

// The status prompt's thread: shows the kept messages while a module waits, replaces the
// prompt when newer ones came (no sooner than statusCalm after it came up), and ends the
// approval when the owner answers it, it can't be shown, a signal ends it, or the deadline
// passes. An event loop on the State's condition: it sleeps until something changes or the next
// time it must act.
void statusLoop(std::shared_ptr<State> shared) {
  State& state = *shared;
  const Evaluation& evaluation = state.evaluation;
  Lock lock(state.mutex);
  while (!state.ended) {
    auto now = Clock::now();
    if (now >= evaluation.deadline) {
      finish(state, lock, Outcome::timedOut);
      return;
    }
    if (!state.wanted) {
      state.changed.wait_until(lock, evaluation.deadline);
      continue;
    }
    auto openAt = now;
    if (!state.urgent && !state.final) {
      openAt = state.wantedSince + statusDelay;
      if (state.lastOpened) openAt = std::max(openAt, *state.lastOpened + statusCalm);
    }
    if (now < openAt) {
      state.changed.wait_until(lock, std::min(openAt, evaluation.deadline));
      continue;
    }
    std::optional<int> left = secondsLeft(evaluation);
    if (!left) {
      finish(state, lock, Outcome::timedOut);
      return;
    }
    pinentry::Request request;
    request.title = promptTitle;
    auto [errors, infos] = messagesAfter(state, 0);
    appendLine(errors, infos);
    request.description = describe(evaluation, errors);
    request.okLabel = evaluation.cancelLabel;
    request.timeoutSeconds = *left;
    const bool final = state.final;
    const std::uint64_t showing = state.received;
    auto stop = std::make_shared<pinentry::Cancellation>();
    state.status = stop;
    state.wanted = false;
    state.urgent = false;
    state.lastOpened = now;
    state.shownAt.reset();
    promptOpened(state);
    lock.unlock();

    pinentry::Outcome outcome = pinentry::notice(request, stop.get(), [&] {
      std::lock_guard<std::mutex> shownLock(state.mutex);
      state.shownAt = Clock::now();
      state.shownThrough = std::max(state.shownThrough, showing);
      state.changed.notify_all();
    });

    lock.lock();
    if (state.shownAt && Clock::now() >= *state.shownAt + reasonShownFor) state.reasonSeen = true;
    state.status.reset();
    state.shownAt.reset();
    promptClosed(state, lock);
    if (state.ended) return;
    // Given way to a newer one, or closed because PAM moved on: not the approval's end.
    if (outcome == pinentry::Outcome::stopped && !pinentry::interrupted() &&
        Clock::now() < evaluation.deadline) {
      continue;
    }
    const bool closed =
        outcome == pinentry::Outcome::confirmed || outcome == pinentry::Outcome::cancelled;
    finish(state, lock, final && closed ? Outcome::denied : endingOf(outcome, evaluation));
    return;
  }
}

// PAM's success counts once the reason has been on screen (see reasonShownFor): a status prompt
// is shown at once if none is up, and the success waits for it. False if the approval ended
// meanwhile (the owner cancelled it, it could not be shown, time ran out).
bool reasonShown(const std::shared_ptr<State>& shared, Lock& lock) {
  State& state = *shared;
  while (!state.ended) {
    if (state.reasonSeen) return true;
    auto now = Clock::now();
    if (now >= state.evaluation.deadline) return false;
    auto wakeAt = state.evaluation.deadline;
    if (state.status && state.shownAt) {
      if (now >= *state.shownAt + reasonShownFor) {
        state.reasonSeen = true;
        return true;
      }
      wakeAt = std::min(wakeAt, *state.shownAt + reasonShownFor);
    } else if (!state.status && !state.wanted) {
      wantStatus(shared, lock, true);
      continue;
    } else {
      state.urgent = true;
      state.changed.notify_all();
    }
    state.changed.wait_until(lock, wakeAt);
  }
  return false;
}

// After a refusal: messages no prompt has shown yet (an expired password, a locked account)
// get a status prompt at once, which stays until the owner closes it or time runs out; then
// the approval ends (denied). Otherwise the status prompt just closes.
void tellWhyRefused(const std::shared_ptr<State>& shared, Lock& lock) {
  State& state = *shared;
  if (state.ended) return;
  if (state.received <= state.shownThrough) {
    closeStatus(state, lock);
    return;
  }
  state.final = true;
  if (state.status) state.status->stop();  // one with older messages gives way at once
  wantStatus(shared, lock, true);
  state.changed.wait(lock, [&] { return state.ended; });
}

struct Conversation {
  std::shared_ptr<State> shared;
};

// One GETPIN for one PAM prompt; the answer in malloc'd memory for PAM, or null (the approval
// has ended then).
char* ask(const std::shared_ptr<State>& shared, const pam_message& message) {
  State& state = *shared;
  const Evaluation& evaluation = state.evaluation;
  Lock lock(state.mutex);
  if (state.ended) return nullptr;
  if (state.asked >= maxPrompts) {
    finish(state, lock, Outcome::denied);
    return nullptr;
  }
  std::optional<int> left = secondsLeft(evaluation);
  if (!left) {
    finish(state, lock, Outcome::timedOut);
    return nullptr;
  }
  ++state.asked;
  auto [errors, infos] = messagesAfter(state, state.shownThrough);
  if (errors.empty() && state.retrying) errors = retryMessage;
  state.retrying = false;
  state.recent.clear();
  state.shownThrough = state.received;
  promptOpened(state);
  lock.unlock();

  pinentry::Request request;
  request.title = promptTitle;
  request.description = describe(evaluation, infos);
  request.prompt = promptText(message.msg);
  request.okLabel = approveLabel;
  request.cancelLabel = evaluation.cancelLabel;
  request.error = pinentry::breakLines(errors);
  request.timeoutSeconds = *left;  // whole seconds, within the time left
  pinentry::Result result = pinentry::getPin(request, &state.prompts);

  lock.lock();
  promptClosed(state, lock);
  if (result.outcome != pinentry::Outcome::pin) {
    finish(state, lock, endingOf(result.outcome, evaluation));
    return nullptr;
  }
  state.reasonSeen = true;
  auto* answer = static_cast<char*>(std::malloc(result.pin.size() + 1));
  if (answer == nullptr) {
    finish(state, lock, Outcome::unavailable);
    return nullptr;
  }
  if (!result.pin.empty()) std::memcpy(answer, result.pin.data(), result.pin.size());
  answer[result.pin.size()] = '\0';
  return answer;
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const std::shared_ptr<State>& shared = static_cast<Conversation*>(data)->shared;
  State& state = *shared;
  if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || responses == nullptr) {
    return PAM_CONV_ERR;
  }
  *responses = nullptr;
  bool prompts = false;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        prompts = true;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:  // binary prompts and the like: nothing we can show
        return PAM_CONV_ERR;
    }
  }
  {
    Lock lock(state.mutex);
    if (state.ended) return PAM_CONV_ERR;  // nothing is shown any more
    state.conversed = true;
    // PAM moved on: the status prompt goes first.
    if (prompts) closeStatus(state, lock);
  }
  auto* replies = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const pam_message& message = *messages[i];
    if (message.msg_style == PAM_PROMPT_ECHO_OFF || message.msg_style == PAM_PROMPT_ECHO_ON) {
      replies[i].resp = ask(shared, message);
      if (replies[i].resp == nullptr) {
        wipeReplies(replies, count);
        return PAM_CONV_ERR;
      }
    } else if (message.msg != nullptr && *message.msg != '\0') {
      Lock lock(state.mutex);
      keep(state, message.msg_style == PAM_ERROR_MSG, message.msg);
    }
  }
  // Only messages: the module may now wait for a finger or a touch without asking anything.
  if (!prompts) {
    Lock lock(state.mutex);
    if (state.received > state.shownThrough) wantStatus(shared, lock, false);
  }
  *responses = replies;
  return PAM_SUCCESS;
}

int noConversation(int, const pam_message**, pam_response**, void*) {
  return PAM_CONV_ERR;
}

bool hasEnded(State& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.ended;
}

Outcome transaction(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  const PamLibrary* pam = pamLibrary();
  if (pam == nullptr) return Outcome::unavailable;
  std::string user = currentUserName();
  if (user.empty()) return Outcome::unavailable;
  Conversation conversation{shared};
  pam_conv conv{converse, &conversation};
  pam_handle_t* handle = nullptr;
  int status = pam->start(pamService, user.c_str(), &conv, &handle);
  if (status != PAM_SUCCESS) {
    if (handle != nullptr) pam->end(handle, status);
    return Outcome::unavailable;
  }
  for (int tries = 1;; ++tries) {
    status = pam->authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS || hasEnded(state) || status != PAM_AUTH_ERR || tries == maxTries ||
        Clock::now() >= state.evaluation.deadline) {
      break;
    }
    Lock lock(state.mutex);
    state.retrying = true;
  }
  if (status == PAM_SUCCESS && !hasEnded(state)) status = pam->accountManagement(handle, 0);
  pam->end(handle, status);

  Lock lock(state.mutex);
  if (state.ended) return Outcome::stopped;  // not used: the approval has its outcome
  if (status == PAM_SUCCESS) {
    if (state.conversed && !reasonShown(shared, lock)) return Outcome::timedOut;
    closeStatus(state, lock);
    // A signal that came before the success got through ends the approval, as it would have
    // a moment earlier through the prompt it stopped.
    if (pinentry::interrupted()) return Outcome::stopped;
    return Outcome::approved;
  }
  tellWhyRefused(shared, lock);
  // Refused without a word to anyone: with our service file in place that is its policy;
  // without it PAM ran its fallback, and nobody could have been asked.
  if (!state.conversed && !pamServiceInstalled(pamService)) return Outcome::unavailable;
  return Outcome::denied;
}

// PAM's prompts and messages in the owner's language. Only the message category is taken from
// the environment: the tool's own texts and its parsing stay as they are. gettext converts a
// translation to the character type's charset, ASCII here, so the domains of the modules we
// know are asked for UTF-8, which is what pinentry is sent.
void usePamTranslations() {
  static std::once_flag once;
  std::call_once(once, [] {
    setlocale(LC_MESSAGES, "");
    bind_textdomain_codeset("Linux-PAM", "UTF-8");
    bind_textdomain_codeset("fprintd", "UTF-8");
  });
}

}  // namespace

std::string currentUserName() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return found->pw_name;
}

bool ownerAuthenticationPossible() {
  if (!pinentry::available()) return false;
  const PamLibrary* pam = pamLibrary();
  if (pam == nullptr) return false;
  std::string user = currentUserName();
  if (user.empty()) return false;
  pam_conv conv{noConversation, nullptr};
  pam_handle_t* handle = nullptr;
  int status = pam->start(pamService, user.c_str(), &conv, &handle);
  if (handle != nullptr) pam->end(handle, status);
  return status == PAM_SUCCESS;
}

namespace {

// PAM transactions still running in this process, for its exit: an approval may end (the
// owner cancelled, a signal) while PAM's thread is still unwinding in libpam or a module, and
// an exit that tore libraries down under it could crash the run after its line was written.
// The exit gives them this long; a module that waits longer (for a finger) is left waiting.
constexpr auto pamEndLimit = std::chrono::milliseconds(300);

struct RunningTransactions {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};

RunningTransactions& runningTransactions() {
  static auto* running = new RunningTransactions;  // never destroyed: used at exit
  return *running;
}

void givePamAMomentAtExit() {
  RunningTransactions& running = runningTransactions();
  Lock lock(running.mutex);
  running.ended.wait_for(lock, pamEndLimit, [&] { return running.count == 0; });
}

}  // namespace

Approval::Approval(Evaluation evaluation, Reply reply) : state_(std::make_shared<State>()) {
  state_->evaluation = std::move(evaluation);
  state_->reply = std::move(reply);
}

Approval::~Approval() = default;

void Approval::run() {
  // Registered before this approval's first prompt registers the prompts' own exit handler,
  // so an exit closes the prompts first and then gives PAM its moment.
  static const bool registered = std::atexit(givePamAMomentAtExit) == 0;
  (void)registered;
  RunningTransactions& running = runningTransactions();
  {
    std::lock_guard<std::mutex> lock(running.mutex);
    ++running.count;
  }
  usePamTranslations();
  Outcome verdict = transaction(state_);
  {
    std::lock_guard<std::mutex> lock(running.mutex);
    --running.count;
  }
  running.ended.notify_all();
  end(verdict);
}

void Approval::end(Outcome outcome) {
  Lock lock(state_->mutex);
  finish(*state_, lock, outcome);
}

}  // namespace localauth
