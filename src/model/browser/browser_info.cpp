#include "model/browser/browser_info.hpp"

#include <array>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/enum_words.hpp"

namespace kestrane::model {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 3> kProducts = {"chrome", "chromium", "edge"};
constexpr std::array<std::string_view, 3> kProductNames = {"Chrome", "Chromium", "Edge"};
constexpr std::array<std::string_view, 4> kSources = {"managed", "system", "explicit", "remote"};
constexpr std::array<std::string_view, 4> kSourceNames = {"Managed", "System", "Explicit", "Remote"};
constexpr std::array<std::string_view, 3> kSourcePolicies = {"auto", "managed", "system"};
constexpr std::array<std::string_view, 3> kSourcePolicyNames = {"Auto", "Managed", "System"};
constexpr std::array<std::string_view, 2> kInstallationPolicies = {"existing-only", "install-managed"};
constexpr std::array<std::string_view, 2> kInstallationPolicyNames = {"ExistingOnly", "InstallManaged"};
constexpr std::array<std::string_view, 3> kStates = {"selected", "compatible", "shadowed"};
constexpr std::array<std::string_view, 3> kStateNames = {"Selected", "Compatible", "Shadowed"};

constexpr json::Field kInfoFields[] = {{"product"},
                                       {"version"},
                                       {"source"},
                                       {"executablePath", json::Presence::defaulted},
                                       {"endpoint", json::Presence::defaulted},
                                       {"revision", json::Presence::defaulted},
                                       {"protocolVersion"}};
constexpr json::RecordSpec kInfoSpec{"struct BrowserInfo", kInfoFields};

std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

std::string_view to_string(BrowserProduct v) { return enum_word(kProducts, v); }
std::string_view to_string(BrowserSource v) { return enum_word(kSources, v); }
std::string_view to_string(BrowserSourcePolicy v) { return enum_word(kSourcePolicies, v); }
std::string_view to_string(BrowserInstallationPolicy v) { return enum_word(kInstallationPolicies, v); }
std::string_view to_string(BrowserCandidateState v) { return enum_word(kStates, v); }
std::string_view debug_name(BrowserProduct v) { return enum_word(kProductNames, v); }
std::string_view debug_name(BrowserSource v) { return enum_word(kSourceNames, v); }
std::string_view debug_name(BrowserSourcePolicy v) { return enum_word(kSourcePolicyNames, v); }
std::string_view debug_name(BrowserInstallationPolicy v) { return enum_word(kInstallationPolicyNames, v); }
std::string_view debug_name(BrowserCandidateState v) { return enum_word(kStateNames, v); }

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

void write_json(json::Writer& out, const BrowserInfo& info) {
  out.begin_object();
  out.key("product").string_value(to_string(info.product));
  out.key("version").string_value(info.version);
  out.key("source").string_value(to_string(info.source));
  if (info.executable_path) out.key("executablePath").string_value(info.executable_path->str());
  if (info.endpoint) out.key("endpoint").string_value(info.endpoint->str());
  if (info.revision) out.key("revision").string_value(*info.revision);
  out.key("protocolVersion").string_value(info.protocol_version);
  out.end_object();
}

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

void write_candidates_member(json::Writer& out, std::span<const BrowserCandidate> candidates) {
  out.key("candidates").begin_array();
  for (const auto& candidate : candidates) write_json(out, candidate);
  out.end_array();
}

json::Value to_value(const BrowserInfo& info) {
  // Members inserted in byte order of their keys.
  json::Object object;
  if (info.endpoint) object.push_back("endpoint", info.endpoint->str());
  if (info.executable_path) object.push_back("executablePath", info.executable_path->str());
  object.push_back("product", to_string(info.product));
  object.push_back("protocolVersion", info.protocol_version);
  if (info.revision) object.push_back("revision", *info.revision);
  object.push_back("source", to_string(info.source));
  object.push_back("version", info.version);
  return object;
}

json::Read<BrowserProduct> read_browser_product(json::Source& in) {
  return read_enum_word<BrowserProduct>(in, kProducts);
}
json::Read<BrowserSource> read_browser_source(json::Source& in) { return read_enum_word<BrowserSource>(in, kSources); }

json::Read<BrowserInfo> read_browser_info(json::Source& in) {
  BrowserInfo out;
  KESTRANE_TRY(json::read_record(in, kInfoSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(out.product, read_browser_product(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(out.version, json::read_string(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(out.source, read_browser_source(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(out.executable_path, json::read_optional(v, read_portable_path)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(out.endpoint, json::read_optional(v, read_redacted_url)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(out.revision, json::read_optional(v, json::read_string)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(out.protocol_version, json::read_string(v)); break; }
    }
    return {};
  }));
  return out;
}

json::Read<std::optional<BrowserSourcePolicy>> read_browser_source_policy(json::Source& in) {
  return json::read_optional(in, [](json::Source& v) { return read_enum_word<BrowserSourcePolicy>(v, kSourcePolicies); });
}

json::Read<std::optional<BrowserInstallationPolicy>> read_browser_installation_policy(json::Source& in) {
  return json::read_optional(
      in, [](json::Source& v) { return read_enum_word<BrowserInstallationPolicy>(v, kInstallationPolicies); });
}

}  // namespace kestrane::model
