/*
 * Maps the browser enums to their JSON words and their debug names, and converts `BrowserInfo` and
 * `BrowserCandidate` to JSON and back. One field table, `kInfo`, drives reading, writing and
 * `to_value` for `BrowserInfo`, so its keys and readers are defined in a single place. Candidates
 * are written by hand, with a fixed key order.
 */
#include "model/browser/browser_info.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "model/enum_words.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model {

namespace json = base::json;

namespace {

// Each word table and its debug-name table are looked up with the same enumerator, so their
// positions must line up.
constexpr std::array<std::string_view, 3> kProducts = {"chrome", "chromium", "edge"};
constexpr std::array<std::string_view, 3> kProductNames = {"Chrome", "Chromium", "Edge"};
constexpr std::array<std::string_view, 4> kSources = {"managed", "system", "explicit", "remote"};
constexpr std::array<std::string_view, 4> kSourceNames = {"Managed", "System", "Explicit", "Remote"};
// Only the debug names of the two policy enums live here. Their JSON words come from
// `kBrowserSourcePolicyWords` and `kBrowserInstallationPolicyWords`.
constexpr std::array<std::string_view, 3> kSourcePolicyNames = {"Auto", "Managed", "System"};
constexpr std::array<std::string_view, 2> kInstallationPolicyNames = {"ExistingOnly", "InstallManaged"};
constexpr std::array<std::string_view, 3> kStates = {"selected", "compatible", "shadowed"};
constexpr std::array<std::string_view, 3> kStateNames = {"Selected", "Compatible", "Shadowed"};

constexpr auto kDefaulted = json::Presence::defaulted;
// Unknown keys are skipped on read. The three optional fields use the defaulted presence, while
// the other four are plain members.
constexpr model::RecordFields kInfo{
    "struct BrowserInfo",
    json::UnknownFields::skip,
    {model::member<&BrowserInfo::product, read_browser_product>("product"),
     model::member<&BrowserInfo::version, json::read_string>("version"),
     model::member<&BrowserInfo::source, read_browser_source>("source"),
     model::optional_member<&BrowserInfo::executable_path, read_portable_path>("executablePath", kDefaulted),
     model::optional_member<&BrowserInfo::endpoint, read_redacted_url>("endpoint", kDefaulted),
     model::optional_member<&BrowserInfo::revision, json::read_string>("revision", kDefaulted),
     model::member<&BrowserInfo::protocol_version, json::read_string>("protocolVersion")}};

// Returns the text as a quoted, escaped JSON string, so debug output shows empty or odd values
// unambiguously.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

std::string_view to_string(BrowserProduct v) { return enum_word(kProducts, v); }
std::string_view to_string(BrowserSource v) { return enum_word(kSources, v); }
std::string_view to_string(BrowserSourcePolicy v) { return enum_word(kBrowserSourcePolicyWords, v); }
std::string_view to_string(BrowserInstallationPolicy v) { return enum_word(kBrowserInstallationPolicyWords, v); }
std::string_view to_string(BrowserCandidateState v) { return enum_word(kStates, v); }
std::string_view debug_name(BrowserProduct v) { return enum_word(kProductNames, v); }
std::string_view debug_name(BrowserSource v) { return enum_word(kSourceNames, v); }
std::string_view debug_name(BrowserSourcePolicy v) { return enum_word(kSourcePolicyNames, v); }
std::string_view debug_name(BrowserInstallationPolicy v) { return enum_word(kInstallationPolicyNames, v); }
std::string_view debug_name(BrowserCandidateState v) { return enum_word(kStateNames, v); }

// Renders each optional as Some("...") or None. For example, a revision of abc appears as
// `revision: Some("abc")`, and a missing endpoint as `endpoint: None`.
std::string debug_string(const BrowserInfo& info) {
  auto optional = [](const auto& value, auto text) -> std::string {
    return value ? fmt::format("Some({})", json_quoted(text(*value))) : std::string("None");
  };
  return fmt::format(
      "BrowserInfo {{ product: {}, version: {}, source: {}, executable_path: {}, endpoint: {}, revision: {}, "
      "protocol_version: {} }}",
      debug_name(info.product), json_quoted(info.version), debug_name(info.source),
      optional(info.executable_path, [](const PortablePath& p) { return p.str(); }),
      optional(info.endpoint, [](const RedactedUrl& u) { return u.str(); }),
      optional(info.revision, [](const std::string& s) { return s; }), json_quoted(info.protocol_version));
}

void write_json(json::Writer& out, BrowserProduct product) { out.string_value(to_string(product)); }
void write_json(json::Writer& out, BrowserSource source) { out.string_value(to_string(source)); }
void write_json(json::Writer& out, BrowserCandidateState state) { out.string_value(to_string(state)); }

void write_json(json::Writer& out, const BrowserInfo& info) { model::write_record(out, kInfo, info); }

// Keys are written in a fixed order: browser, state, reasonCode, priority, activeLeases.
void write_json(json::Writer& out, const BrowserCandidate& candidate) {
  out.begin_object();
  out.key("browser");
  write_json(out, candidate.browser);
  out.key("state").string_value(to_string(candidate.state));
  out.key("reasonCode").string_value(candidate.reason_code);
  out.key("priority").uint_value(candidate.priority);
  out.key("activeLeases").uint_value(candidate.active_leases);
  out.end_object();
}

// Writes only a key and its array, so the caller must already have an object open.
void write_candidates_member(json::Writer& out, std::span<const BrowserCandidate> candidates) {
  out.key("candidates").begin_array();
  for (const auto& candidate : candidates) write_json(out, candidate);
  out.end_array();
}

// The field table is shown, then its members are re-ordered by key bytes. For example, "endpoint"
// comes before "executablePath" (n < x), and "product" before "protocolVersion" (d < t).
json::Value to_value(const BrowserInfo& info) {
  // Members in byte order of their keys.
  json::Value written = model::shown_fields(kInfo, info);
  std::vector<const json::Member*> members;
  for (const auto& member : *written.as_object()) members.push_back(&member);
  // Sorting compares keys only, so the result's order does not depend on the order of `kInfo`.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  json::Object object;
  for (const auto* member : members) object.push_back(member->key, member->value);
  return object;
}

json::Read<BrowserProduct> read_browser_product(json::Source& in) {
  return read_enum_word<BrowserProduct>(in, kProducts);
}
json::Read<BrowserSource> read_browser_source(json::Source& in) { return read_enum_word<BrowserSource>(in, kSources); }

json::Read<BrowserInfo> read_browser_info(json::Source& in) { return model::read_record(in, kInfo); }

// Wraps the enum-word reader in `json::read_optional`, giving an optional policy value.
json::Read<std::optional<BrowserSourcePolicy>> read_browser_source_policy(json::Source& in) {
  return json::read_optional(
      in, [](json::Source& v) { return read_enum_word<BrowserSourcePolicy>(v, kBrowserSourcePolicyWords); });
}

json::Read<std::optional<BrowserInstallationPolicy>> read_browser_installation_policy(json::Source& in) {
  return json::read_optional(in, [](json::Source& v) {
    return read_enum_word<BrowserInstallationPolicy>(v, kBrowserInstallationPolicyWords);
  });
}

}  // namespace kestrane::model
