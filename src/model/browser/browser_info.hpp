// The identity of a browser (product, version, origin, executable or endpoint, revision, protocol), the
// candidates found by discovery, and the two settings that steer browser selection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "model/path/portable_path.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

enum class BrowserProduct : std::uint8_t { Chrome, Chromium, Edge };
enum class BrowserSource : std::uint8_t { Managed, System, Explicit, Remote };
enum class BrowserSourcePolicy : std::uint8_t { Auto, Managed, System };
enum class BrowserInstallationPolicy : std::uint8_t { ExistingOnly, InstallManaged };
// The words of the two policies, in enumerator order (JSON and TOML read and write these).
inline constexpr std::array<std::string_view, 3> kBrowserSourcePolicyWords = {"auto", "managed", "system"};
inline constexpr std::array<std::string_view, 2> kBrowserInstallationPolicyWords = {"existing-only", "install-managed"};
enum class BrowserCandidateState : std::uint8_t { Selected, Compatible, Shadowed };

// JSON and configuration words ("chrome", "existing-only", ...).
std::string_view to_string(BrowserProduct product);
std::string_view to_string(BrowserSource source);
std::string_view to_string(BrowserSourcePolicy policy);
std::string_view to_string(BrowserInstallationPolicy policy);
std::string_view to_string(BrowserCandidateState state);
// Names for human output ("Chrome", "ExistingOnly", "Shadowed", ...).
std::string_view debug_name(BrowserProduct product);
std::string_view debug_name(BrowserSource source);
std::string_view debug_name(BrowserSourcePolicy policy);
std::string_view debug_name(BrowserInstallationPolicy policy);
std::string_view debug_name(BrowserCandidateState state);

struct BrowserInfo {
  BrowserProduct product = BrowserProduct::Chromium;
  std::string version;
  BrowserSource source = BrowserSource::System;
  std::optional<PortablePath> executable_path;
  std::optional<RedactedUrl> endpoint;
  std::optional<std::string> revision;
  std::string protocol_version;

  friend bool operator==(const BrowserInfo&, const BrowserInfo&) = default;
};

// BrowserInfo { product: Chrome, version: "120", source: Managed, executable_path: Some(...), ... }
std::string debug_string(const BrowserInfo& info);

struct BrowserCandidate {
  BrowserInfo browser;
  BrowserCandidateState state = BrowserCandidateState::Compatible;
  std::string reason_code;
  std::uint32_t priority = 0;
  std::uint32_t active_leases = 0;

  friend bool operator==(const BrowserCandidate&, const BrowserCandidate&) = default;
};

void write_json(base::json::Writer& out, BrowserProduct product);
void write_json(base::json::Writer& out, BrowserSource source);
void write_json(base::json::Writer& out, BrowserCandidateState state);
// "product", "version", "source", then "executablePath", "endpoint", "revision" when present, "protocolVersion".
void write_json(base::json::Writer& out, const BrowserInfo& info);
void write_json(base::json::Writer& out, const BrowserCandidate& candidate);
// The member "candidates": an array of candidates in list order.
void write_candidates_member(base::json::Writer& out, std::span<const BrowserCandidate> candidates);
// The same members as an object whose keys are in byte order (for dynamic event payloads).
base::json::Value to_value(const BrowserInfo& info);

base::json::Read<BrowserProduct> read_browser_product(base::json::Source& in);
base::json::Read<BrowserSource> read_browser_source(base::json::Source& in);
// Unknown keys are skipped; optional keys may be null; the positional form needs all seven values.
base::json::Read<BrowserInfo> read_browser_info(base::json::Source& in);
// Engine options: null gives no policy; a word as a string or {"word": null}.
base::json::Read<std::optional<BrowserSourcePolicy>> read_browser_source_policy(base::json::Source& in);
base::json::Read<std::optional<BrowserInstallationPolicy>> read_browser_installation_policy(base::json::Source& in);

}  // namespace kestrane::model
