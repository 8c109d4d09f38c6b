// The engine's own browser backend, built from its options when the builder was given no
// ready-made one. Building it starts nothing.
#pragma once

#include <memory>

#include "core/runtime/runtime_state.hpp"

namespace kestrane::core {

model::Result<std::shared_ptr<browser::BrowserBackend>> make_default_backend(const EngineBackendOptions& options);

}  // namespace kestrane::core
