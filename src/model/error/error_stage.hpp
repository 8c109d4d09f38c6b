// The stage of a capture or operation that an error belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrane::model {

// Numbered 0 to 11 in this order; the catalog stores the number.
enum class ErrorStage : std::uint8_t {
  Validation,
  Browser,
  Navigation,
  Readiness,
  Collection,
  Resource,
  Transform,
  Encoding,
  Verification,
  Commit,
  Shutdown,
  Internal,
};

inline constexpr std::size_t kErrorStageCount = 12;

// "validation", "browser", ... : the text and JSON spelling.
std::string_view to_string(ErrorStage stage) noexcept;
// "Validation", "Browser", ... : the debug name.
std::string_view debug_name(ErrorStage stage) noexcept;
// Exact, case-sensitive match of a spelling.
std::optional<ErrorStage> error_stage_from_string(std::string_view text) noexcept;

}  // namespace kestrane::model
