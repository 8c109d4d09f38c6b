// The query-name endings that URL redaction treats as sensitive whatever the policy's names are, for code
// that applies the same rule outside this process (the in-page collector).
#pragma once

#include <span>
#include <string_view>

namespace kestrane::model {

std::span<const std::string_view> sensitive_name_endings() noexcept;

}  // namespace kestrane::model
