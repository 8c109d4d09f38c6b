// The self-extracting HTML export: a fixed page (893 characters of shell) carrying the artifact as one
// gzip member (level 9, no time or name, OS byte 0xFF) in base64 inside a non-executable script element,
// with the artifact's SHA-256 and a loader that inflates it in the browser and writes it over the page.
//
//   KESTRANE_TRY_ASSIGN(std::string file, encode_self_extracting(html));   // already verified
//
// Verification is by reconstruction: the artifact is inflated (at most 64 MiB + 1 bytes), rendered again
// and compared byte for byte, so only what this encoder writes passes. No browser is involved.
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "export/support.hpp"
#include "model/result.hpp"

namespace kestrane::exports {

inline constexpr std::uint64_t kSelfExtractingPayloadLimit = 134'217'728;

model::Result<std::string> render_self_extracting(std::string_view html);
model::Result<std::string> encode_self_extracting(std::string_view html);
model::Result<FormatCheck> verify_self_extracting(std::string_view bytes);

}  // namespace kestrane::exports
