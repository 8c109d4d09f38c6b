// The sandboxed variant of an artifact, for containers where no script may run: the state-restoration
// program is removed and the policy rebuilt without its hash ("script-src 'none'"); the result is
// verified as a sandboxed artifact before it is returned.
//
// Thread safety: pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "model/result.hpp"

namespace kestrane::document {

// The input must verify as a normal artifact without structural repair.
model::Result<std::string> encode_sandboxed_html(std::string_view artifact);

}  // namespace kestrane::document
