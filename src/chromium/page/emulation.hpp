// Media emulation shared by page creation and offline verification.
//
// Thread safety: a pure function; any thread may call it.
#pragma once

#include "base/json/value.hpp"
#include "model/policy/environment.hpp"

namespace kestrane::chromium::page {

// "Emulation.setEmulatedMedia" parameters: screen or print media and the environment's colour scheme and
// reduced-motion preferences.
base::json::Value emulated_media_parameters(const model::policy::BrowserEnvironment& environment, bool print);

}  // namespace kestrane::chromium::page
