// Browser environment: viewport, locale, time zone, media preferences and user agent of a capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "model/policy/readiness.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::policy {

enum class ColorScheme : std::uint8_t { Light, Dark };
enum class ReducedMotion : std::uint8_t { Reduce, NoPreference };

std::string_view to_string(ColorScheme scheme);
std::string_view to_string(ReducedMotion motion);

// "browser-default" (no text) or "override" with the user-agent string to use (any text, empty included).
struct UserAgentPolicy {
  std::optional<std::string> override_text;

  static UserAgentPolicy browser_default() { return {}; }
  static UserAgentPolicy override_with(std::string text) { return {std::move(text)}; }
  bool is_browser_default() const { return !override_text.has_value(); }
  friend bool operator==(const UserAgentPolicy&, const UserAgentPolicy&) = default;
};

struct BrowserEnvironment {
  Viewport viewport{1440, 900, 1};
  std::string locale = "en-US";
  std::string timezone = "UTC";
  ColorScheme color_scheme = ColorScheme::Light;
  ReducedMotion reduced_motion = ReducedMotion::Reduce;
  UserAgentPolicy user_agent;

  friend bool operator==(const BrowserEnvironment&, const BrowserEnvironment&) = default;
};

// BrowserEnvironment { viewport: Viewport { ... }, locale: "en-US", ..., user_agent: BrowserDefault }
std::string debug_string(const BrowserEnvironment& environment);

void write_json(base::json::Writer& out, ColorScheme scheme);
void write_json(base::json::Writer& out, ReducedMotion motion);
void write_json(base::json::Writer& out, const UserAgentPolicy& user_agent);
void write_json(base::json::Writer& out, const BrowserEnvironment& environment);

base::json::Read<ColorScheme> read_color_scheme(base::json::Source& in);
base::json::Read<ReducedMotion> read_reduced_motion(base::json::Source& in);
base::json::Read<UserAgentPolicy> read_user_agent_policy(base::json::Source& in);
base::json::Read<BrowserEnvironment> read_browser_environment(base::json::Source& in);

// A text as a double-quoted literal with escapes, for the debug forms.
std::string debug_quote(std::string_view text);

}  // namespace kestrane::model::policy
