// CancellationToken: one node of a cancellation tree (engine root -> job -> pipeline ...).
//
// Cancelling a token cancels every token derived from it, now or later; cancelling a child leaves
// its parent alone. Copies share one node. A child keeps its ancestors alive, so cancelling the
// root reaches it even when the intermediate handles are gone.
//   co_await token.cancelled();                       // completes once cancelled
//   auto out = co_await race_cancel(token, work());   // see race.hpp
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kestrane::async {

namespace detail {
class TokenNode;
}

class DropGuard;

class CancellationToken {
 public:
  // A new root.
  CancellationToken();

  // A token cancelled with this one (already cancelled if this one is).
  CancellationToken child() const;
  // Idempotent; wakes every `cancelled()` wait of this token and its descendants.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled; throws boost::system::system_error(operation_aborted)
  // on per-operation cancellation.
  boost::asio::awaitable<void> cancelled() const;

  // A guard that cancels this token when destroyed.
  DropGuard drop_guard() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.node_ == b.node_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

// Cancels the token when destroyed, unless disarmed.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)), armed_(true) {}
  DropGuard(DropGuard&& other) noexcept : token_(other.token_), armed_(other.armed_) { other.armed_ = false; }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  DropGuard& operator=(DropGuard&&) = delete;
  ~DropGuard() {
    if (armed_) token_.cancel();
  }
  // Keeps the token uncancelled; returns it.
  CancellationToken disarm() {
    armed_ = false;
    return token_;
  }

 private:
  CancellationToken token_;
  bool armed_;
};

inline DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

}  // namespace kestrane::async
