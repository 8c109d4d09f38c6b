// An interruption of the process (SIGINT, SIGTERM or SIGHUP: a control-C, `timeout`, a CI cancel, a
// service manager, a closed terminal) as something a command can poll and wait for.
//
// The process-wide handlers are installed when the first SignalListener is made and stay for the rest
// of the process. While a listener exists a signal is only recorded, so the command can cancel, roll
// back and close its browser. While none exists, a signal whose previous disposition was the default
// ends the process as it would have (a control-C while credentials are read from a terminal still
// works); a handler the host installed before is called for every signal either way. The handler
// only writes the signal's number to a pipe; a watcher thread turns it into a generation count and
// wakes waiters.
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
  // The signal that interrupted, once poll() reported an interruption.
  virtual int signal_number() const;
};

// SIGINT, SIGTERM and SIGHUP of this process. An interruption counts when it arrives after this
// listener was made.
class SignalListener final : public InterruptSource {
 public:
  SignalListener();
  ~SignalListener() override;
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  std::optional<model::Result<void>> poll() override;
  boost::asio::awaitable<void> changed() override;
  int signal_number() const override { return signal_; }

 private:
  std::uint64_t baseline_ = 0;
  int signal_ = 0;
};

// The conventional name of an interrupting signal ("SIGTERM"), and back (0 for any other name).
std::string_view signal_name(int signal_number);
int signal_from_name(std::string_view name);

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
