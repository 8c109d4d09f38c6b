// The resolved command-line configuration: the capture profile, the browser settings, the credential
// paths, and for every setting a layer touched, where its effective value came from.
//
// Precedence, lowest first: the named built-in profile; the [profile.NAME] tables of the per-user, then
// the explicit document; the [browser] tables and credential paths of the per-user, then the explicit
// document; the "KESTRANE_" environment; the flags (applied by the runners). The last layer that sets a
// field decides its value and its recorded origin.
//
// Thread safety: a value type; load() reads the process environment and files on the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/url/url.hpp"
#include "cli/config/document.hpp"
#include "cli/config/environment.hpp"
#include "core/engine/kestrane.hpp"
#include "model/policy/profile.hpp"
#include "model/report/doctor.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"

namespace kestrane::cli::config {

using model::ConfigProvenance;

// A browser executable path or a remote DevTools endpoint.
struct BrowserSelection {
  std::variant<std::string, base::Url> value;
  const std::string* path() const { return std::get_if<std::string>(&value); }
  const base::Url* cdp_url() const { return std::get_if<base::Url>(&value); }
};

inline constexpr std::size_t kConfigFileLimit = 1024 * 1024;

struct ResolvedConfig {
  model::policy::CaptureProfile capture_profile;
  std::optional<std::string> cache_dir;
  std::optional<std::string> headers_path;
  std::optional<std::string> cookies_path;
  std::optional<BrowserSelection> browser_selection;
  std::map<std::string, model::EffectiveConfigValue> effective_values;  // by field name, in byte order
  std::uint16_t maximum_contexts = 4;
  model::BrowserInstallationPolicy installation = model::BrowserInstallationPolicy::InstallManaged;
  bool headless = true;
  model::BrowserSourcePolicy source = model::BrowserSourcePolicy::Auto;

  // Reads the per-user document, the explicit one (`config_path`, else "KESTRANE_CONFIG") and the
  // environment, and merges them for the profile `profile` (else the environment's or documents' choice).
  static model::Result<ResolvedConfig> load(const std::optional<std::string>& config_path,
                                            const std::optional<std::string>& profile);

  // `--cdp-url`: parse_cdp_url, then the selection with origin flag.
  model::Result<void> apply_cdp_url_flag(std::string_view text);
  // Overwrites the request's policies with the capture profile and its browser with the selection.
  void apply_to_request(model::request::CaptureRequest& request) const;
  // Writes the browser settings, the profile's network policy and the provenance list into the
  // builder; its capture profile, recycling, clock and identifier source stay as the caller set them.
  core::KestraneBuilder apply_to_builder(core::KestraneBuilder builder) const;
  // The provenance entries in byte order of their field names.
  std::vector<model::EffectiveConfigValue> provenance() const;
};

// Inserts or replaces the provenance entry of `field`.
void record(ResolvedConfig& config, std::string field, base::json::Value value, ConfigProvenance origin,
            bool redacted = false);
// Stores the credential paths that are given, recorded as "[configured]".
void set_secret_paths(ResolvedConfig& config, const std::optional<std::string>& headers,
                      const std::optional<std::string>& cookies, ConfigProvenance origin);

// http, https, ws or wss URL; else "configuration remote browser endpoint is invalid".
model::Result<base::Url> parse_cdp_url(std::string_view text);
// Makes `selection` the only one; a remote endpoint is recorded as "[redacted endpoint]".
void set_browser_selection(ResolvedConfig& config, BrowserSelection selection, ConfigProvenance origin);
model::Result<void> apply_browser(ResolvedConfig& config, const BrowserConfig& table, ConfigProvenance origin);
model::Result<void> apply_profile_patch(ResolvedConfig& config, const ProfilePatch& patch, ConfigProvenance origin);

// "config.toml" in the per-user configuration directory ($XDG_CONFIG_HOME/kestrane, else ~/.config/kestrane).
std::optional<std::string> user_config_path();
// A bounded regular UTF-8 file parsed as a configuration document.
model::Result<ConfigFile> read_config(const std::string& path);
model::Result<ResolvedConfig> resolve_documents(const ConfigFile& user, const ConfigFile& explicit_document,
                                                const EnvironmentValues& environment,
                                                const std::optional<std::string>& profile);
model::Result<void> validate_resolved(const ResolvedConfig& config);

}  // namespace kestrane::cli::config
