// The result of the browser commands (list, install, remove) and of the binding's browser methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "model/browser/browser_info.hpp"

namespace kestrane::model {

enum class BrowserAction : std::uint8_t { List, Install, Remove };
// "list", "install", "remove".
std::string_view to_string(BrowserAction action);

struct BrowserOperationResult {
  static constexpr std::uint32_t kSchemaVersion = 2;
  std::uint32_t schema_version = kSchemaVersion;
  BrowserAction action = BrowserAction::List;
  std::optional<BrowserInfo> browser;
  std::optional<std::string> revision;
  std::string cache_dir;
  std::vector<BrowserCandidate> candidates;
  friend bool operator==(const BrowserOperationResult&, const BrowserOperationResult&) = default;
};

// "schemaVersion", "action", "browser" (when present), "revision" (when present), "cacheDir",
// "candidates" (when not empty).
void write_json(base::json::Writer& out, const BrowserOperationResult& result);

}  // namespace kestrane::model
