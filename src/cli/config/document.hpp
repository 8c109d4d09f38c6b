// Configuration documents (TOML): the top-level record, the [browser] table, the [profile.NAME] tables and
// their four sections. Every field is optional and nothing is defaulted here; reading is strict (an
// undeclared key, a value of another type or a word outside its list refuses the whole document).
// Keys are read in ascending byte order; a record may be given as an array of its values in declaration
// order (missing ones unset, extra ones ignored).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/toml/toml.hpp"
#include "cli/config/value.hpp"
#include "model/browser/browser_info.hpp"
#include "model/policy/content.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/profile.hpp"
#include "model/policy/readiness.hpp"

namespace kestrane::cli::config {

enum class LazyLoadName { Disabled, ViewportSweep };
enum class SimpleNetworkPolicy { Standard, Server, Unrestricted };

struct LimitsConfig {
  std::optional<ConfigScalar> duration;
  std::optional<std::uint32_t> redirects;
  std::optional<std::uint32_t> frames;
  std::optional<std::uint64_t> nodes;
  std::optional<std::uint32_t> resources;
  std::optional<ConfigScalar> resource_bytes;
  std::optional<ConfigScalar> total_resource_bytes;
  std::optional<ConfigScalar> collector_chunk_bytes;
  std::optional<std::uint16_t> concurrent_resources;
  std::optional<ConfigScalar> artifact_bytes;
  std::optional<std::uint16_t> resource_recursion_depth;
  std::optional<std::uint16_t> frame_depth;
  friend bool operator==(const LimitsConfig&, const LimitsConfig&) = default;
};

struct ReadinessConfig {
  std::optional<model::policy::ReadinessMode> mode;
  std::optional<ConfigScalar> network_quiet;
  std::optional<ConfigScalar> mutation_quiet;
  std::optional<ConfigScalar> delay;
  std::optional<LazyLoadName> lazy_load;
  friend bool operator==(const ReadinessConfig&, const ReadinessConfig&) = default;
};

struct EnvironmentConfig {
  std::optional<model::policy::Viewport> viewport;
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::optional<model::policy::ColorScheme> color_scheme;
  std::optional<model::policy::ReducedMotion> reduced_motion;
  friend bool operator==(const EnvironmentConfig&, const EnvironmentConfig&) = default;
};

struct OptimizationConfig {
  std::optional<bool> remove_unused_css;
  std::optional<bool> remove_unused_fonts;
  std::optional<bool> remove_hidden_elements;
  friend bool operator==(const OptimizationConfig&, const OptimizationConfig&) = default;
};

struct ProfilePatch {
  std::optional<model::policy::VerificationMode> verification;
  std::optional<model::policy::MissingResourcePolicy> missing_resources;
  std::optional<SimpleNetworkPolicy> network_policy;
  std::optional<bool> preserve_password_values;
  std::optional<model::policy::CaptureScope> scope;
  std::optional<std::string> selector;
  std::optional<std::vector<std::string>> allowed_file_roots;
  OptimizationConfig optimizations;
  EnvironmentConfig environment;
  ReadinessConfig readiness;
  LimitsConfig limits;
  friend bool operator==(const ProfilePatch&, const ProfilePatch&) = default;
};

struct BrowserConfig {
  std::optional<model::BrowserSourcePolicy> source;
  std::optional<model::BrowserInstallationPolicy> installation;
  std::optional<std::string> path;
  std::optional<std::string> cdp_url;
  std::optional<std::string> cache_dir;
  std::optional<bool> headless;
  std::optional<std::uint16_t> maximum_contexts;
  friend bool operator==(const BrowserConfig&, const BrowserConfig&) = default;
};

// Sets the readiness mode the command-line way, for `--wait-until`, KESTRANE_WAIT_UNTIL and a profile's
// `mode` alike: a mode other than render-idle also turns the lazy-load sweep off.
void set_readiness_mode(model::policy::ReadinessPolicy& readiness, model::policy::ReadinessMode mode);

// One capture-profile setting as every configuration layer names it, declared once: its key in the
// document's table, its field name in the provenance list, its "KESTRANE_" variable (if any), and how
// each layer reads and applies it.
struct ProfileSetting {
  std::string_view key;       // "resource_recursion_depth"
  std::string_view field;     // "limits.resourceRecursionDepth"
  std::string_view variable;  // "KESTRANE_TIMEOUT", or empty
  base::toml::Read<void> (*read_document)(const base::toml::Value& value, ProfilePatch& patch);
  // The variable's text into the patch; refusals name `variable` where the value has no grammar of its own.
  model::Result<void> (*read_variable)(std::string_view variable, const std::string& text, ProfilePatch& patch);
  // When the patch sets the value: applies it to the profile and returns what provenance records; else null.
  model::Result<base::json::Value> (*apply)(const ProfilePatch& patch, model::policy::CaptureProfile& profile);
};

// The settings of one table of a [profile.NAME] table ("" for its own keys), in declaration order: the
// order of a record given as an array, and the order in which a patch is applied.
struct ProfileSettingsTable {
  std::string_view table;        // "", "optimizations", "environment", "readiness" or "limits"
  std::string_view struct_name;  // "struct LimitsConfig"
  std::span<const ProfileSetting> settings;
};

// The profile's own table first, then its sub-tables in declaration order.
std::span<const ProfileSettingsTable> profile_settings();

// One [browser] setting, declared once: its key in the document's table, its "KESTRANE_" variable (if
// any) and how each layer reads it. The table's values are applied together (path and remote endpoint
// exclude each other), so applying stays with the resolver.
struct BrowserSetting {
  std::string_view key;       // "cache_dir"
  std::string_view variable;  // "KESTRANE_CACHE_DIR", or empty
  base::toml::Read<void> (*read_document)(const base::toml::Value& value, BrowserConfig& browser);
  model::Result<void> (*read_variable)(std::string_view variable, const std::string& text, BrowserConfig& browser);
};

// In declaration order: the order of the table given as an array.
std::span<const BrowserSetting> browser_settings();

struct ConfigFile {
  std::optional<std::string> default_profile;
  BrowserConfig browser;
  std::map<std::string, ProfilePatch> profile;  // ordered by name
  std::optional<std::string> headers;
  std::optional<std::string> cookies;
  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

// Reads the root table of a parsed document. Faults carry the reader's message and the position of the
// offending key or value.
base::toml::Read<ConfigFile> read_config_file(const base::toml::Value& root);

// The same from text: the TOML parse, then the records.
base::toml::Read<ConfigFile> parse_config_text(std::string_view text);

}  // namespace kestrane::cli::config
