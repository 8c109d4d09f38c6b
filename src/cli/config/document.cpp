#include "cli/config/document.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "model/browser/browser_policy_toml.hpp"
#include "model/policy/toml_values.hpp"

namespace kestrane::cli::config {

namespace toml = base::toml;
using model::policy::describe_toml;

namespace {

constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

toml::Error fault(std::string message, const toml::Value& at) { return toml::Error(std::move(message), at.position()); }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_keys(std::span<const std::string_view> keys) {
  if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) out += fmt::format("{}`{}`", i > 0 ? ", " : "", keys[i]);
  return out;
}

// A record given as a table (keys in byte order) or as an array of its values in declaration order.
template <class F>
toml::Read<void> read_record(const toml::Value& value, std::string_view struct_name,
                             std::span<const std::string_view> keys, F&& read_field) {
  switch (value.kind()) {
    case toml::Kind::table:
      for (const auto& entry : value.table()) {
        std::size_t index = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == entry.key) index = i;
        }
        if (index == keys.size()) {
          return base::err(toml::Error(fmt::format("unknown field `{}`, expected {}", entry.key, expected_keys(keys)),
                                       entry.key_position));
        }
        KESTRANE_TRY(read_field(index, entry.value));
      }
      return {};
    case toml::Kind::array: {
      const auto& elements = value.array();
      for (std::size_t i = 0; i < elements.size() && i < keys.size(); ++i) KESTRANE_TRY(read_field(i, elements[i]));
      return {};
    }
    case toml::Kind::datetime:
      return base::err(fault(fmt::format("unknown field `{}`, expected {}", kDateTimeKey, expected_keys(keys)), value));
    default:
      return base::err(fault(fmt::format("invalid type: {}, expected {}", describe_toml(value), struct_name), value));
  }
}

toml::Read<std::string> read_string(const toml::Value& v) {
  if (v.kind() == toml::Kind::string) return v.string();
  return base::err(fault(fmt::format("invalid type: {}, expected a string", describe_toml(v)), v));
}

toml::Read<bool> read_bool(const toml::Value& v) {
  if (v.kind() == toml::Kind::boolean) return v.boolean();
  return base::err(fault(fmt::format("invalid type: {}, expected a boolean", describe_toml(v)), v));
}

template <class N>
toml::Read<N> read_unsigned(const toml::Value& v, std::string_view width) {
  if (v.kind() != toml::Kind::integer) {
    return base::err(fault(fmt::format("invalid type: {}, expected {}", describe_toml(v), width), v));
  }
  const auto& n = v.integer();
  if (n.negative || n.magnitude > std::numeric_limits<N>::max()) {
    return base::err(fault(fmt::format("invalid value: {}, expected {}", describe_toml(v), width), v));
  }
  return static_cast<N>(n.magnitude);
}

toml::Read<ConfigScalar> read_scalar(const toml::Value& v) {
  if (v.kind() == toml::Kind::integer && v.integer().fits_u64()) {
    return ConfigScalar{static_cast<std::uint64_t>(v.integer().magnitude)};
  }
  if (v.kind() == toml::Kind::string) return ConfigScalar{v.string()};
  return base::err(fault("data did not match any variant of untagged enum ConfigScalar", v));
}

template <class E, std::size_t N>
toml::Read<E> read_word(const toml::Value& v, const std::array<std::string_view, N>& words) {
  KESTRANE_TRY_ASSIGN(std::size_t index, model::policy::word_from_toml(v, words));
  return static_cast<E>(index);
}

constexpr std::array<std::string_view, 2> kLazyLoadWords{"disabled", "viewport-sweep"};
constexpr std::array<std::string_view, 3> kNetworkWords{"standard", "server", "unrestricted"};

// Stores the value read by `read` into `field`.
template <class T, class R>
toml::Read<void> assign(std::optional<T>& field, R&& read) {
  KESTRANE_TRY_ASSIGN(T value, std::forward<R>(read));
  field = std::move(value);
  return {};
}

toml::Read<LimitsConfig> read_limits(const toml::Value& value) {
  static constexpr std::array<std::string_view, 12> kKeys{
      "duration",      "redirects",      "frames",          "nodes",
      "resources",     "resource_bytes", "total_resource_bytes", "collector_chunk_bytes",
      "concurrent_resources", "artifact_bytes", "resource_recursion_depth", "frame_depth"};
  LimitsConfig c;
  KESTRANE_TRY(read_record(value, "struct LimitsConfig", kKeys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
    switch (i) {
      case 0: return assign(c.duration, read_scalar(v));
      case 1: return assign(c.redirects, read_unsigned<std::uint32_t>(v, "u32"));
      case 2: return assign(c.frames, read_unsigned<std::uint32_t>(v, "u32"));
      case 3: return assign(c.nodes, read_unsigned<std::uint64_t>(v, "u64"));
      case 4: return assign(c.resources, read_unsigned<std::uint32_t>(v, "u32"));
      case 5: return assign(c.resource_bytes, read_scalar(v));
      case 6: return assign(c.total_resource_bytes, read_scalar(v));
      case 7: return assign(c.collector_chunk_bytes, read_scalar(v));
      case 8: return assign(c.concurrent_resources, read_unsigned<std::uint16_t>(v, "u16"));
      case 9: return assign(c.artifact_bytes, read_scalar(v));
      case 10: return assign(c.resource_recursion_depth, read_unsigned<std::uint16_t>(v, "u16"));
      default: return assign(c.frame_depth, read_unsigned<std::uint16_t>(v, "u16"));
    }
  }));
  return c;
}

toml::Read<ReadinessConfig> read_readiness(const toml::Value& value) {
  static constexpr std::array<std::string_view, 5> kKeys{"mode", "network_quiet", "mutation_quiet", "delay", "lazy_load"};
  ReadinessConfig c;
  KESTRANE_TRY(read_record(value, "struct ReadinessConfig", kKeys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
    switch (i) {
      case 0: return assign(c.mode, model::policy::readiness_mode_from_toml(v));
      case 1: return assign(c.network_quiet, read_scalar(v));
      case 2: return assign(c.mutation_quiet, read_scalar(v));
      case 3: return assign(c.delay, read_scalar(v));
      default: return assign(c.lazy_load, read_word<LazyLoadName>(v, kLazyLoadWords));
    }
  }));
  return c;
}

toml::Read<EnvironmentConfig> read_environment(const toml::Value& value) {
  static constexpr std::array<std::string_view, 5> kKeys{"viewport", "locale", "timezone", "color_scheme", "reduced_motion"};
  EnvironmentConfig c;
  KESTRANE_TRY(read_record(value, "struct EnvironmentConfig", kKeys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
    switch (i) {
      case 0: return assign(c.viewport, model::policy::viewport_from_toml(v));
      case 1: return assign(c.locale, read_string(v));
      case 2: return assign(c.timezone, read_string(v));
      case 3: return assign(c.color_scheme, model::policy::color_scheme_from_toml(v));
      default: return assign(c.reduced_motion, model::policy::reduced_motion_from_toml(v));
    }
  }));
  return c;
}

toml::Read<OptimizationConfig> read_optimizations(const toml::Value& value) {
  static constexpr std::array<std::string_view, 3> kKeys{"remove_unused_css", "remove_unused_fonts", "remove_hidden_elements"};
  OptimizationConfig c;
  KESTRANE_TRY(read_record(value, "struct OptimizationConfig", kKeys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
    switch (i) {
      case 0: return assign(c.remove_unused_css, read_bool(v));
      case 1: return assign(c.remove_unused_fonts, read_bool(v));
      default: return assign(c.remove_hidden_elements, read_bool(v));
    }
  }));
  return c;
}

toml::Read<std::vector<std::string>> read_string_list(const toml::Value& v) {
  if (v.kind() != toml::Kind::array) {
    return base::err(fault(fmt::format("invalid type: {}, expected a sequence", describe_toml(v)), v));
  }
  std::vector<std::string> out;
  for (const auto& element : v.array()) {
    KESTRANE_TRY_ASSIGN(std::string text, read_string(element));
    out.push_back(std::move(text));
  }
  return out;
}

toml::Read<ProfilePatch> read_profile_patch(const toml::Value& value) {
  static constexpr std::array<std::string_view, 11> kKeys{
      "verification", "missing_resources", "network_policy", "preserve_password_values", "scope", "selector",
      "allowed_file_roots", "optimizations", "environment", "readiness", "limits"};
  ProfilePatch p;
  KESTRANE_TRY(read_record(value, "struct ProfilePatch", kKeys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
    switch (i) {
      case 0: return assign(p.verification, model::policy::verification_mode_from_toml(v));
      case 1: return assign(p.missing_resources, model::policy::missing_resource_policy_from_toml(v));
      case 2: return assign(p.network_policy, read_word<SimpleNetworkPolicy>(v, kNetworkWords));
      case 3: return assign(p.preserve_password_values, read_bool(v));
      case 4: return assign(p.scope, model::policy::capture_scope_from_toml(v));
      case 5: return assign(p.selector, read_string(v));
      case 6: return assign(p.allowed_file_roots, read_string_list(v));
      case 7: {
        KESTRANE_TRY_ASSIGN(p.optimizations, read_optimizations(v));
        return {};
      }
      case 8: {
        KESTRANE_TRY_ASSIGN(p.environment, read_environment(v));
        return {};
      }
      case 9: {
        KESTRANE_TRY_ASSIGN(p.readiness, read_readiness(v));
        return {};
      }
      default: {
        KESTRANE_TRY_ASSIGN(p.limits, read_limits(v));
        return {};
      }
    }
  }));
  return p;
}

toml::Read<BrowserConfig> read_browser(const toml::Value& value) {
  static constexpr std::array<std::string_view, 7> kKeys{"source", "installation", "path", "cdp_url",
                                                         "cache_dir", "headless", "maximum_contexts"};
  BrowserConfig b;
  KESTRANE_TRY(read_record(value, "struct BrowserConfig", kKeys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
    switch (i) {
      case 0: {
        KESTRANE_TRY_ASSIGN(b.source, model::browser_source_policy_from_toml(&v));
        return {};
      }
      case 1: {
        KESTRANE_TRY_ASSIGN(b.installation, model::browser_installation_policy_from_toml(&v));
        return {};
      }
      case 2: return assign(b.path, read_string(v));
      case 3: return assign(b.cdp_url, read_string(v));
      case 4: return assign(b.cache_dir, read_string(v));
      case 5: return assign(b.headless, read_bool(v));
      default: return assign(b.maximum_contexts, read_unsigned<std::uint16_t>(v, "u16"));
    }
  }));
  return b;
}

toml::Read<std::map<std::string, ProfilePatch>> read_profiles(const toml::Value& value) {
  if (value.kind() == toml::Kind::datetime) {
    return base::err(fault(fmt::format("invalid type: string \"{}\", expected struct ProfilePatch", value.string()), value));
  }
  if (value.kind() != toml::Kind::table) {
    return base::err(fault(fmt::format("invalid type: {}, expected a map", describe_toml(value)), value));
  }
  std::map<std::string, ProfilePatch> profiles;
  for (const auto& entry : value.table()) {
    KESTRANE_TRY_ASSIGN(ProfilePatch patch, read_profile_patch(entry.value));
    profiles.emplace(entry.key, std::move(patch));
  }
  return profiles;
}

}  // namespace

toml::Read<ConfigFile> read_config_file(const toml::Value& root) {
  static constexpr std::array<std::string_view, 5> kKeys{"default_profile", "browser", "profile", "headers", "cookies"};
  ConfigFile file;
  if (root.kind() != toml::Kind::table) {
    return base::err(fault(fmt::format("invalid type: {}, expected struct ConfigFile", describe_toml(root)), root));
  }
  KESTRANE_TRY(read_record(root, "struct ConfigFile", kKeys, [&](std::size_t i, const toml::Value& v) -> toml::Read<void> {
    switch (i) {
      case 0: return assign(file.default_profile, read_string(v));
      case 1: {
        KESTRANE_TRY_ASSIGN(file.browser, read_browser(v));
        return {};
      }
      case 2: {
        KESTRANE_TRY_ASSIGN(file.profile, read_profiles(v));
        return {};
      }
      case 3: return assign(file.headers, read_string(v));
      default: return assign(file.cookies, read_string(v));
    }
  }));
  return file;
}

toml::Read<ConfigFile> parse_config_text(std::string_view text) {
  KESTRANE_TRY_ASSIGN(toml::Value root, toml::parse(text));
  return read_config_file(root);
}

}  // namespace kestrane::cli::config
