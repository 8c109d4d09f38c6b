/*
 * Builds the engine's default Chromium backend from the engine's backend options, and a browser
 * service that pairs the shared runtime with a new Chromium platform.
 */
#include "core/engine/default_backend.hpp"

#include "chromium/backend/backend.hpp"
#include "chromium/backend/platform.hpp"

namespace kestrane::core {

model::Result<std::shared_ptr<browser::BrowserBackend>> make_default_backend(const EngineBackendOptions& options) {
  chromium::ChromiumBackendOptions chromium;
  chromium.discovery = chromium::ChromiumDiscovery::from(options.discovery);
  chromium.cache_dir = options.cache_dir.str();
  chromium.browser_source = options.source;
  chromium.browser_installation = options.installation;
  // The Chromium backend is returned as the abstract backend type, so this function has no failure
  // path.
  return std::shared_ptr<browser::BrowserBackend>(std::make_shared<chromium::ChromiumBackend>(std::move(chromium)));
}

BrowserService chromium_browser_service(const std::shared_ptr<RuntimeState>& runtime) {
  return BrowserService(runtime, std::make_shared<chromium::ChromiumBrowserPlatform>());
}

}  // namespace kestrane::core
