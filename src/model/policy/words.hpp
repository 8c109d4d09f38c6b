// The words of the policy enumerations, each list in its enumeration's declaration order: the one list of
// each, read by the JSON and TOML readers and writers and by the command line. Light on purpose.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace kestrane::model::policy {

inline constexpr std::array<std::string_view, 4> kReadinessModeWords{"render-idle", "network-idle", "load",
                                                                     "dom-content-loaded"};
inline constexpr std::array<std::string_view, 2> kLazyLoadWords{"disabled", "viewport-sweep"};
inline constexpr std::array<std::string_view, 2> kCaptureScopeWords{"page", "selection"};
inline constexpr std::array<std::string_view, 2> kMissingResourceWords{"warn", "fail"};
inline constexpr std::array<std::string_view, 2> kVerificationModeWords{"static", "offline"};
inline constexpr std::array<std::string_view, 3> kConflictPolicyWords{"fail", "replace", "uniquify"};
inline constexpr std::array<std::string_view, 2> kColorSchemeWords{"light", "dark"};
inline constexpr std::array<std::string_view, 2> kReducedMotionWords{"reduce", "no-preference"};
inline constexpr std::array<std::string_view, 4> kNetworkKindWords{"standard", "server", "unrestricted", "custom"};
// The network kinds a word alone selects: all but custom, which needs its rules.
inline constexpr std::span<const std::string_view> kNamedNetworkKindWords{kNetworkKindWords.data(), 3};

}  // namespace kestrane::model::policy
