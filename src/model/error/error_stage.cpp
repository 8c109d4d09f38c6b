/*
 * Converts each ErrorStage to its lowercase spelling or its capitalized debug name by using the
 * enum's number as an index into two parallel tables, and turns a spelling back into a stage by
 * searching the first table.
 */
#include "model/error/error_stage.hpp"

#include <array>

namespace kestrane::model {
namespace {

// Slot i holds the spelling of stage number i, so the order must follow the ErrorStage
// declaration, and the debug table below keeps the same order.
constexpr std::array<std::string_view, kErrorStageCount> kSpellings = {
    "validation", "browser",  "navigation",   "readiness", "collection", "resource",
    "transform",  "encoding", "verification", "commit",    "shutdown",   "internal",
};
constexpr std::array<std::string_view, kErrorStageCount> kDebugNames = {
    "Validation", "Browser",  "Navigation",   "Readiness", "Collection", "Resource",
    "Transform",  "Encoding", "Verification", "Commit",    "Shutdown",   "Internal",
};

}  // namespace

std::string_view to_string(ErrorStage stage) noexcept { return kSpellings[static_cast<std::size_t>(stage)]; }

std::string_view debug_name(ErrorStage stage) noexcept { return kDebugNames[static_cast<std::size_t>(stage)]; }

// A linear search over the twelve spellings with exact byte comparison, so the debug name
// "Validation" finds nothing.
std::optional<ErrorStage> error_stage_from_string(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kSpellings.size(); ++i) {
    if (kSpellings[i] == text) return static_cast<ErrorStage>(i);
  }
  return std::nullopt;
}

}  // namespace kestrane::model
