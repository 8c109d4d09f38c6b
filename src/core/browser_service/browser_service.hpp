// The browser service's doctor: without running a capture, which browser the engine would use, whether
// a page in it hosts a compatible collector, and what the user should do when not. Every failure it
// meets becomes a recovery action and a report that is not ready; only a custom backend's own doctor
// can make it return an error.
//
// What the doctor and the managed-build operations ask of the machine (discovery, the remote probe,
// the managed cache, and launching or attaching the selected browser for the collector handshake)
// goes through the port's BrowserPlatform, so the report's logic does not depend on which browser
// stack answers.
//
// Thread safety: a BrowserService is a handle on the runtime; doctor runs on the caller's task and
// may run concurrently with other doctors and with captures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "browser/platform.hpp"
#include "collector_protocol/messages.hpp"
#include "core/runtime/runtime_state.hpp"

namespace kestrane::core {

class BrowserService {
 public:
  BrowserService(std::shared_ptr<RuntimeState> runtime, std::shared_ptr<browser::BrowserPlatform> platform)
      : runtime_(std::move(runtime)), platform_(std::move(platform)) {}

  boost::asio::awaitable<model::Result<model::BrowserDoctorReport>> doctor() const;
  boost::asio::awaitable<model::Result<collector_protocol::CollectorHandshake>> probe_selected_browser(
      const model::BrowserInfo& selected) const;

  // Managed builds (the browser commands and the binding's browser methods).
  // Every browser the engine could use, installed managed builds discovery did not report appended,
  // with the cross-process lease count of each managed build (the cache lock held per count only).
  boost::asio::awaitable<model::Result<std::vector<model::BrowserCandidate>>> list_candidates() const;
  // Installs `revision` (default: the catalog's) into the engine's managed cache.
  boost::asio::awaitable<model::Result<model::BrowserInfo>> install_browser(std::optional<std::string> revision) const;
  // Removes an installed managed build. The selected build needs `force` and another candidate; a
  // build with contexts in use in this engine or leased by another process is refused.
  boost::asio::awaitable<model::Result<void>> remove(std::string revision, bool force) const;

 private:
  std::shared_ptr<RuntimeState> runtime_;
  std::shared_ptr<browser::BrowserPlatform> platform_;
};

}  // namespace kestrane::core
