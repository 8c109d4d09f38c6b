// A capture job's cancellation token and its terminal decision (0 open, 1 cancel, 2 commit),
// changed only by compare-and-swap: exactly one of cancel and commit wins, and a job that has
// claimed its commit is never cancelled.
//
// Thread safety: shared by the job task, the pipeline, the registry and every canceller; every
// operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "async/cancellation.hpp"

namespace kestrane::core {

enum class TerminalDecision : std::uint8_t { Open = 0, Cancel = 1, Commit = 2 };

class JobControl {
 public:
  explicit JobControl(async::CancellationToken token) : token_(std::move(token)) {}

  const async::CancellationToken& token() const { return token_; }
  TerminalDecision decision() const;

  // Open -> cancel; cancels the token unless the commit was claimed.
  void request_cancel();
  // Compare-and-swap from open; returns the decision found (open means the swap happened).
  TerminalDecision try_decide(TerminalDecision to);

 private:
  async::CancellationToken token_;
  std::atomic<std::uint8_t> decision_{0};
};

}  // namespace kestrane::core
