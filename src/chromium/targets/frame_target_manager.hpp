// Attaches to a page's out-of-process frames and workers, configures and resumes them, keeps the
// frame and target tables within their limits, applies the page's network policy to every attached
// session, and records the first failure for later callers.
//
// Thread safety: copies share one manager; every method may be called from any thread, concurrently
// with the others and with the task (which runs on the executor given to start_with_limits).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "browser/records.hpp"
#include "chromium/transport/client.hpp"

namespace kestrane::chromium {

enum class TargetKind { Document, ServiceWorker, Worker, Popup, Other };

struct ManagedTarget {
  TargetKind kind = TargetKind::Other;
};

struct TargetPolicy {
  bool fetch_enabled = false;
  bool intercept_subresource_requests = false;
  bool network_blocked = false;
};

struct PolicyChange {
  enum class Kind { EnableFetch, BlockNetwork };
  Kind kind = Kind::BlockNetwork;
  bool intercept_subresource_requests = false;

  static PolicyChange enable_fetch(bool intercept_subresource_requests) {
    return {Kind::EnableFetch, intercept_subresource_requests};
  }
  static PolicyChange block_network() { return {Kind::BlockNetwork, false}; }
};

struct TargetState {
  std::map<std::string, browser::AttachedFrame> frames;  // by target id
  std::map<std::string, ManagedTarget> managed;          // by session id
  std::optional<KestraneError> error;
};

// "type" of a target's info to its kind.
TargetKind target_kind(std::string_view type);
// The self-invoking script that replaces direct network transports by throwing stand-ins.
const std::string& direct_transport_blocking_script(bool block_direct_sockets);

struct FrameTargetOptions {
  bool block_direct_sockets = false;
  std::uint64_t maximum_frames = 0;
  std::uint64_t maximum_targets = 0;
  bool install_collector = false;
  std::string collector_script;  // installed unchanged in every document when install_collector
};

class FrameTargetManager {
 public:
  struct Inner;

  // Subscribes to the page's targets channel before the task runs, so no announcement is lost.
  static FrameTargetManager start_with_limits(const boost::asio::any_io_executor& executor, const CdpClient& client,
                                              const PageEvents& page, FrameTargetOptions options);

  boost::asio::awaitable<model::Result<void>> apply_policy(PolicyChange change) const;
  // Copies in target-id order; the recorded error wins over the bound.
  boost::asio::awaitable<model::Result<std::vector<browser::AttachedFrame>>> frames_bounded(std::uint32_t bound) const;
  boost::asio::awaitable<model::Result<std::vector<browser::AttachedFrame>>> frames() const;
  boost::asio::awaitable<std::optional<KestraneError>> error() const;
  // Stops the task and waits for it; idempotent.
  boost::asio::awaitable<void> close() const;

  // For diagnostics and tests.
  TargetState state_snapshot() const;
  TargetPolicy policy_snapshot() const;

 private:
  explicit FrameTargetManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace kestrane::chromium
