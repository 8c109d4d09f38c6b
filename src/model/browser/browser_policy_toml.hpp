// The browser selection settings read from a configuration file's browser table (toml++ nodes).
//
//   auto source = browser_source_policy_from_toml(table.get("source"));   // nullptr: key not in the file
//   if (!source) report(source.error());                                   // message without position
#pragma once

#include <optional>
#include <string>

#include <toml++/toml.h>

#include "base/result.hpp"
#include "model/browser/browser_info.hpp"

namespace kestrane::model {

// A word as a TOML string, or a table with one entry named by the word whose value is an empty table or
// array. No node gives no value. Messages: "unknown variant `x`, expected ...", "wanted exactly 1 element,
// found 0 elements", "wanted exactly 1 element, more than 1 element", "wanted string or table".
base::Result<std::optional<BrowserSourcePolicy>, std::string> browser_source_policy_from_toml(const toml::node* node);
base::Result<std::optional<BrowserInstallationPolicy>, std::string> browser_installation_policy_from_toml(
    const toml::node* node);

}  // namespace kestrane::model
