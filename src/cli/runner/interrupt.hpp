// The user's interruption (SIGINT) as something a command can poll and wait for.
//
// The process-wide handler is installed the first time any SigintListener is polled and stays for the
// rest of the process: from then on SIGINT no longer ends the process, also after the listener is
// gone. A handler the host installed before is still called for every SIGINT. The handler only
// writes a byte to a pipe; a watcher thread turns bytes into a generation count and wakes waiters.
//
// Thread safety: a listener belongs to one task. The process-wide state may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/result.hpp"

namespace kestrane::cli::runner {

// "kestrane.runtime.signal": "failed to listen for interruption: {text}".
model::KestraneError signal_error(std::string_view text);

// A source of interruptions for a command driver.
class InterruptSource {
 public:
  virtual ~InterruptSource() = default;
  // Without waiting: nothing yet, success once interrupted, or the signal_error of a listener that
  // cannot listen.
  virtual std::optional<model::Result<void>> poll() = 0;
  // Completes when poll() may have something new; honours per-operation cancellation.
  virtual boost::asio::awaitable<void> changed() = 0;
};

// SIGINT of this process. An interruption counts when it arrives after this listener's first poll.
class SigintListener final : public InterruptSource {
 public:
  std::optional<model::Result<void>> poll() override;
  boost::asio::awaitable<void> changed() override;

 private:
  bool started_ = false;
  std::uint64_t baseline_ = 0;
};

// Test hook: an interruption source the caller triggers.
class ManualInterrupt final : public InterruptSource {
 public:
  ManualInterrupt();
  ~ManualInterrupt() override;
  void trigger();
  void fail(std::string_view text);
  std::optional<model::Result<void>> poll() override;
  boost::asio::awaitable<void> changed() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrane::cli::runner
