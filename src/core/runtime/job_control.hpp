// A capture job's cancellation token, its terminal decision (0 open, 1 cancel, 2 commit), changed
// only by compare-and-swap: exactly one of cancel and commit wins, and a job that has claimed its
// commit is never cancelled; and the clock of its total deadline.
//
// Thread safety: shared by the job task, the pipeline, the registry and every canceller; every
// operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/notify.hpp"

namespace kestrane::core {

// The running time of a job against its total deadline. It stops while the job waits in the queue
// for a browser context: with more jobs than contexts a job's deadline measures its own capture, not
// its place behind the others.
class JobDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the running time is read from; tests drive their own.
  using Now = std::function<Clock::time_point()>;

  JobDeadline() : JobDeadline([] { return Clock::now(); }) {}
  explicit JobDeadline(Now now) : now_(std::move(now)) {}

  // Restarts the clock stopped by pause() when it goes.
  class Paused {
   public:
    explicit Paused(JobDeadline* owner) : owner_(owner) {}
    Paused(Paused&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Paused& operator=(Paused&&) = delete;
    ~Paused() {
      if (owner_ != nullptr) owner_->resume();
    }

   private:
    JobDeadline* owner_;
  };

  // Starts the clock with `limit_ms` milliseconds of running time.
  void start(std::uint64_t limit_ms);
  // Stops the clock until the guard goes; pauses may overlap.
  [[nodiscard]] Paused pause();
  // Whether the running time has reached the limit (never before start()).
  bool passed() const;
  // Ends once passed() holds.
  boost::asio::awaitable<void> reached() const;

 private:
  void resume();
  // The running time left; nothing before start().
  std::optional<Clock::duration> left_locked() const;

  const Now now_;
  mutable std::mutex mutex_;
  bool started_ = false;
  unsigned paused_ = 0;
  Clock::time_point running_since_{};
  Clock::duration left_{};
  async::Notify changed_;
};

enum class TerminalDecision : std::uint8_t { Open = 0, Cancel = 1, Commit = 2 };

class JobControl {
 public:
  explicit JobControl(async::CancellationToken token) : token_(std::move(token)) {}

  const async::CancellationToken& token() const { return token_; }
  TerminalDecision decision() const;

  // Open -> cancel; cancels the token unless the commit was claimed.
  void request_cancel();
  JobDeadline& deadline() { return deadline_; }
  // Compare-and-swap from open; returns the decision found (open means the swap happened).
  TerminalDecision try_decide(TerminalDecision to);

 private:
  async::CancellationToken token_;
  std::atomic<std::uint8_t> decision_{0};
  JobDeadline deadline_;
};

}  // namespace kestrane::core
