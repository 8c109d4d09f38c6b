// Records that appear only in command results and binding results: doctor report parts (recovery actions,
// effective configuration, collector check, output capability, network summary). Each has one compact JSON
// form; the runners write them as members of their own output objects:
//
//   json::Writer w(stdout_sink);
//   w.begin_object();
//   write_browser_member(w, "selected", report.selected);     // null when no browser was selected
//   w.key("collector");
//   write_json(w, report.collector);
//   write_list_member(w, "recovery", std::span<const RecoveryAction>(report.recovery));
//   w.end_object();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "model/browser/browser_info.hpp"

namespace kestrane::model {

struct RecoveryAction {
  std::string code;
  std::string description;
  std::string command;
  std::vector<std::string> arguments;
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};

// Where an effective setting came from, in order of precedence.
enum class ConfigProvenance : std::uint8_t { Flag, Environment, ExplicitConfig, Profile, UserConfig, Default };
// "flag", "environment", "explicit-config", "profile", "user-config", "default".
std::string_view to_string(ConfigProvenance provenance);

struct EffectiveConfigValue {
  std::string field;
  base::json::Value value;
  ConfigProvenance provenance = ConfigProvenance::Default;
  bool redacted = false;
  friend bool operator==(const EffectiveConfigValue&, const EffectiveConfigValue&) = default;
};

struct CapabilityCheck {
  bool compatible = false;
  std::string host_version;
  std::optional<std::string> peer_version;
  std::vector<std::string> capabilities;
  std::vector<std::string> missing_capabilities;
  friend bool operator==(const CapabilityCheck&, const CapabilityCheck&) = default;
};

struct OutputCapability {
  std::string directory;
  bool writable = false;
  bool atomic_create = false;
  bool atomic_replace = false;
  std::optional<std::string> reason_code;
  friend bool operator==(const OutputCapability&, const OutputCapability&) = default;
};

struct NetworkPolicySummary {
  std::string policy;
  bool permits_loopback_initial_origin = false;
  bool permits_private_addresses = false;
  bool revalidates_redirects = false;
  friend bool operator==(const NetworkPolicySummary&, const NetworkPolicySummary&) = default;
};

struct ManagedBrowserState {
  std::string cache_dir;
  std::vector<std::string> installed_revisions;
  std::optional<std::string> selected_revision;
  std::string catalog_version;
  friend bool operator==(const ManagedBrowserState&, const ManagedBrowserState&) = default;
};

// The browser doctor's answer: whether a capture could run, and what to do when not.
struct BrowserDoctorReport {
  static constexpr std::uint32_t kSchemaVersion = 2;
  std::uint32_t schema_version = kSchemaVersion;
  bool ready = false;
  std::optional<BrowserInfo> selected;
  std::vector<BrowserCandidate> candidates;
  ManagedBrowserState managed_cache;
  CapabilityCheck collector;
  OutputCapability output;
  std::vector<EffectiveConfigValue> configuration;
  NetworkPolicySummary network;
  std::vector<RecoveryAction> recovery;
  friend bool operator==(const BrowserDoctorReport&, const BrowserDoctorReport&) = default;
};

void write_json(base::json::Writer& out, const RecoveryAction& action);
// "value" is written as the JSON value it holds, objects in their own member order.
void write_json(base::json::Writer& out, const EffectiveConfigValue& value);
void write_json(base::json::Writer& out, const CapabilityCheck& check);
void write_json(base::json::Writer& out, const OutputCapability& output);
void write_json(base::json::Writer& out, const NetworkPolicySummary& network);
// "selectedRevision" is left out when absent.
void write_json(base::json::Writer& out, const ManagedBrowserState& state);
// Keys "schemaVersion", "ready", "selected" (null when absent), "candidates", "managedCache", "collector",
// "output", "configuration", "network", "recovery".
void write_json(base::json::Writer& out, const BrowserDoctorReport& report);

// The member `key` holding the browser's object, or null when there is none.
void write_browser_member(base::json::Writer& out, std::string_view key, const std::optional<BrowserInfo>& browser);

// The member `key` holding an array of records in list order ("[]" when empty).
template <class T>
void write_list_member(base::json::Writer& out, std::string_view key, std::span<const T> items) {
  out.key(key).begin_array();
  for (const auto& item : items) write_json(out, item);
  out.end_array();
}

}  // namespace kestrane::model
