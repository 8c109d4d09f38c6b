#include "core/engine/default_backend.hpp"

#include "chromium/backend/backend.hpp"

namespace kestrane::core {

model::Result<std::shared_ptr<browser::BrowserBackend>> make_default_backend(const EngineBackendOptions& options) {
  chromium::ChromiumBackendOptions chromium;
  chromium.discovery = options.discovery;
  chromium.cache_dir = options.cache_dir.str();
  chromium.browser_source = options.source;
  chromium.browser_installation = options.installation;
  return std::shared_ptr<browser::BrowserBackend>(std::make_shared<chromium::ChromiumBackend>(std::move(chromium)));
}

}  // namespace kestrane::core
