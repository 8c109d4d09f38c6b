// Unpacking a verified managed browser archive into a fresh staging directory, refusing anything that
// could place a file outside it: too many entries or expanded bytes, unsafe or duplicate names,
// special files, and symbolic links that are absolute, oversized, nested over other entries or
// resolve outside the root. Links are created after every other entry and then resolved.
//
// Thread safety: a blocking call without shared state; the caller gives it a root no one else uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace kestrane::chromium::managed {

inline constexpr std::uint64_t kMaxArchiveEntries = 100000;
inline constexpr std::uint64_t kMaxExpandedBytes = 1073741824;
inline constexpr std::uint64_t kMaxSymlinkBytes = 16384;

// The stored name with "/" and "\" as separators, drive and share prefixes and a leading root
// dropped, "." dropped and ".." applied; nullopt for a NUL byte or a ".." above the top.
std::optional<std::string> enclosed_name(std::string_view stored);

// Never deletes anything; on failure what was created stays for the caller to discard.
model::Result<void> extract(const std::string& archive, const std::string& root);

}  // namespace kestrane::chromium::managed
