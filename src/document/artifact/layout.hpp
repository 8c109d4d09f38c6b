// The HTML artifact's own elements: ids, types and the marks the encoder and the verifier agree on.
#pragma once

#include <array>
#include <string_view>

namespace kestrane::document {

inline constexpr std::string_view kCspId = "kestrane-csp";
inline constexpr std::string_view kManifestId = "kestrane-manifest";
inline constexpr std::string_view kRepairDataId = "kestrane-repair-data";
inline constexpr std::string_view kRepairScriptId = "kestrane-repair-script";
inline constexpr std::string_view kStateScriptId = "kestrane-state-script";
// In the order the embedded scripts list them.
inline constexpr std::array<std::string_view, 5> kOwnedIds = {kCspId, kManifestId, kRepairDataId, kRepairScriptId,
                                                              kStateScriptId};

inline constexpr std::string_view kManifestType = "application/vnd.kestrane.manifest+json";
inline constexpr std::string_view kRepairDataType = "application/vnd.kestrane.repair+json";
inline constexpr std::string_view kCspHttpEquiv = "Content-Security-Policy";

inline bool is_owned_id(std::string_view id) {
  for (std::string_view owned : kOwnedIds) {
    if (owned == id) return true;
  }
  return false;
}

}  // namespace kestrane::document
