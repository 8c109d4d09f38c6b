#include "async/cancellation.hpp"

#include <atomic>
#include <vector>

#include "async/detail/parking.hpp"

namespace kestrane::async {

namespace detail {

class TokenNode final : public WaitList {
 public:
  explicit TokenNode(std::shared_ptr<TokenNode> parent) : parent_(std::move(parent)) {}

  std::optional<WakeStatus> poll_locked(Waiter&) override {
    if (cancelled) return WakeStatus::ready;
    return std::nullopt;
  }

  // Registers a child unless this node is already cancelled.
  bool adopt(const std::shared_ptr<TokenNode>& child) {
    std::lock_guard lock(mutex);
    if (cancelled) return false;
    if (children_.size() >= compact_at_) {
      // Dropped children leave expired entries; sweep them before the list doubles.
      std::erase_if(children_, [](const std::weak_ptr<TokenNode>& c) { return c.expired(); });
      compact_at_ = std::max<std::size_t>(8, children_.size() * 2);
    }
    children_.push_back(child);
    return true;
  }

  // Cancels this node and its subtree (iteratively: trees can be deep).
  static void cancel_tree(const std::shared_ptr<TokenNode>& root) {
    std::vector<std::shared_ptr<TokenNode>> pending{root};
    while (!pending.empty()) {
      std::shared_ptr<TokenNode> node = std::move(pending.back());
      pending.pop_back();
      Wakeups wake;
      std::vector<std::weak_ptr<TokenNode>> children;
      {
        std::lock_guard lock(node->mutex);
        if (node->cancelled) continue;
        node->cancelled = true;
        node->cancelled_flag.store(true, std::memory_order_release);
        node->wake_all_locked(wake, WakeStatus::ready);
        children.swap(node->children_);
      }
      for (auto& c : children)
        if (auto child = c.lock()) pending.push_back(std::move(child));
    }
  }

  bool cancelled = false;                   // guarded by mutex
  std::atomic<bool> cancelled_flag{false};  // the same, for lock-free checks

 private:
  std::shared_ptr<TokenNode> parent_;  // keeps the path from the root alive
  std::vector<std::weak_ptr<TokenNode>> children_;
  std::size_t compact_at_ = 8;
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>(nullptr)) {}

CancellationToken CancellationToken::child() const {
  auto node = std::make_shared<detail::TokenNode>(node_);
  if (!node_->adopt(node)) {
    node->cancelled = true;  // not shared yet: no lock needed
    node->cancelled_flag.store(true, std::memory_order_release);
  }
  return CancellationToken(std::move(node));
}

void CancellationToken::cancel() const { detail::TokenNode::cancel_tree(node_); }

bool CancellationToken::is_cancelled() const { return node_->cancelled_flag.load(std::memory_order_acquire); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  detail::WaitRequest request;
  co_await detail::park(node_, request);
}

}  // namespace kestrane::async
