// The closed list of error codes the system raises, each with its stage and retry flag.
//
// The table sits in this header so that a code fixed in the program is checked when it is compiled:
// `CatalogCode` accepts only a listed code, and an error built from one reads its stage and retry flag
// from the entry without a lookup at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "model/error/error_stage.hpp"

namespace kestrane::model::catalog {

struct Entry {
  std::string_view code;
  std::string_view summary;
  ErrorStage stage;
  bool retryable;
};

inline constexpr std::size_t kEntryCount = 238;
inline constexpr std::size_t kRetryableCount = 42;

// Kept sorted by byte comparison ("_" before letters): the lookup depends on it (checked in catalog.cpp).
inline constexpr std::array<Entry, kEntryCount> kEntries = {{
    {"kestrane.artifact.digest", "The staged artifact digest changed before commit.", ErrorStage::Commit, false},
    {"kestrane.artifact.head", "The artifact document head could not be prepared.", ErrorStage::Encoding, false},
    {"kestrane.artifact.manifest", "The artifact manifest could not be built or embedded.", ErrorStage::Encoding, false},
    {"kestrane.artifact.policy", "The artifact content security policy could not be built.", ErrorStage::Encoding, false},
    {"kestrane.artifact.read", "The artifact could not be read.", ErrorStage::Verification, true},
    {"kestrane.artifact.resource_summary", "The artifact resource summary does not match its resource records.", ErrorStage::Encoding, false},
    {"kestrane.artifact.sandbox", "The artifact frame sandbox could not be applied.", ErrorStage::Encoding, false},
    {"kestrane.artifact.serialize", "The artifact document could not be serialized.", ErrorStage::Encoding, false},
    {"kestrane.artifact.size", "The artifact exceeds its configured size limit.", ErrorStage::Encoding, false},
    {"kestrane.binding.runtime", "The language binding runtime could not be started or used.", ErrorStage::Internal, false},
    {"kestrane.binding.serialization", "A language binding value could not be serialized.", ErrorStage::Internal, false},
    {"kestrane.binding.shutdown", "The language binding was shut down.", ErrorStage::Shutdown, false},
    {"kestrane.binding.shutdown_timeout", "A language binding shutdown exceeded its deadline.", ErrorStage::Shutdown, true},
    {"kestrane.browser.acquisition", "A browser could not be acquired for the capture.", ErrorStage::Internal, false},
    {"kestrane.browser.acquisition_cancelled", "A browser acquisition was cancelled by shutdown.", ErrorStage::Shutdown, false},
    {"kestrane.browser.active", "The selected managed browser has active leases or requires replacement.", ErrorStage::Browser, true},
    {"kestrane.browser.cdp_close_timeout", "A CDP connection did not close within its deadline.", ErrorStage::Browser, true},
    {"kestrane.browser.cdp_closed", "The CDP connection closed while a command was pending.", ErrorStage::Browser, true},
    {"kestrane.browser.cdp_command", "The browser rejected a CDP command.", ErrorStage::Browser, false},
    {"kestrane.browser.cdp_connect", "Kestrane could not connect to a CDP endpoint.", ErrorStage::Browser, true},
    {"kestrane.browser.cdp_decode", "A CDP message could not be decoded.", ErrorStage::Browser, false},
    {"kestrane.browser.cdp_encode", "A CDP command could not be encoded.", ErrorStage::Browser, false},
    {"kestrane.browser.cdp_event_lag", "A CDP event consumer exceeded its bounded buffer.", ErrorStage::Browser, true},
    {"kestrane.browser.cdp_event_limit", "A CDP event exceeded its size limit.", ErrorStage::Browser, false},
    {"kestrane.browser.cdp_shape", "A CDP response did not match the pinned protocol shape.", ErrorStage::Browser, false},
    {"kestrane.browser.cdp_task", "A CDP connection task failed unexpectedly.", ErrorStage::Browser, false},
    {"kestrane.browser.cdp_timeout", "A CDP command exceeded its deadline.", ErrorStage::Browser, true},
    {"kestrane.browser.cdp_transport", "The CDP transport failed while sending or receiving.", ErrorStage::Browser, true},
    {"kestrane.browser.containment", "The browser process could not be contained in its process group.", ErrorStage::Browser, false},
    {"kestrane.browser.context", "A browser context could not be created or disposed.", ErrorStage::Internal, false},
    {"kestrane.browser.devtools_port", "The browser did not report a usable DevTools port.", ErrorStage::Browser, false},
    {"kestrane.browser.devtools_url", "A DevTools endpoint URL is invalid.", ErrorStage::Browser, false},
    {"kestrane.browser.executable", "The browser executable is missing or cannot be run.", ErrorStage::Browser, false},
    {"kestrane.browser.incompatible", "The selected browser is incompatible with Kestrane.", ErrorStage::Browser, false},
    {"kestrane.browser.install", "A managed browser could not be installed.", ErrorStage::Browser, false},
    {"kestrane.browser.interception_closed", "Response interception closed before collection completed.", ErrorStage::Resource, false},
    {"kestrane.browser.interception_task", "The request interception task failed during navigation.", ErrorStage::Navigation, false},
    {"kestrane.browser.launch", "The browser process could not be launched.", ErrorStage::Browser, true},
    {"kestrane.browser.launch_timeout", "The browser did not become ready within its launch deadline.", ErrorStage::Browser, true},
    {"kestrane.browser.management_unavailable", "Managed browser operations are unavailable in this configuration.", ErrorStage::Browser, false},
    {"kestrane.browser.offline_verifier_unavailable", "No browser is available for offline verification.", ErrorStage::Browser, false},
    {"kestrane.browser.pdf_unavailable", "The selected browser backend cannot render PDF output.", ErrorStage::Encoding, false},
    {"kestrane.browser.probe", "The browser version probe failed.", ErrorStage::Browser, true},
    {"kestrane.browser.probe_timeout", "The browser version probe exceeded its deadline.", ErrorStage::Browser, true},
    {"kestrane.browser.profile", "The browser profile directory could not be prepared or removed.", ErrorStage::Browser, false},
    {"kestrane.browser.resource_task", "The resource collection task failed.", ErrorStage::Resource, false},
    {"kestrane.browser.selection_conflict", "The browser selection conflicts with the engine configuration.", ErrorStage::Browser, false},
    {"kestrane.browser.shutdown", "The browser is shutting down.", ErrorStage::Shutdown, true},
    {"kestrane.browser.target_crashed", "The Chromium target crashed during an active operation.", ErrorStage::Navigation, true},
    {"kestrane.browser.terminate", "The browser process could not be terminated.", ErrorStage::Shutdown, true},
    {"kestrane.browser.unavailable", "No usable browser was found.", ErrorStage::Browser, false},
    {"kestrane.browser.version", "The browser version could not be determined or is unsupported.", ErrorStage::Browser, false},
    {"kestrane.collector.base_url", "The collector reported an invalid document base URL.", ErrorStage::Collection, false},
    {"kestrane.collector.capability", "The page does not offer a capability the collector requires.", ErrorStage::Collection, false},
    {"kestrane.collector.chunk_checksum", "A collector chunk checksum is invalid.", ErrorStage::Collection, true},
    {"kestrane.collector.chunk_length", "A collector chunk length does not match its content.", ErrorStage::Collection, false},
    {"kestrane.collector.chunk_limit", "A collector chunk exceeds its size limit.", ErrorStage::Collection, false},
    {"kestrane.collector.chunk_owner", "A collector chunk belongs to another capture or frame.", ErrorStage::Collection, false},
    {"kestrane.collector.chunk_sequence", "Collector chunks arrived out of sequence.", ErrorStage::Collection, false},
    {"kestrane.collector.chunk_total", "The collector chunk count does not match its announced total.", ErrorStage::Collection, false},
    {"kestrane.collector.document", "The collector could not describe the frame document.", ErrorStage::Collection, false},
    {"kestrane.collector.evaluate", "The collector script could not be evaluated in the page.", ErrorStage::Collection, false},
    {"kestrane.collector.payload_checksum", "A collector payload checksum is invalid.", ErrorStage::Collection, true},
    {"kestrane.collector.payload_limit", "A collector payload exceeds its size limit.", ErrorStage::Collection, false},
    {"kestrane.collector.protocol_major", "The collector speaks an unsupported protocol major version.", ErrorStage::Collection, false},
    {"kestrane.collector.protocol_shape", "A collector message did not match the protocol shape.", ErrorStage::Collection, false},
    {"kestrane.collector.value", "The collector returned a value that could not cross the protocol boundary.", ErrorStage::Collection, false},
    {"kestrane.config.directory", "The configuration directory could not be resolved.", ErrorStage::Validation, false},
    {"kestrane.config.field", "A configuration document contains an unknown or misplaced field.", ErrorStage::Validation, false},
    {"kestrane.config.parse", "A configuration document could not be parsed.", ErrorStage::Validation, false},
    {"kestrane.config.profile", "A configuration names an unknown capture profile.", ErrorStage::Validation, false},
    {"kestrane.config.read", "A configuration document could not be read.", ErrorStage::Validation, true},
    {"kestrane.config.value", "A configuration value is invalid.", ErrorStage::Validation, false},
    {"kestrane.export.encode", "The export output could not be encoded.", ErrorStage::Encoding, false},
    {"kestrane.export.files", "The export would write an invalid set of files.", ErrorStage::Encoding, false},
    {"kestrane.export.format", "The requested export format is unknown or unsupported.", ErrorStage::Validation, false},
    {"kestrane.export.markdown_asset", "A Markdown export asset could not be written.", ErrorStage::Encoding, false},
    {"kestrane.export.name", "An export output name is invalid.", ErrorStage::Validation, false},
    {"kestrane.export.output", "The export output could not be committed.", ErrorStage::Commit, false},
    {"kestrane.export.pdf", "The PDF export could not be rendered.", ErrorStage::Encoding, false},
    {"kestrane.export.pdf_metadata", "The PDF export metadata could not be written.", ErrorStage::Encoding, false},
    {"kestrane.export.pdf_semantics", "The PDF export does not satisfy its document checks.", ErrorStage::Encoding, false},
    {"kestrane.export.size", "The export output exceeds its size limit.", ErrorStage::Encoding, false},
    {"kestrane.export.source", "The export source artifact is unusable.", ErrorStage::Encoding, false},
    {"kestrane.export.verify", "The export output failed verification.", ErrorStage::Verification, false},
    {"kestrane.export.zip", "The ZIP export could not be written.", ErrorStage::Encoding, false},
    {"kestrane.frame.collection", "A frame could not be collected.", ErrorStage::Collection, false},
    {"kestrane.frame.depth", "The frame tree exceeds its depth limit.", ErrorStage::Collection, false},
    {"kestrane.frame.detached", "An out-of-process frame detached before collection completed.", ErrorStage::Collection, true},
    {"kestrane.frame.limit", "The page exceeds its frame limit.", ErrorStage::Collection, false},
    {"kestrane.frame.nodes", "A frame exceeds its node limit.", ErrorStage::Collection, false},
    {"kestrane.frame.owner", "A frame owner element could not be identified.", ErrorStage::Collection, false},
    {"kestrane.frame.topology", "The frame tree is inconsistent.", ErrorStage::Collection, false},
    {"kestrane.input.arguments", "The command-line arguments are invalid.", ErrorStage::Validation, false},
    {"kestrane.input.artifact", "An input artifact is missing or unreadable.", ErrorStage::Validation, false},
    {"kestrane.input.browser_recycle", "The browser recycle setting is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.browser_selection", "The browser selection is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.cdp_url", "A CDP endpoint URL is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.concurrency", "A concurrency setting is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.credentials", "The capture credentials are invalid.", ErrorStage::Validation, false},
    {"kestrane.input.duration", "A duration is out of range.", ErrorStage::Validation, false},
    {"kestrane.input.error_code", "An error code is malformed.", ErrorStage::Validation, false},
    {"kestrane.input.export_option", "An export option is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.file_root", "A file root is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.json", "A JSON command input is unreadable, oversized, or invalid.", ErrorStage::Validation, false},
    {"kestrane.input.limit", "A capture limit is out of range.", ErrorStage::Validation, false},
    {"kestrane.input.network_cidr", "A network CIDR block is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.output", "The output target is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.path_encoding", "A path is not valid UTF-8.", ErrorStage::Validation, false},
    {"kestrane.input.remote_file", "A remote browser capture addressed the coordinator filesystem.", ErrorStage::Validation, false},
    {"kestrane.input.remote_network_policy", "The network policy cannot be enforced on a remote browser.", ErrorStage::Validation, false},
    {"kestrane.input.remote_verification_policy", "The verification mode cannot be used with a remote browser.", ErrorStage::Validation, false},
    {"kestrane.input.schema_version", "A record has an unsupported schema version.", ErrorStage::Validation, false},
    {"kestrane.input.selector_scope", "A selector scope is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.url", "A capture URL is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.url_scheme", "A capture URL has an unsupported scheme.", ErrorStage::Validation, false},
    {"kestrane.input.value", "A language binding input does not match its public record.", ErrorStage::Validation, false},
    {"kestrane.input.verification_option", "A verification option is invalid.", ErrorStage::Validation, false},
    {"kestrane.input.viewport", "A viewport is out of range.", ErrorStage::Validation, false},
    {"kestrane.internal.panic", "A capture task panicked behind the runtime boundary.", ErrorStage::Internal, false},
    {"kestrane.navigation.address_blocked", "The network policy blocked the resolved address.", ErrorStage::Navigation, false},
    {"kestrane.navigation.dns", "A host name could not be resolved.", ErrorStage::Navigation, true},
    {"kestrane.navigation.dns_timeout", "Host name resolution exceeded its deadline.", ErrorStage::Navigation, true},
    {"kestrane.navigation.failed", "The navigation failed.", ErrorStage::Navigation, true},
    {"kestrane.navigation.host", "The network policy blocked the host.", ErrorStage::Navigation, false},
    {"kestrane.navigation.policy_state", "The navigation request has no validated network policy state.", ErrorStage::Navigation, false},
    {"kestrane.navigation.popup", "The page opened a popup, which captures refuse.", ErrorStage::Navigation, false},
    {"kestrane.navigation.port", "The network policy blocked the port.", ErrorStage::Navigation, false},
    {"kestrane.navigation.proxy", "The guarding proxy failed to forward a request.", ErrorStage::Navigation, true},
    {"kestrane.navigation.redirect_limit", "The navigation exceeded its redirect limit.", ErrorStage::Navigation, false},
    {"kestrane.navigation.request_limit", "The page exceeded its request limit.", ErrorStage::Navigation, false},
    {"kestrane.navigation.scheme", "The network policy blocked the URL scheme.", ErrorStage::Navigation, false},
    {"kestrane.navigation.url", "A navigation URL is invalid.", ErrorStage::Navigation, false},
    {"kestrane.output.commit", "The artifact could not be committed to its output.", ErrorStage::Commit, true},
    {"kestrane.output.diagnostics", "The diagnostics bundle could not be written.", ErrorStage::Commit, true},
    {"kestrane.output.directory", "The output directory is missing or unusable.", ErrorStage::Validation, false},
    {"kestrane.output.exists", "The output file already exists.", ErrorStage::Validation, false},
    {"kestrane.output.flush", "The staging artifact could not be flushed.", ErrorStage::Encoding, true},
    {"kestrane.output.path", "The output path is invalid.", ErrorStage::Validation, false},
    {"kestrane.output.read", "A committed output could not be read back.", ErrorStage::Verification, true},
    {"kestrane.output.staging", "The staging artifact could not be created.", ErrorStage::Encoding, true},
    {"kestrane.output.stderr", "Standard error could not be written.", ErrorStage::Commit, true},
    {"kestrane.output.stdout", "Standard output could not be written.", ErrorStage::Commit, true},
    {"kestrane.output.sync", "The staging artifact could not be synchronized.", ErrorStage::Encoding, true},
    {"kestrane.output.uniquify", "A unique output filename could not be selected.", ErrorStage::Commit, false},
    {"kestrane.readiness.request_count", "The page kept more requests in flight than readiness allows.", ErrorStage::Readiness, false},
    {"kestrane.readiness.timeout", "The page did not become ready within its deadline.", ErrorStage::Readiness, true},
    {"kestrane.resource.css_cycle", "Stylesheets import each other in a cycle.", ErrorStage::Resource, false},
    {"kestrane.resource.css_depth", "Stylesheet imports exceed their depth limit.", ErrorStage::Resource, false},
    {"kestrane.resource.css_encoding", "A stylesheet could not be decoded.", ErrorStage::Resource, false},
    {"kestrane.resource.data_url", "A data URL is malformed.", ErrorStage::Resource, false},
    {"kestrane.resource.decode", "A resource body could not be decoded.", ErrorStage::Resource, false},
    {"kestrane.resource.html_cycle", "Frame documents embed each other in a cycle.", ErrorStage::Resource, false},
    {"kestrane.resource.html_depth", "Frame documents exceed their nesting depth limit.", ErrorStage::Resource, false},
    {"kestrane.resource.html_frame", "A frame document could not be embedded.", ErrorStage::Resource, false},
    {"kestrane.resource.html_serialize", "A frame document could not be serialized.", ErrorStage::Resource, false},
    {"kestrane.resource.identifier", "A resource identifier is unknown or duplicated.", ErrorStage::Resource, false},
    {"kestrane.resource.incomplete", "A resource did not reach a terminal outcome.", ErrorStage::Resource, false},
    {"kestrane.resource.limit", "The capture exceeds a resource limit.", ErrorStage::Resource, false},
    {"kestrane.resource.load", "A resource could not be loaded.", ErrorStage::Resource, true},
    {"kestrane.resource.protocol_shape", "A resource response did not match the protocol shape.", ErrorStage::Resource, false},
    {"kestrane.resource.rewrite", "A resource reference could not be rewritten.", ErrorStage::Resource, false},
    {"kestrane.resource.scheme", "A resource URL has an unsupported scheme.", ErrorStage::Resource, false},
    {"kestrane.resource.status", "A resource response had an unsuccessful status.", ErrorStage::Resource, true},
    {"kestrane.resource.store", "The capture content store is internally inconsistent.", ErrorStage::Internal, false},
    {"kestrane.resource.stream", "A resource body stream failed.", ErrorStage::Resource, true},
    {"kestrane.resource.svg_cycle", "SVG documents reference each other in a cycle.", ErrorStage::Resource, false},
    {"kestrane.resource.svg_depth", "SVG references exceed their depth limit.", ErrorStage::Resource, false},
    {"kestrane.resource.svg_parse", "An SVG document could not be parsed.", ErrorStage::Resource, false},
    {"kestrane.resource.svg_serialize", "An SVG document could not be serialized.", ErrorStage::Resource, false},
    {"kestrane.resource.terminal", "A resource received more than one terminal outcome.", ErrorStage::Resource, false},
    {"kestrane.resource.url", "A resource URL is invalid.", ErrorStage::Resource, false},
    {"kestrane.runtime.acquisition", "The runtime could not acquire a capture slot.", ErrorStage::Internal, false},
    {"kestrane.runtime.cancelled", "The operation was cancelled.", ErrorStage::Shutdown, false},
    {"kestrane.runtime.capture_unavailable", "The capture result is no longer available.", ErrorStage::Internal, false},
    {"kestrane.runtime.closed", "The Kestrane service is closed.", ErrorStage::Shutdown, false},
    {"kestrane.runtime.interrupted", "The operation was interrupted by shutdown.", ErrorStage::Shutdown, false},
    {"kestrane.runtime.job", "A capture job is unknown or in an invalid state.", ErrorStage::Internal, false},
    {"kestrane.runtime.lock", "A runtime lock could not be acquired.", ErrorStage::Internal, false},
    {"kestrane.runtime.shutdown", "The Kestrane service is shutting down.", ErrorStage::Shutdown, false},
    {"kestrane.runtime.signal", "The process received a termination signal.", ErrorStage::Shutdown, false},
    {"kestrane.runtime.start", "The runtime could not be started.", ErrorStage::Internal, false},
    {"kestrane.runtime.state_transition", "A capture attempted an invalid state transition.", ErrorStage::Internal, false},
    {"kestrane.runtime.terminal_event", "A capture emitted events after its terminal event.", ErrorStage::Internal, false},
    {"kestrane.runtime.timeout", "The requested operation exceeded its total deadline.", ErrorStage::Shutdown, true},
    {"kestrane.scheduler.artifact_read", "A captured crawl artifact could not be read for link discovery.", ErrorStage::Internal, true},
    {"kestrane.scheduler.concurrency", "The scheduler concurrency is invalid.", ErrorStage::Validation, false},
    {"kestrane.scheduler.depth", "The crawl depth is invalid.", ErrorStage::Validation, false},
    {"kestrane.scheduler.failed", "One or more scheduled captures reached a failed terminal state.", ErrorStage::Internal, false},
    {"kestrane.scheduler.job_count", "The scheduler plan exceeds its job limit.", ErrorStage::Validation, false},
    {"kestrane.scheduler.job_id", "A scheduler job identifier is invalid or duplicated.", ErrorStage::Validation, false},
    {"kestrane.scheduler.manifest_mismatch", "The resume manifest does not match the scheduler plan.", ErrorStage::Validation, false},
    {"kestrane.scheduler.manifest_read", "The resume manifest could not be read.", ErrorStage::Validation, true},
    {"kestrane.scheduler.manifest_shape", "The resume manifest is malformed.", ErrorStage::Validation, false},
    {"kestrane.scheduler.manifest_write", "The resume manifest could not be written.", ErrorStage::Commit, true},
    {"kestrane.scheduler.output", "The scheduler output target is invalid.", ErrorStage::Validation, false},
    {"kestrane.scheduler.plan", "The scheduler plan is invalid.", ErrorStage::Validation, false},
    {"kestrane.scheduler.resume_credentials", "A scheduler plan with capture credentials cannot use persisted resume state.", ErrorStage::Validation, false},
    {"kestrane.scheduler.resume_target", "The resume target is invalid.", ErrorStage::Validation, false},
    {"kestrane.scheduler.state", "The scheduler state is internally inconsistent.", ErrorStage::Internal, false},
    {"kestrane.scheduler.url", "A scheduler URL is invalid.", ErrorStage::Validation, false},
    {"kestrane.screenshot.encoding", "A screenshot response could not be decoded.", ErrorStage::Verification, false},
    {"kestrane.screenshot.protocol_shape", "A screenshot response did not match the protocol shape.", ErrorStage::Verification, false},
    {"kestrane.selection.empty", "The selection matched no content.", ErrorStage::Collection, false},
    {"kestrane.selector.invalid", "A selector is invalid.", ErrorStage::Collection, false},
    {"kestrane.selector.not_found", "A selector matched no element.", ErrorStage::Collection, false},
    {"kestrane.transform.document", "A document transform failed.", ErrorStage::Transform, false},
    {"kestrane.transform.node", "A document node could not be transformed.", ErrorStage::Transform, false},
    {"kestrane.transform.node_limit", "The document exceeds its node limit during transformation.", ErrorStage::Transform, false},
    {"kestrane.transform.structural_repair", "Structural repair could not be applied.", ErrorStage::Transform, false},
    {"kestrane.transform.visual_fallback", "A visual fallback could not be applied.", ErrorStage::Transform, false},
    {"kestrane.verification.active_content", "The artifact contains active content.", ErrorStage::Verification, false},
    {"kestrane.verification.csp", "The artifact content security policy is missing or invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.embedded_resource", "An embedded resource does not match its record.", ErrorStage::Verification, false},
    {"kestrane.verification.external_reference", "The artifact references an external resource.", ErrorStage::Verification, false},
    {"kestrane.verification.format", "The artifact format is invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.frame", "An artifact frame is invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.frames", "The artifact frame count does not match its manifest.", ErrorStage::Verification, false},
    {"kestrane.verification.manifest", "The artifact manifest is missing or invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.network", "The artifact made network requests during offline verification.", ErrorStage::Verification, false},
    {"kestrane.verification.page_error", "The artifact raised a page error during offline verification.", ErrorStage::Verification, false},
    {"kestrane.verification.path", "The artifact path is invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.record", "A resource record is invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.reference", "An artifact reference is invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.resource_provenance", "A resource provenance record is invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.resource_summary", "The resource summary does not match the resource records.", ErrorStage::Verification, false},
    {"kestrane.verification.size", "The artifact exceeds its size limit.", ErrorStage::Verification, false},
    {"kestrane.verification.structural_repair", "The structural repair record is invalid.", ErrorStage::Verification, false},
    {"kestrane.verification.timeout", "Offline verification exceeded its deadline.", ErrorStage::Verification, true},
    {"kestrane.verification.unstable", "The artifact did not reach a stable browser state during offline verification.", ErrorStage::Verification, true},
    {"kestrane.visual_fallback.bounds", "A visual fallback has invalid bounds.", ErrorStage::Collection, false},
    {"kestrane.visual_fallback.encoding", "A visual fallback image could not be encoded.", ErrorStage::Collection, false},
    {"kestrane.visual_fallback.evaluate", "A visual fallback script could not be evaluated.", ErrorStage::Collection, false},
    {"kestrane.visual_fallback.frame", "A visual fallback frame could not be captured.", ErrorStage::Collection, false},
    {"kestrane.visual_fallback.frame_owner", "A visual fallback frame owner could not be identified.", ErrorStage::Collection, false},
    {"kestrane.visual_fallback.pixel_limit", "A visual fallback exceeds its configured pixel budget.", ErrorStage::Collection, false},
    {"kestrane.visual_fallback.protocol_shape", "A visual fallback response did not match the protocol shape.", ErrorStage::Collection, false},
    {"kestrane.visual_fallback.viewport", "A visual fallback viewport could not be set.", ErrorStage::Collection, false},
}};

inline constexpr std::size_t kNotListed = kEntryCount;

// The index of the entry whose code equals `code` byte for byte, or kNotListed. Branch-free lower-bound
// search: at most nine comparisons over 238 entries.
constexpr std::size_t index_of(std::string_view code) noexcept {
  std::size_t base = 0;
  std::size_t size = kEntries.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    if (!(code < kEntries[base + half].code)) base += half;
    size -= half;
  }
  return kEntries[base].code == code ? base : kNotListed;
}

// The whole table, strictly ascending by the bytes of the code.
std::span<const Entry> entries() noexcept;

// The entry whose code equals `code` byte for byte, or nullptr. Allocates nothing.
const Entry* definition(std::string_view code) noexcept;

}  // namespace kestrane::model::catalog

namespace kestrane::model {

// Not defined: reaching it while compiling a CatalogCode means the code is not in the catalog.
void error_code_is_not_in_the_catalog();

// A code listed in the catalog, checked at compile time:
//
//   KestraneError("kestrane.frame.limit", "too many frames")     // compiles
//   KestraneError("kestrane.frame.limt", "too many frames")      // error: ... error_code_is_not_in_the_catalog
//
// A code that is known only at run time (read back, or sent by the collector) goes through
// KestraneError::from_parts instead.
class CatalogCode {
 public:
  consteval CatalogCode(const char* code) : index_(checked_index(code)) {}         // NOLINT: implicit by design
  consteval CatalogCode(std::string_view code) : index_(checked_index(code)) {}    // NOLINT: implicit by design

  constexpr const catalog::Entry& entry() const noexcept { return catalog::kEntries[index_]; }
  constexpr std::string_view str() const noexcept { return entry().code; }

  friend bool operator==(CatalogCode, CatalogCode) = default;

 private:
  static consteval std::uint16_t checked_index(std::string_view code) {
    const std::size_t index = catalog::index_of(code);
    if (index == catalog::kNotListed) error_code_is_not_in_the_catalog();
    return static_cast<std::uint16_t>(index);
  }

  std::uint16_t index_;
};

}  // namespace kestrane::model
