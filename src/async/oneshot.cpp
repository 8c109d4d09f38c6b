/*
 * Non-template oneshot core: a waiter is ready once a value is present, closed once the sender
 * finished without one.
 */
#include "async/oneshot.hpp"

namespace kestrane::async::detail {

std::optional<WakeStatus> OneshotCore::poll_locked(Waiter&) {
  if (has_value_) return WakeStatus::ready;
  if (sender_done_) return WakeStatus::closed;
  return std::nullopt;
}

void OneshotCore::sender_gone() {
  Wakeups wake;
  std::lock_guard lock(mutex);
  // put already set sender_done_, so a send is never followed by a closed wake.
  if (sender_done_) return;
  sender_done_ = true;
  wake_all_locked(wake, WakeStatus::closed);
}

void OneshotCore::receiver_gone() {
  std::lock_guard lock(mutex);
  receiver_alive_ = false;
}

}  // namespace kestrane::async::detail
