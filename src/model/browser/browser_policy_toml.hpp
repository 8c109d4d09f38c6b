// The browser selection settings read from a configuration file's browser table.
//
//   auto source = browser_source_policy_from_toml(browser_table.find("source"));   // nullptr: key not given
//   if (!source) report(source.error().text());
#pragma once

#include <optional>

#include "base/toml/toml.hpp"
#include "model/browser/browser_info.hpp"

namespace kestrane::model {

// A word as a TOML string, or a table with one entry named by the word whose value is an empty table or
// array; no value gives none. Messages: "unknown variant `x`, expected ...", "wanted exactly 1 element,
// found 0 elements", "wanted exactly 1 element, more than 1 element", "wanted string or table".
base::toml::Read<std::optional<BrowserSourcePolicy>> browser_source_policy_from_toml(const base::toml::Value* value);
base::toml::Read<std::optional<BrowserInstallationPolicy>> browser_installation_policy_from_toml(
    const base::toml::Value* value);

}  // namespace kestrane::model
