#include "platform/appkit/gtk/burstGuard.h"

namespace dialogs {

namespace {
// An event time further back than this is taken for another clock's.
constexpr std::int64_t plausibleAgeMs = 60 * 1000;
// Nor may it be ahead of ours by more than rounding.
constexpr std::int64_t plausibleLeadMs = 50;
}  // namespace

void BurstGuard::focused(std::int64_t now) {
  if (!guardEnd_) guardEnd_ = now + guardMs_;
}

std::int64_t BurstGuard::momentOf(std::uint32_t eventTime, std::int64_t now) {
  if (eventTime == 0) return now;
  // Time stamps are milliseconds that wrap at 32 bits.
  auto age = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - eventTime);
  if (age < -plausibleLeadMs || age > plausibleAgeMs) return now;
  return age < 0 ? now : now - age;
}

std::int64_t BurstGuard::gapSinceLastDropped(const Press& press) const {
  // The sender's own clock says best how far apart two keys were typed.
  if (press.eventTime != 0 && lastDropped_->eventTime != 0) {
    return static_cast<std::int32_t>(press.eventTime - lastDropped_->eventTime);
  }
  return press.moment - lastDropped_->moment;
}

bool BurstGuard::keyPressed(std::uint32_t eventTime, std::int64_t now) {
  if (taking_) return true;
  Press press{eventTime, momentOf(eventTime, now)};
  bool inGuard = !guardEnd_ || press.moment < *guardEnd_;
  bool inBurst = lastDropped_ && gapSinceLastDropped(press) < quietMs_;
  if (!inGuard && !inBurst) {
    taking_ = true;
    return true;
  }
  lastDropped_ = press;
  return false;
}

void BurstGuard::heldKeyRepeated(std::uint32_t eventTime, std::int64_t now) {
  lastDropped_ = Press{eventTime, momentOf(eventTime, now)};
}

bool BurstGuard::ready(std::int64_t now) const {
  if (taking_) return true;
  if (!guardEnd_ || now < *guardEnd_) return false;
  return !lastDropped_ || now - lastDropped_->moment >= quietMs_;
}

std::optional<std::int64_t> BurstGuard::nextChange(std::int64_t now) const {
  if (!guardEnd_ || ready(now)) return std::nullopt;
  std::int64_t when = *guardEnd_;
  if (lastDropped_ && lastDropped_->moment + quietMs_ > when)
    when = lastDropped_->moment + quietMs_;
  return when;
}

}  // namespace dialogs
