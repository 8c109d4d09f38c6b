/*
 * Reads the two browser selection policies from TOML values through one shared template. The
 * template turns the index of the matched word in the policy's word table into the enumerator with
 * that index.
 */
#include "model/browser/browser_policy_toml.hpp"

#include <array>
#include <string_view>

#include "model/policy/toml_values.hpp"

namespace kestrane::model {

namespace {

template <class E, std::size_t N>
base::toml::Read<std::optional<E>> read_policy(const base::toml::Value* value,
                                               const std::array<std::string_view, N>& words) {
  // A key that was not given yields an empty optional, not a fault.
  if (value == nullptr) return std::optional<E>();
  KESTRANE_TRY_ASSIGN(std::size_t index, policy::word_from_toml(*value, words));
  // The cast needs the word table in enumerator order: "system" sits at index 2 and becomes
  // BrowserSourcePolicy::System.
  return std::optional<E>(static_cast<E>(index));
}

}  // namespace

base::toml::Read<std::optional<BrowserSourcePolicy>> browser_source_policy_from_toml(const base::toml::Value* value) {
  return read_policy<BrowserSourcePolicy>(value, kBrowserSourcePolicyWords);
}

base::toml::Read<std::optional<BrowserInstallationPolicy>> browser_installation_policy_from_toml(
    const base::toml::Value* value) {
  return read_policy<BrowserInstallationPolicy>(value, kBrowserInstallationPolicyWords);
}

}  // namespace kestrane::model
