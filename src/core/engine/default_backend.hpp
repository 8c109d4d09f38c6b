// The engine's Chromium wiring: its own browser backend, built from its options when the builder was
// given no ready-made one (building it starts nothing), and the browser service over this machine's
// Chromium (the doctor launches or attaches a browser of its own for its probe).
//
//   auto report = co_await chromium_browser_service(engine.runtime()).doctor();
#pragma once

#include <memory>

#include "core/browser_service/browser_service.hpp"
#include "core/runtime/runtime_state.hpp"

namespace kestrane::core {

model::Result<std::shared_ptr<browser::BrowserBackend>> make_default_backend(const EngineBackendOptions& options);

BrowserService chromium_browser_service(const std::shared_ptr<RuntimeState>& runtime);

}  // namespace kestrane::core
