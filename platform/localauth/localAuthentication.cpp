// LAContext on Linux: PAM authenticates the device owner, pinentry shows PAM's prompts.
// An evaluation is one localauth::Approval, run on a detached thread of its own that holds it
// by a shared pointer, so it may outlive the context (and the context may go away mid-prompt).
// Its outcome becomes the reply's code here, and only here.
#include "Ferrowick/interaction/LocalAuthentication.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/localauth/ownerAuthentication.h"

namespace {

// Measured from the start of the evaluation; the caller's own wait starts a little later,
// so pinentry's time-out always comes first and the prompt closes itself.
constexpr auto evaluationTime = std::chrono::seconds(LAEvaluationTimeLimitSeconds);

NSError errorFor(localauth::Outcome outcome) {
  switch (outcome) {
    case localauth::Outcome::approved:
      return {};
    case localauth::Outcome::denied:
      return {LAErrorAuthenticationFailed, "Authentication failed"};
    case localauth::Outcome::cancelled:
      return {LAErrorUserCancel, "Cancelled by the user"};
    case localauth::Outcome::timedOut:
      return {LAErrorSystemCancel, "Timed out"};
    case localauth::Outcome::stopped:
      return {LAErrorAppCancel, "Invalidated"};
    case localauth::Outcome::unavailable:
      break;
  }
  return {LAErrorNotInteractive, "No prompt can be shown"};
}

}  // namespace

struct LAContext::Impl {
  std::string cancelTitle;
  std::mutex mutex;
  bool invalidated = false;
  std::shared_ptr<localauth::Approval> approval;  // the evaluation started, if any
};

LAContext::LAContext() : impl_(new Impl) {}

// A context that goes away ends its pending evaluation, as invalidate does.
LAContext::~LAContext() {
  invalidate();
}

void LAContext::setLocalizedCancelTitle(std::string_view title) {
  impl_->cancelTitle = std::string(title);
}

bool LAContext::canEvaluatePolicy(LAPolicy policy, NSError* error) {
  if (policy == LAPolicyDeviceOwnerAuthentication && localauth::ownerAuthenticationPossible()) {
    return true;
  }
  if (error != nullptr) *error = {LAErrorPasscodeNotSet, "Owner authentication unavailable"};
  return false;
}

void LAContext::evaluatePolicy(LAPolicy policy, std::string_view localizedReason, Reply reply) {
  localauth::Evaluation evaluation{std::string(localizedReason), impl_->cancelTitle,
                                   std::chrono::steady_clock::now() + evaluationTime};
  auto approval = std::make_shared<localauth::Approval>(
      std::move(evaluation), [reply = std::move(reply)](localauth::Outcome outcome) {
        const bool approved = outcome == localauth::Outcome::approved;
        NSError error = errorFor(outcome);
        reply(approved, approved ? nullptr : &error);
      });
  bool invalidated;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    invalidated = impl_->invalidated;
    impl_->approval = approval;
  }
  if (invalidated) return approval->end(localauth::Outcome::stopped);
  if (policy != LAPolicyDeviceOwnerAuthentication) {
    return approval->end(localauth::Outcome::unavailable);
  }
  try {
    std::thread([approval] { approval->run(); }).detach();
  } catch (const std::exception&) {
    approval->end(localauth::Outcome::unavailable);
  }
}

void LAContext::invalidate() {
  std::shared_ptr<localauth::Approval> approval;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->invalidated = true;
    approval = impl_->approval;
  }
  if (approval) approval->end(localauth::Outcome::stopped);
}
