/*
 * Gives BrowserEnvironment and its parts their JSON form, debug text and diagnostic view. The
 * color scheme and reduced-motion enums map to words by table index. The user-agent policy is an
 * object tagged under "kind" with its text under "value". The kEnvironment table drives record
 * reading, writing and the diagnostic view, where shown_fields puts only the user-agent kind.
 */
#include "model/policy/environment.hpp"

#include <array>

#include <fmt/format.h>

#include "model/policy/shown_fields.hpp"
#include "model/policy/words.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::policy {

namespace json = base::json;

namespace {

// Index 0 means no override and 1 means an override; writing and shown_fields pick the index by
// whether override_text holds a value.
constexpr std::array<std::string_view, 2> kUserAgentKinds = {"browser-default", "override"};

constexpr json::AdjacentTagSpec kUserAgent{
    "adjacently tagged enum UserAgentPolicy", "kind", "value", kUserAgentKinds, false, true};

using E = BrowserEnvironment;
// No field here is passed a defaulted presence, unlike in the content tables.
constexpr model::RecordFields kEnvironment{
    "struct BrowserEnvironment",
    json::UnknownFields::refuse,
    {model::member<&E::viewport, read_viewport>("viewport"), model::member<&E::locale, json::read_string>("locale"),
     model::member<&E::timezone, json::read_string>("timezone"),
     model::member<&E::color_scheme, read_color_scheme>("colorScheme"),
     model::member<&E::reduced_motion, read_reduced_motion>("reducedMotion"),
     // Diagnostics show only whether an override is set, never its text.
     model::member<&E::user_agent, read_user_agent_policy>("userAgent").withheld()}};

}  // namespace

std::string_view to_string(ColorScheme scheme) { return kColorSchemeWords[static_cast<std::size_t>(scheme)]; }
std::string_view to_string(ReducedMotion motion) { return kReducedMotionWords[static_cast<std::size_t>(motion)]; }

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// Any color scheme other than Light prints as Dark, and any motion other than Reduce as
// NoPreference. The user agent prints as BrowserDefault or as Override with its quoted text.
std::string debug_string(const BrowserEnvironment& e) {
  return fmt::format(
      "BrowserEnvironment {{ viewport: {}, locale: {}, timezone: {}, color_scheme: {}, reduced_motion: {}, "
      "user_agent: {} }}",
      debug_string(e.viewport), debug_quote(e.locale), debug_quote(e.timezone),
      e.color_scheme == ColorScheme::Light ? "Light" : "Dark",
      e.reduced_motion == ReducedMotion::Reduce ? "Reduce" : "NoPreference",
      e.user_agent.override_text ? "Override(" + debug_quote(*e.user_agent.override_text) + ")"
                                 : std::string("BrowserDefault"));
}

void write_json(json::Writer& out, ColorScheme scheme) { out.string_value(to_string(scheme)); }
void write_json(json::Writer& out, ReducedMotion motion) { out.string_value(to_string(motion)); }

void write_json(json::Writer& out, const UserAgentPolicy& user_agent) {
  out.begin_object();
  // Browser default writes no "value" key: {"kind":"browser-default"} versus
  // {"kind":"override","value":text}.
  out.key("kind").string_value(kUserAgentKinds[user_agent.override_text ? 1 : 0]);
  if (user_agent.override_text) out.key("value").string_value(*user_agent.override_text);
  out.end_object();
}

void write_json(json::Writer& out, const BrowserEnvironment& e) { model::write_record(out, kEnvironment, e); }

json::Read<ColorScheme> read_color_scheme(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, kColorSchemeWords));
  return static_cast<ColorScheme>(index);
}

json::Read<ReducedMotion> read_reduced_motion(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, kReducedMotionWords));
  return static_cast<ReducedMotion>(index);
}

json::Read<UserAgentPolicy> read_user_agent_policy(json::Source& in) {
  UserAgentPolicy policy;
  KESTRANE_TRY(
      json::read_adjacently_tagged(in, kUserAgent, [&](std::size_t variant, json::Source* value) -> json::Read<void> {
        // Browser default accepts a missing value or a unit one and leaves override_text empty.
        // Override needs a string value, and a missing one is reported against the "value" field.
        if (variant == 0) {
          if (value) KESTRANE_TRY(json::read_unit(*value));
          return {};
        }
        if (!value) return base::err(json::missing_field("value"));
        KESTRANE_TRY_ASSIGN(auto text, json::read_string(*value));
        policy.override_text = std::move(text);
        return {};
      }));
  return policy;
}

json::Read<BrowserEnvironment> read_browser_environment(json::Source& in) {
  return model::read_record(in, kEnvironment);
}

json::Value shown_fields(const BrowserEnvironment& e) {
  json::Value out = model::shown_fields(kEnvironment, e);
  // Replaces the withheld userAgent with its kind word, so override text never reaches
  // diagnostics.
  out.as_object()->insert_or_assign("userAgent", json::Value(kUserAgentKinds[e.user_agent.override_text ? 1 : 0]));
  return out;
}

}  // namespace kestrane::model::policy
