/*
 * Writes the browser doctor report and its parts as compact JSON objects with a fixed key order.
 * The report writer nests each part under its key, writes lists through write_list_member, and
 * writes the selected browser through write_browser_member. write_browser_member writes null
 * rather than omitting the key. Optional strings are left out when absent, while string lists are
 * always written, as [] when empty.
 */
#include "model/report/doctor.hpp"

#include <array>

#include "model/enum_words.hpp"

namespace kestrane::model {

namespace json = base::json;

namespace {

// Same order as the ConfigProvenance enumerators; to_string hands both to enum_word.
constexpr std::array<std::string_view, 6> kProvenances = {"flag",    "environment", "explicit-config",
                                                          "profile", "user-config", "default"};

// Always emits an array, "[]" for an empty vector, so list members never vanish from the output.
void write_strings(json::Writer& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.string_value(text);
  out.end_array();
}

}  // namespace

std::string_view to_string(ConfigProvenance provenance) { return enum_word(kProvenances, provenance); }

void write_json(json::Writer& out, const RecoveryAction& action) {
  out.begin_object();
  out.key("code").string_value(action.code);
  out.key("description").string_value(action.description);
  out.key("command").string_value(action.command);
  out.key("arguments");
  write_strings(out, action.arguments);
  out.end_object();
}

void write_json(json::Writer& out, const EffectiveConfigValue& value) {
  out.begin_object();
  out.key("field").string_value(value.field);
  // The held JSON value is written through value(), so it may be any JSON type.
  out.key("value").value(value.value);
  out.key("provenance").string_value(to_string(value.provenance));
  out.key("redacted").bool_value(value.redacted);
  out.end_object();
}

void write_json(json::Writer& out, const CapabilityCheck& check) {
  out.begin_object();
  out.key("compatible").bool_value(check.compatible);
  out.key("hostVersion").string_value(check.host_version);
  // peerVersion is omitted when there is no peer; both capability lists are always written as
  // arrays.
  if (check.peer_version) out.key("peerVersion").string_value(*check.peer_version);
  out.key("capabilities");
  write_strings(out, check.capabilities);
  out.key("missingCapabilities");
  write_strings(out, check.missing_capabilities);
  out.end_object();
}

void write_json(json::Writer& out, const OutputCapability& output) {
  out.begin_object();
  out.key("directory").string_value(output.directory);
  out.key("writable").bool_value(output.writable);
  out.key("atomicCreate").bool_value(output.atomic_create);
  out.key("atomicReplace").bool_value(output.atomic_replace);
  if (output.reason_code) out.key("reasonCode").string_value(*output.reason_code);
  out.end_object();
}

void write_json(json::Writer& out, const NetworkPolicySummary& network) {
  out.begin_object();
  out.key("policy").string_value(network.policy);
  out.key("permitsLoopbackInitialOrigin").bool_value(network.permits_loopback_initial_origin);
  out.key("permitsPrivateAddresses").bool_value(network.permits_private_addresses);
  out.key("revalidatesRedirects").bool_value(network.revalidates_redirects);
  out.end_object();
}

void write_json(json::Writer& out, const ManagedBrowserState& state) {
  out.begin_object();
  out.key("cacheDir").string_value(state.cache_dir);
  out.key("installedRevisions");
  write_strings(out, state.installed_revisions);
  if (state.selected_revision) out.key("selectedRevision").string_value(*state.selected_revision);
  out.key("catalogVersion").string_value(state.catalog_version);
  out.end_object();
}

void write_json(json::Writer& out, const BrowserDoctorReport& report) {
  out.begin_object();
  out.key("schemaVersion").uint_value(report.schema_version);
  out.key("ready").bool_value(report.ready);
  write_browser_member(out, "selected", report.selected);
  // Written whatever the candidate count, whereas the browser operation result leaves the member
  // out when its list is empty.
  write_candidates_member(out, report.candidates);
  out.key("managedCache");
  write_json(out, report.managed_cache);
  out.key("collector");
  write_json(out, report.collector);
  out.key("output");
  write_json(out, report.output);
  // The span is built explicitly because write_list_member's T cannot be deduced from a vector
  // argument; an empty list gives "configuration":[].
  write_list_member(out, "configuration", std::span<const EffectiveConfigValue>(report.configuration));
  out.key("network");
  write_json(out, report.network);
  write_list_member(out, "recovery", std::span<const RecoveryAction>(report.recovery));
  out.end_object();
}

void write_browser_member(json::Writer& out, std::string_view key, const std::optional<BrowserInfo>& browser) {
  out.key(key);
  // The key is always written, so readers see "selected":null rather than a missing member.
  if (browser) {
    write_json(out, *browser);
  } else {
    out.null_value();
  }
}

}  // namespace kestrane::model
