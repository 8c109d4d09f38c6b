// The closed list of error codes the system raises, each with its stage and retry flag.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "model/error/error_stage.hpp"

namespace kestrane::model::catalog {

struct Entry {
  std::string_view code;
  std::string_view summary;
  ErrorStage stage;
  bool retryable;
};

inline constexpr std::size_t kEntryCount = 238;
inline constexpr std::size_t kRetryableCount = 42;

// The whole table, strictly ascending by the bytes of the code.
std::span<const Entry> entries() noexcept;

// The entry whose code equals `code` byte for byte, or nullptr. Allocates nothing.
const Entry* definition(std::string_view code) noexcept;

}  // namespace kestrane::model::catalog
