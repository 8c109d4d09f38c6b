/*
 * Merges built-in profiles, the per-user and explicit configuration documents, and the KESTRANE_
 * environment into one ResolvedConfig. For every field a layer touches, it records the value and
 * that layer as the origin. load() gathers the inputs through read_config, process_environment and
 * collect_environment. resolve_documents then applies the layers lowest first through
 * apply_profile_patch, apply_browser and set_secret_paths, which all store their provenance
 * through record. validate_resolved checks the merged result on a trial capture request.
 * apply_to_request and apply_to_builder then copy the result outward.
 */
#include "cli/config/resolved.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "base/posix/error.hpp"
#include "base/utf8.hpp"

namespace kestrane::cli::config {

namespace json = base::json;
using model::KestraneError;
using model::policy::CaptureProfile;

namespace {

// Recorded in place of the credential paths, whose entries are marked redacted.
constexpr std::string_view kConfigured = "[configured]";
// Recorded in place of the remote endpoint URL, whose entry is marked redacted.
constexpr std::string_view kRedactedEndpoint = "[redacted endpoint]";
// A reserved name (RFC 2606) that never resolves, for the trial request of validate_resolved.
constexpr std::string_view kTrialUrl = "https://kestrane-config-check.invalid/";

// Returns null when the variable is absent. An empty value still yields a pointer, so an empty
// variable counts as set.
const std::string* env(const EnvironmentValues& values, std::string_view name) {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

}  // namespace

// `field` is taken by value. The entry is built from a copy before the name is moved into the map
// key; swapping the two steps would build the entry from a moved-from string.
void record(ResolvedConfig& config, std::string field, json::Value value, ConfigProvenance origin, bool redacted) {
  model::EffectiveConfigValue entry{field, std::move(value), origin, redacted};
  config.effective_values.insert_or_assign(std::move(field), std::move(entry));
}

// A path that is absent leaves the earlier layer's path and provenance in place. A path that is
// given replaces both.
void set_secret_paths(ResolvedConfig& config, const std::optional<std::string>& headers,
                      const std::optional<std::string>& cookies, ConfigProvenance origin) {
  if (headers) {
    config.headers_path = *headers;
    record(config, "headers", json::Value(kConfigured), origin, true);
  }
  if (cookies) {
    config.cookies_path = *cookies;
    record(config, "cookies", json::Value(kConfigured), origin, true);
  }
}

// The scheme must match one of the four exactly. A URL that parses but has another scheme gets the
// same error as one that fails to parse.
model::Result<base::Url> parse_cdp_url(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url ||
      (url->scheme() != "http" && url->scheme() != "https" && url->scheme() != "ws" && url->scheme() != "wss")) {
    return base::err(KestraneError("kestrane.config.value", "configuration remote browser endpoint is invalid"));
  }
  return std::move(url).value();
}

// Both keys are erased first, so switching from a path to an endpoint, or back, leaves exactly one
// browser entry in the provenance.
void set_browser_selection(ResolvedConfig& config, BrowserSelection selection, ConfigProvenance origin) {
  config.effective_values.erase("browser.path");
  config.effective_values.erase("browser.cdpUrl");
  if (const std::string* path = selection.path()) {
    record(config, "browser.path", json::Value(*path), origin);
  } else {
    record(config, "browser.cdpUrl", json::Value(kRedactedEndpoint), origin, true);
  }
  config.browser_selection = std::move(selection);
}

// A parse failure returns before set_browser_selection, so the current selection stays unchanged.
model::Result<void> ResolvedConfig::apply_cdp_url_flag(std::string_view text) {
  KESTRANE_TRY_ASSIGN(base::Url url, parse_cdp_url(text));
  set_browser_selection(*this, BrowserSelection{std::move(url)}, ConfigProvenance::Flag);
  return {};
}

// A table with both a path and an endpoint is refused. The endpoint is parsed before anything is
// stored, so either error leaves config untouched. Each field that is present overrides the
// earlier layer's value and provenance; absent fields keep theirs.
model::Result<void> apply_browser(ResolvedConfig& config, const BrowserConfig& table, ConfigProvenance origin) {
  if (table.path && table.cdp_url) {
    return base::err(KestraneError("kestrane.config.value", "browser path and remote endpoint are mutually exclusive"));
  }
  std::optional<base::Url> endpoint;
  if (table.cdp_url) {
    KESTRANE_TRY_ASSIGN(endpoint, parse_cdp_url(*table.cdp_url));
  }
  if (table.source) {
    config.source = *table.source;
    record(config, "browser.source", json::Value(model::to_string(*table.source)), origin);
  }
  if (table.installation) {
    config.installation = *table.installation;
    record(config, "browser.installation", json::Value(model::to_string(*table.installation)), origin);
  }
  // Given the exclusion check above, at most one of these two lines sets a selection.
  if (table.path) set_browser_selection(config, BrowserSelection{*table.path}, origin);
  if (endpoint) set_browser_selection(config, BrowserSelection{std::move(*endpoint)}, origin);
  if (table.cache_dir) {
    config.cache_dir = *table.cache_dir;
    record(config, "browser.cacheDir", json::Value(*table.cache_dir), origin);
  }
  if (table.headless) {
    config.headless = *table.headless;
    record(config, "browser.headless", json::Value(*table.headless), origin);
  }
  if (table.maximum_contexts) {
    config.maximum_contexts = *table.maximum_contexts;
    record(config, "browser.maximumContexts", json::Value(*table.maximum_contexts), origin);
  }
  return {};
}

// Every setting of every table is offered the patch. A setting yields null when the patch leaves
// its field unset, and only non-null values are recorded. The first failing setting returns its
// error, possibly after earlier settings have already changed capture_profile.
model::Result<void> apply_profile_patch(ResolvedConfig& config, const ProfilePatch& patch, ConfigProvenance origin) {
  for (const auto& table : profile_settings()) {
    for (const auto& setting : table.settings) {
      KESTRANE_TRY_ASSIGN(json::Value recorded, setting.apply(patch, config.capture_profile));
      if (!recorded.is_null()) record(config, std::string(setting.field), std::move(recorded), origin);
    }
  }
  return {};
}

// With no selection the browser is chosen automatically. Otherwise the variant decides between an
// executable path and a remote endpoint.
void ResolvedConfig::apply_to_request(model::request::CaptureRequest& request) const {
  capture_profile.apply_to(request);
  if (!browser_selection) {
    request.browser = model::request::BrowserSpec::automatic();
  } else if (const std::string* path = browser_selection->path()) {
    request.browser = model::request::BrowserSpec::executable(model::PortablePath(*path));
  } else {
    request.browser = model::request::BrowserSpec::remote(*browser_selection->cdp_url());
  }
}

// headless is inverted because the builder takes headed. The cache dir and browser are written
// only when set, so otherwise the builder keeps its own values.
core::KestraneBuilder ResolvedConfig::apply_to_builder(core::KestraneBuilder builder) const {
  builder.headed(!headless)
      .browser_source(source)
      .browser_installation(installation)
      .maximum_contexts(maximum_contexts)
      .effective_configuration(provenance())
      .network_policy(capture_profile.network);
  if (cache_dir) builder.cache_dir(*cache_dir);
  if (browser_selection) {
    if (const std::string* path = browser_selection->path()) {
      builder.browser_path(std::filesystem::path(*path));
    } else {
      builder.remote_endpoint(*browser_selection->cdp_url());
    }
  }
  return builder;
}

// Copies the entries in map order, which is the byte order of field names; for example,
// "browser.cdpUrl" comes before "profile".
std::vector<model::EffectiveConfigValue> ResolvedConfig::provenance() const {
  std::vector<model::EffectiveConfigValue> out;
  for (const auto& [field, entry] : effective_values) out.push_back(entry);
  return out;
}

// Only absolute values are used. A relative XDG_CONFIG_HOME falls back to HOME, and a relative or
// unset HOME gives no path.
std::optional<std::string> user_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kestrane/config.toml";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/kestrane/config.toml";
  return std::nullopt;
}

// The stat check refuses missing, non-regular and oversized files before the file is opened. The
// read below bounds the size a second time.
model::Result<ConfigFile> read_config(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::err(KestraneError("kestrane.config.read", fmt::format("failed to inspect configuration file `{}`: {}",
                                                                       path, base::posix::os_error_text(errno))));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kConfigFileLimit) {
    return base::err(KestraneError("kestrane.config.read",
                                   fmt::format("configuration file `{}` is not a bounded regular file", path)));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // At most one byte past the limit: a file that grew after the check is refused, not read without bound.
    text.resize(kConfigFileLimit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount is the number of bytes actually read, so the buffer shrinks to the content; for
    // example, a 300-byte file leaves size 300.
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  // A short read sets failbit together with eofbit, which is the normal end of a file below the
  // limit. failbit without eofbit, including a failed open, is a read error.
  if (!in && !in.eof()) {
    return base::err(KestraneError("kestrane.config.read", fmt::format("failed to read configuration file `{}`: {}",
                                                                       path, base::posix::os_error_text(errno))));
  }
  // Reached when more than kConfigFileLimit bytes were read, for example 1048577.
  if (text.size() > kConfigFileLimit) {
    return base::err(KestraneError("kestrane.config.read",
                                   fmt::format("configuration file `{}` is not a bounded regular file", path)));
  }
  if (!base::is_utf8(text)) {
    return base::err(
        KestraneError("kestrane.config.read",
                      fmt::format("failed to read configuration file `{}`: stream did not contain valid UTF-8", path)));
  }
  // Parse errors get their own code, kestrane.config.parse, and carry the path and the parser's
  // text.
  auto file = parse_config_text(text);
  if (!file) {
    return base::err(KestraneError("kestrane.config.parse",
                                   fmt::format("configuration file `{}` is invalid: {}", path, file.error().text())));
  }
  return std::move(file).value();
}

model::Result<ResolvedConfig> resolve_documents(const ConfigFile& user, const ConfigFile& explicit_document,
                                                const EnvironmentValues& environment,
                                                const std::optional<std::string>& profile) {
  // 1. The profile name and the layer that chose it.
  std::string name = "default";
  // The name is chosen in this order: flag, then KESTRANE_PROFILE, then the explicit document's
  // default, then the per-user document's default. When none is set, the name is "default".
  ConfigProvenance name_origin = ConfigProvenance::Default;
  if (profile) {
    name = *profile;
    name_origin = ConfigProvenance::Flag;
  } else if (const std::string* value = env(environment, "KESTRANE_PROFILE")) {
    name = *value;
    name_origin = ConfigProvenance::Environment;
  } else if (explicit_document.default_profile) {
    name = *explicit_document.default_profile;
    name_origin = ConfigProvenance::ExplicitConfig;
  } else if (user.default_profile) {
    name = *user.default_profile;
    name_origin = ConfigProvenance::UserConfig;
  }
  // 2. It must be defined somewhere.
  auto builtin = CaptureProfile::named(name);
  const auto user_patch = user.profile.find(name);
  const auto explicit_patch = explicit_document.profile.find(name);
  // A name is defined by a built-in profile or by a [profile.NAME] table in either document. A
  // name found only in the user document passes and starts from a default-constructed capture
  // profile.
  if (user_patch == user.profile.end() && explicit_patch == explicit_document.profile.end() && !builtin) {
    return base::err(
        KestraneError("kestrane.config.profile", fmt::format("configuration profile `{}` is undefined", name)));
  }
  // 3. Initial values and their default entries.
  ResolvedConfig config;
  record(config, "profile", json::Value(name), name_origin);
  // These defaults are recorded so that these fields have provenance even when no layer sets them.
  record(config, "browser.source", json::Value("auto"), ConfigProvenance::Default);
  record(config, "browser.installation", json::Value("install-managed"), ConfigProvenance::Default);
  record(config, "browser.headless", json::Value(true), ConfigProvenance::Default);
  record(config, "networkPolicy", json::Value("standard"), ConfigProvenance::Default);
  // 4. The built-in profile.
  if (builtin) {
    config.capture_profile = *builtin;
    // Only built-in values that differ from these defaults get a Profile entry; a non-standard
    // network policy replaces the networkPolicy entry recorded above.
    if (builtin->content.missing_resources == model::policy::MissingResourcePolicy::Fail) {
      record(config, "missingResources", json::Value("fail"), ConfigProvenance::Profile);
    }
    if (builtin->network.kind() != model::policy::NetworkPolicy::Kind::Standard) {
      record(config, "networkPolicy", json::Value(model::policy::to_string(builtin->network.kind())),
             ConfigProvenance::Profile);
    }
  }
  // 5. The documents' patches for the name.
  if (user_patch != user.profile.end())
    KESTRANE_TRY(apply_profile_patch(config, user_patch->second, ConfigProvenance::Profile));
  // The explicit patch follows the user patch, so the explicit document wins every field both
  // documents set.
  if (explicit_patch != explicit_document.profile.end()) {
    KESTRANE_TRY(apply_profile_patch(config, explicit_patch->second, ConfigProvenance::Profile));
  }
  // 6, 7. The documents' browser tables and credential paths.
  KESTRANE_TRY(apply_browser(config, user.browser, ConfigProvenance::UserConfig));
  set_secret_paths(config, user.headers, user.cookies, ConfigProvenance::UserConfig);
  KESTRANE_TRY(apply_browser(config, explicit_document.browser, ConfigProvenance::ExplicitConfig));
  set_secret_paths(config, explicit_document.headers, explicit_document.cookies, ConfigProvenance::ExplicitConfig);
  // 8. The environment's browser table.
  BrowserConfig browser;
  // Settings without a variable have no environment form and are skipped. Values are parsed into a
  // fresh table, so apply_browser treats them as one layer, including its path-and-endpoint
  // exclusion.
  for (const auto& setting : browser_settings()) {
    if (setting.variable.empty()) continue;
    if (const std::string* v = env(environment, setting.variable))
      KESTRANE_TRY(setting.read_variable(setting.variable, *v, browser));
  }
  KESTRANE_TRY(apply_browser(config, browser, ConfigProvenance::Environment));
  // 9. The environment's patch, variables examined in their listed order.
  ProfilePatch patch;
  // Iterating the listed names rather than the map makes parsing follow kEnvironmentVariables, so
  // the first failing variable in that order is the one reported.
  for (const std::string_view variable : kEnvironmentVariables) {
    const std::string* v = env(environment, variable);
    if (v == nullptr) continue;
    for (const auto& table : profile_settings()) {
      for (const auto& setting : table.settings) {
        // A variable may be matched by several settings, and each matching one reads it into the
        // patch.
        if (setting.variable == variable) KESTRANE_TRY(setting.read_variable(variable, *v, patch));
      }
    }
  }
  KESTRANE_TRY(apply_profile_patch(config, patch, ConfigProvenance::Environment));
  // 10. The environment's credential paths.
  std::optional<std::string> headers, cookies;
  // The credential variables are read directly, not through the settings tables.
  if (auto* v = env(environment, "KESTRANE_HEADERS")) headers = *v;
  if (auto* v = env(environment, "KESTRANE_COOKIES")) cookies = *v;
  set_secret_paths(config, headers, cookies, ConfigProvenance::Environment);
  // 11.
  KESTRANE_TRY(validate_resolved(config));
  return config;
}

// A zero context count is refused before the trial request is built.
model::Result<void> validate_resolved(const ResolvedConfig& config) {
  if (config.maximum_contexts == 0) {
    return base::err(KestraneError("kestrane.config.value", "browser.maximum_contexts must be greater than zero"));
  }
  KESTRANE_TRY_ASSIGN(model::request::CaptureRequestBuilder builder,
                      model::request::CaptureRequest::builder(kTrialUrl));
  model::request::CaptureRequest request = builder.request();
  config.apply_to_request(request);
  // The browser is reset after apply_to_request, so the trial request checks the capture profile's
  // policies without the resolved browser selection.
  request.browser = model::request::BrowserSpec::automatic();
  return request.validate();
}

// A user file that is missing or not regular is skipped silently. An explicit path that cannot be
// read is an error.
model::Result<ResolvedConfig> ResolvedConfig::load(const std::optional<std::string>& config_path,
                                                   const std::optional<std::string>& profile) {
  ConfigFile user;
  if (auto path = user_config_path()) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      KESTRANE_TRY_ASSIGN(user, read_config(*path));
    }
  }
  // The raw pairs are read once and serve both the KESTRANE_CONFIG lookup and collect_environment.
  const auto pairs = process_environment();
  ConfigFile explicit_document;
  if (config_path) {
    KESTRANE_TRY_ASSIGN(explicit_document, read_config(*config_path));
  } else {
    // The first KESTRANE_CONFIG pair is read before collect_environment checks the environment, so
    // an error in that file is reported ahead of an unknown variable.
    for (const auto& [name, value] : pairs) {
      if (name == "KESTRANE_CONFIG") {
        KESTRANE_TRY_ASSIGN(explicit_document, read_config(value));
        break;
      }
    }
  }
  KESTRANE_TRY_ASSIGN(EnvironmentValues environment, collect_environment(pairs));
  // A profile passed here outranks KESTRANE_PROFILE and both documents' defaults.
  return resolve_documents(user, explicit_document, environment, profile);
}

}  // namespace kestrane::cli::config
