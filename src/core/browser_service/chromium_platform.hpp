// The doctor's platform over the Chromium stack: discovery with the managed cache, the remote probe,
// the installed managed builds, and a collector handshake in a probe page of a browser started (or
// attached) just for it and closed afterwards.
//
// Thread safety: stateless apart from immutable settings; calls may run concurrently.
#pragma once

#include <memory>

#include "core/browser_service/browser_service.hpp"

namespace kestrane::core {

class ChromiumDoctorPlatform final : public DoctorPlatform {
 public:
  ChromiumDoctorPlatform(chromium::ChromiumDiscovery discovery, model::BrowserSourcePolicy source)
      : discovery_(std::move(discovery)), source_(source) {}

  boost::asio::awaitable<chromium::DiscoveryResult> discover(const chromium::ChromiumDiscovery& settings) override;
  boost::asio::awaitable<model::Result<model::BrowserInfo>> probe_remote_browser(const base::Url& endpoint) override;
  boost::asio::awaitable<model::Result<std::vector<model::BrowserInfo>>> installed_managed(
      const model::PortablePath& cache_dir) override;
  boost::asio::awaitable<model::Result<protocol::CollectorHandshake>> probe_browser(
      const model::BrowserInfo& selected, const model::request::BrowserSpec& spec,
      const model::PortablePath& cache_dir) override;

 private:
  chromium::ChromiumDiscovery discovery_;
  model::BrowserSourcePolicy source_;
};

// The engine's browser service over the Chromium platform.
BrowserService chromium_browser_service(const std::shared_ptr<RuntimeState>& runtime);

}  // namespace kestrane::core
