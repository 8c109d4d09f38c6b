#include "core/runtime/job_control.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrane::core {

namespace {
TerminalDecision checked(std::uint8_t value) {
  if (value > 2) {
    std::fputs("internal error: entered unreachable code: terminal decision uses a closed value set\n", stderr);
    std::abort();
  }
  return static_cast<TerminalDecision>(value);
}
}  // namespace

TerminalDecision JobControl::decision() const { return checked(decision_.load()); }

TerminalDecision JobControl::try_decide(TerminalDecision to) {
  std::uint8_t expected = 0;
  decision_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
  return checked(expected);
}

void JobControl::request_cancel() {
  if (try_decide(TerminalDecision::Cancel) != TerminalDecision::Commit) token_.cancel();
}

}  // namespace kestrane::core
