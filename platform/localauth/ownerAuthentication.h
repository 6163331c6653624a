// Owner authentication through PAM, with every PAM prompt shown by pinentry.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace localauth {

inline constexpr const char* pamService = "ferrowick";
inline constexpr int maxTries = 3;

// What one approval shows, whatever its modules do. A module that only sends messages (a
// fingerprint reader waiting for a finger) gets a status prompt with the reason, its newest
// messages and one button that cancels.
inline constexpr int maxPrompts = 8;                  // password prompts; one more is a refusal
inline constexpr std::size_t maxMessages = 8;         // module messages kept, the newest
inline constexpr std::size_t maxMessageBytes = 1000;  // of one message; the rest is cut
// The status prompt comes this long after the first message that no prompt followed (a prompt
// that follows at once shows the message itself), and is replaced by one with newer messages
// no sooner than `statusCalm` after it came up.
inline constexpr auto statusDelay = std::chrono::milliseconds(250);
inline constexpr auto statusCalm = std::chrono::seconds(3);
// A module that has sent anything gets its approval only once the reason has been on screen:
// a password prompt the owner answered, or a status prompt up this long (counted from the
// moment the pinentry was asked to show it).
inline constexpr auto reasonShownFor = std::chrono::milliseconds(1500);

// How an approval ended: the one word for it, from its prompts up to the LAContext adapter,
// which turns it into the reply's code.
enum class Outcome {
  approved,     // both pam_authenticate and pam_acct_mgmt said PAM_SUCCESS
  denied,       // wrong password (every try), account refused, too many prompts, another failure
  cancelled,    // the owner cancelled a prompt (the status prompt's button included)
  timedOut,     // the deadline passed
  unavailable,  // no user, no PAM service, no thread, or no prompt could be shown
  stopped,      // ended from outside: the context's invalidation, or an ending signal
};

struct Evaluation {
  std::string reason;       // shown as the prompt's description (lines broken to fit)
  std::string cancelLabel;  // the prompt's cancel button
  std::chrono::steady_clock::time_point deadline;
};

// One approval. It ends exactly once, through end(), by whichever comes first: PAM's verdict
// on the thread that runs it, the owner at the status prompt, the deadline, an ending signal
// during any of its prompts, or the context's invalidation. Every later end changes nothing.
class Approval {
 public:
  using Reply = std::function<void(Outcome)>;
  Approval(Evaluation evaluation, Reply reply);
  ~Approval();
  Approval(const Approval&) = delete;
  Approval& operator=(const Approval&) = delete;

  // Runs the PAM conversation on this thread and ends the approval with its verdict. A module
  // that still waits (for a finger) when the approval ended otherwise keeps this thread until
  // it returns; nothing is shown any more, and its verdict is not used.
  void run();

  // Ends the approval with `outcome` unless it has ended: its prompts close, and the reply is
  // called, once, on the calling thread. Any thread, any time.
  void end(Outcome outcome);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The name of the user running this process; empty when it has none.
std::string currentUserName();

// Whether PAM accepts a transaction for our service and user and pinentry is on PATH.
bool ownerAuthenticationPossible();

}  // namespace localauth
