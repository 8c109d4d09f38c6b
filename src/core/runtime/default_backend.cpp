#include "core/runtime/default_backend.hpp"

namespace kestrane::core {

model::Result<std::shared_ptr<browser::BrowserBackend>> make_default_backend(const EngineBackendOptions&) {
  // The Chromium backend is wired in here once it is part of the build.
  return base::err(model::KestraneError("kestrane.browser.unavailable", model::ErrorStage::Browser,
                                        "this build has no Chromium browser backend"));
}

}  // namespace kestrane::core
