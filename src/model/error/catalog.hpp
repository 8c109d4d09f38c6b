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

// One catalog row. The ascending check, index_of and definition() read only `code`, so the other
// fields play no part in finding a row. Two rows with the same code would break the strict
// ordering, which catalog.cpp rejects while compiling, whatever their other fields hold.
struct Entry {
  // The dotted identifier and the sort key, compared as raw bytes by std::string_view's operator<.
  // '_' (0x5F) sorts below every lowercase letter, so "kestrane.browser.cdp_close_timeout" comes
  // before "kestrane.browser.cdp_closed": after the shared prefix "cdp_close", '_' is lower than
  // 'd'. A new row must go where this byte order puts it, not where an alphabetical reading
  // suggests.
  std::string_view code;
  // A one-sentence description of the failure, held as a view onto a string literal, so it lives
  // as long as the program and is never allocated or freed.
  std::string_view summary;
  // The stage this code is reported under. It cannot be read off the code's prefix:
  // kestrane.browser.interception_task is under Navigation and
  // kestrane.browser.interception_closed under Resource, while most kestrane.browser codes are
  // under Browser.
  ErrorStage stage;
  // Whether the failure is flagged as retryable. The number of rows with this set must equal
  // kRetryableCount, which catalog.cpp checks at compile time.
  bool retryable;
};

// The array size, so exactly this many rows must be written. An extra initializer is a compile
// error. A missing one would leave a value-initialised row with an empty code at the end; that
// code sorts below every other, so catalog.cpp's ascending check fails. Adding a code means
// raising this count and inserting the row at its sorted position.
inline constexpr std::size_t kEntryCount = 238;
// How many rows have retryable set to true. It is a second, independent tally. Flipping a flag, or
// adding or removing a retryable row, without updating this value stops the build at catalog.cpp's
// static_assert.
inline constexpr std::size_t kRetryableCount = 42;

using namespace std::string_view_literals;

// Kept sorted by byte comparison ("_" before letters): the lookup depends on it (checked in catalog.cpp).
// Every file compiles this table: "..."sv takes each length from the literal, which keeps that cheap.
inline constexpr std::array<Entry, kEntryCount> kEntries = {{
    {"kestrane.artifact.digest"sv, "The staged artifact digest changed before commit."sv, ErrorStage::Commit, false},
    {"kestrane.artifact.head"sv, "The artifact document head could not be prepared."sv, ErrorStage::Encoding, false},
    {"kestrane.artifact.manifest"sv, "The artifact manifest could not be built or embedded."sv, ErrorStage::Encoding,
     false},
    {"kestrane.artifact.policy"sv, "The artifact content security policy could not be built."sv, ErrorStage::Encoding,
     false},
    {"kestrane.artifact.read"sv, "The artifact could not be read."sv, ErrorStage::Verification, true},
    {"kestrane.artifact.resource_summary"sv, "The artifact resource summary does not match its resource records."sv,
     ErrorStage::Encoding, false},
    {"kestrane.artifact.sandbox"sv, "The artifact frame sandbox could not be applied."sv, ErrorStage::Encoding, false},
    {"kestrane.artifact.serialize"sv, "The artifact document could not be serialized."sv, ErrorStage::Encoding, false},
    {"kestrane.artifact.size"sv, "The artifact exceeds its configured size limit."sv, ErrorStage::Encoding, false},
    {"kestrane.binding.runtime"sv, "The language binding runtime could not be started or used."sv, ErrorStage::Internal,
     false},
    {"kestrane.binding.serialization"sv, "A language binding value could not be serialized."sv, ErrorStage::Internal,
     false},
    {"kestrane.binding.shutdown"sv, "The language binding was shut down."sv, ErrorStage::Shutdown, false},
    {"kestrane.binding.shutdown_timeout"sv, "A language binding shutdown exceeded its deadline."sv,
     ErrorStage::Shutdown, true},
    {"kestrane.browser.acquisition"sv, "A browser could not be acquired for the capture."sv, ErrorStage::Internal,
     false},
    {"kestrane.browser.acquisition_cancelled"sv, "A browser acquisition was cancelled by shutdown."sv,
     ErrorStage::Shutdown, false},
    {"kestrane.browser.active"sv, "The selected managed browser has active leases or requires replacement."sv,
     ErrorStage::Browser, true},
    {"kestrane.browser.cdp_close_timeout"sv, "A CDP connection did not close within its deadline."sv,
     ErrorStage::Browser, true},
    {"kestrane.browser.cdp_closed"sv, "The CDP connection closed while a command was pending."sv, ErrorStage::Browser,
     true},
    {"kestrane.browser.cdp_command"sv, "The browser rejected a CDP command."sv, ErrorStage::Browser, false},
    {"kestrane.browser.cdp_connect"sv, "Kestrane could not connect to a CDP endpoint."sv, ErrorStage::Browser, true},
    {"kestrane.browser.cdp_decode"sv, "A CDP message could not be decoded."sv, ErrorStage::Browser, false},
    {"kestrane.browser.cdp_encode"sv, "A CDP command could not be encoded."sv, ErrorStage::Browser, false},
    {"kestrane.browser.cdp_event_lag"sv, "A CDP event consumer exceeded its bounded buffer."sv, ErrorStage::Browser,
     true},
    {"kestrane.browser.cdp_event_limit"sv, "A CDP event exceeded its size limit."sv, ErrorStage::Browser, false},
    {"kestrane.browser.cdp_shape"sv, "A CDP response did not match the pinned protocol shape."sv, ErrorStage::Browser,
     false},
    {"kestrane.browser.cdp_task"sv, "A CDP connection task failed unexpectedly."sv, ErrorStage::Browser, false},
    {"kestrane.browser.cdp_timeout"sv, "A CDP command exceeded its deadline."sv, ErrorStage::Browser, true},
    {"kestrane.browser.cdp_transport"sv, "The CDP transport failed while sending or receiving."sv, ErrorStage::Browser,
     true},
    {"kestrane.browser.containment"sv, "The browser process could not be contained in its process group."sv,
     ErrorStage::Browser, false},
    {"kestrane.browser.context"sv, "A browser context could not be created or disposed."sv, ErrorStage::Internal,
     false},
    {"kestrane.browser.devtools_port"sv, "The browser did not report a usable DevTools port."sv, ErrorStage::Browser,
     false},
    {"kestrane.browser.devtools_url"sv, "A DevTools endpoint URL is invalid."sv, ErrorStage::Browser, false},
    {"kestrane.browser.executable"sv, "The browser executable is missing or cannot be run."sv, ErrorStage::Browser,
     false},
    {"kestrane.browser.incompatible"sv, "The selected browser is incompatible with Kestrane."sv, ErrorStage::Browser,
     false},
    {"kestrane.browser.install"sv, "A managed browser could not be installed."sv, ErrorStage::Browser, false},
    {"kestrane.browser.interception_closed"sv, "Response interception closed before collection completed."sv,
     ErrorStage::Resource, false},
    {"kestrane.browser.interception_task"sv, "The request interception task failed during navigation."sv,
     ErrorStage::Navigation, false},
    {"kestrane.browser.launch"sv, "The browser process could not be launched."sv, ErrorStage::Browser, true},
    {"kestrane.browser.launch_timeout"sv, "The browser did not become ready within its launch deadline."sv,
     ErrorStage::Browser, true},
    {"kestrane.browser.management_unavailable"sv, "Managed browser operations are unavailable in this configuration."sv,
     ErrorStage::Browser, false},
    {"kestrane.browser.offline_verifier_unavailable"sv, "No browser is available for offline verification."sv,
     ErrorStage::Browser, false},
    {"kestrane.browser.pdf_unavailable"sv, "The selected browser backend cannot render PDF output."sv,
     ErrorStage::Encoding, false},
    {"kestrane.browser.probe"sv, "The browser version probe failed."sv, ErrorStage::Browser, true},
    {"kestrane.browser.probe_timeout"sv, "The browser version probe exceeded its deadline."sv, ErrorStage::Browser,
     true},
    {"kestrane.browser.profile"sv, "The browser profile directory could not be prepared or removed."sv,
     ErrorStage::Browser, false},
    {"kestrane.browser.resource_task"sv, "The resource collection task failed."sv, ErrorStage::Resource, false},
    {"kestrane.browser.selection_conflict"sv, "The browser selection conflicts with the engine configuration."sv,
     ErrorStage::Browser, false},
    {"kestrane.browser.shutdown"sv, "The browser is shutting down."sv, ErrorStage::Shutdown, true},
    {"kestrane.browser.target_crashed"sv, "The Chromium target crashed during an active operation."sv,
     ErrorStage::Navigation, true},
    {"kestrane.browser.terminate"sv, "The browser process could not be terminated."sv, ErrorStage::Shutdown, true},
    {"kestrane.browser.unavailable"sv, "No usable browser was found."sv, ErrorStage::Browser, false},
    {"kestrane.browser.version"sv, "The browser version could not be determined or is unsupported."sv,
     ErrorStage::Browser, false},
    {"kestrane.collector.base_url"sv, "The collector reported an invalid document base URL."sv, ErrorStage::Collection,
     false},
    {"kestrane.collector.capability"sv, "The page does not offer a capability the collector requires."sv,
     ErrorStage::Collection, false},
    {"kestrane.collector.chunk_checksum"sv, "A collector chunk checksum is invalid."sv, ErrorStage::Collection, true},
    {"kestrane.collector.chunk_length"sv, "A collector chunk length does not match its content."sv,
     ErrorStage::Collection, false},
    {"kestrane.collector.chunk_limit"sv, "A collector chunk exceeds its size limit."sv, ErrorStage::Collection, false},
    {"kestrane.collector.chunk_owner"sv, "A collector chunk belongs to another capture or frame."sv,
     ErrorStage::Collection, false},
    {"kestrane.collector.chunk_sequence"sv, "Collector chunks arrived out of sequence."sv, ErrorStage::Collection,
     false},
    {"kestrane.collector.chunk_total"sv, "The collector chunk count does not match its announced total."sv,
     ErrorStage::Collection, false},
    {"kestrane.collector.document"sv, "The collector could not describe the frame document."sv, ErrorStage::Collection,
     false},
    {"kestrane.collector.evaluate"sv, "The collector script could not be evaluated in the page."sv,
     ErrorStage::Collection, false},
    {"kestrane.collector.payload_checksum"sv, "A collector payload checksum is invalid."sv, ErrorStage::Collection,
     true},
    {"kestrane.collector.payload_limit"sv, "A collector payload exceeds its size limit."sv, ErrorStage::Collection,
     false},
    {"kestrane.collector.protocol_major"sv, "The collector speaks an unsupported protocol major version."sv,
     ErrorStage::Collection, false},
    {"kestrane.collector.protocol_shape"sv, "A collector message did not match the protocol shape."sv,
     ErrorStage::Collection, false},
    {"kestrane.collector.value"sv, "The collector returned a value that could not cross the protocol boundary."sv,
     ErrorStage::Collection, false},
    {"kestrane.config.directory"sv, "The configuration directory could not be resolved."sv, ErrorStage::Validation,
     false},
    {"kestrane.config.field"sv, "A configuration document contains an unknown or misplaced field."sv,
     ErrorStage::Validation, false},
    {"kestrane.config.parse"sv, "A configuration document could not be parsed."sv, ErrorStage::Validation, false},
    {"kestrane.config.profile"sv, "A configuration names an unknown capture profile."sv, ErrorStage::Validation, false},
    {"kestrane.config.read"sv, "A configuration document could not be read."sv, ErrorStage::Validation, true},
    {"kestrane.config.value"sv, "A configuration value is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.export.encode"sv, "The export output could not be encoded."sv, ErrorStage::Encoding, false},
    {"kestrane.export.files"sv, "The export would write an invalid set of files."sv, ErrorStage::Encoding, false},
    {"kestrane.export.format"sv, "The requested export format is unknown or unsupported."sv, ErrorStage::Validation,
     false},
    {"kestrane.export.markdown_asset"sv, "A Markdown export asset could not be written."sv, ErrorStage::Encoding,
     false},
    {"kestrane.export.name"sv, "An export output name is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.export.output"sv, "The export output could not be committed."sv, ErrorStage::Commit, false},
    {"kestrane.export.pdf"sv, "The PDF export could not be rendered."sv, ErrorStage::Encoding, false},
    {"kestrane.export.pdf_metadata"sv, "The PDF export metadata could not be written."sv, ErrorStage::Encoding, false},
    {"kestrane.export.pdf_semantics"sv, "The PDF export does not satisfy its document checks."sv, ErrorStage::Encoding,
     false},
    {"kestrane.export.size"sv, "The export output exceeds its size limit."sv, ErrorStage::Encoding, false},
    {"kestrane.export.source"sv, "The export source artifact is unusable."sv, ErrorStage::Encoding, false},
    {"kestrane.export.verify"sv, "The export output failed verification."sv, ErrorStage::Verification, false},
    {"kestrane.export.zip"sv, "The ZIP export could not be written."sv, ErrorStage::Encoding, false},
    {"kestrane.frame.collection"sv, "A frame could not be collected."sv, ErrorStage::Collection, false},
    {"kestrane.frame.depth"sv, "The frame tree exceeds its depth limit."sv, ErrorStage::Collection, false},
    {"kestrane.frame.detached"sv, "An out-of-process frame detached before collection completed."sv,
     ErrorStage::Collection, true},
    {"kestrane.frame.limit"sv, "The page exceeds its frame limit."sv, ErrorStage::Collection, false},
    {"kestrane.frame.nodes"sv, "A frame exceeds its node limit."sv, ErrorStage::Collection, false},
    {"kestrane.frame.owner"sv, "A frame owner element could not be identified."sv, ErrorStage::Collection, false},
    {"kestrane.frame.topology"sv, "The frame tree is inconsistent."sv, ErrorStage::Collection, false},
    {"kestrane.input.arguments"sv, "The command-line arguments are invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.artifact"sv, "An input artifact is missing or unreadable."sv, ErrorStage::Validation, false},
    {"kestrane.input.browser_recycle"sv, "The browser recycle setting is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.browser_selection"sv, "The browser selection is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.cdp_url"sv, "A CDP endpoint URL is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.concurrency"sv, "A concurrency setting is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.credentials"sv, "The capture credentials are invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.duration"sv, "A duration is out of range."sv, ErrorStage::Validation, false},
    {"kestrane.input.error_code"sv, "An error code is malformed."sv, ErrorStage::Validation, false},
    {"kestrane.input.export_option"sv, "An export option is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.file_root"sv, "A file root is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.json"sv, "A JSON command input is unreadable, oversized, or invalid."sv, ErrorStage::Validation,
     false},
    {"kestrane.input.limit"sv, "A capture limit is out of range."sv, ErrorStage::Validation, false},
    {"kestrane.input.network_cidr"sv, "A network CIDR block is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.output"sv, "The output target is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.path_encoding"sv, "A path is not valid UTF-8."sv, ErrorStage::Validation, false},
    {"kestrane.input.remote_file"sv, "A remote browser capture addressed the coordinator filesystem."sv,
     ErrorStage::Validation, false},
    {"kestrane.input.remote_network_policy"sv, "The network policy cannot be enforced on a remote browser."sv,
     ErrorStage::Validation, false},
    {"kestrane.input.remote_verification_policy"sv, "The verification mode cannot be used with a remote browser."sv,
     ErrorStage::Validation, false},
    {"kestrane.input.schema_version"sv, "A record has an unsupported schema version."sv, ErrorStage::Validation, false},
    {"kestrane.input.selector_scope"sv, "A selector scope is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.url"sv, "A capture URL is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.url_scheme"sv, "A capture URL has an unsupported scheme."sv, ErrorStage::Validation, false},
    {"kestrane.input.value"sv, "A language binding input does not match its public record."sv, ErrorStage::Validation,
     false},
    {"kestrane.input.verification_option"sv, "A verification option is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.input.viewport"sv, "A viewport is out of range."sv, ErrorStage::Validation, false},
    {"kestrane.internal.panic"sv, "A capture task panicked behind the runtime boundary."sv, ErrorStage::Internal,
     false},
    {"kestrane.navigation.address_blocked"sv, "The network policy blocked the resolved address."sv,
     ErrorStage::Navigation, false},
    {"kestrane.navigation.dns"sv, "A host name could not be resolved."sv, ErrorStage::Navigation, true},
    {"kestrane.navigation.dns_timeout"sv, "Host name resolution exceeded its deadline."sv, ErrorStage::Navigation,
     true},
    {"kestrane.navigation.failed"sv, "The navigation failed."sv, ErrorStage::Navigation, true},
    {"kestrane.navigation.host"sv, "The network policy blocked the host."sv, ErrorStage::Navigation, false},
    {"kestrane.navigation.policy_state"sv, "The navigation request has no validated network policy state."sv,
     ErrorStage::Navigation, false},
    {"kestrane.navigation.popup"sv, "The page opened a popup, which captures refuse."sv, ErrorStage::Navigation, false},
    {"kestrane.navigation.port"sv, "The network policy blocked the port."sv, ErrorStage::Navigation, false},
    {"kestrane.navigation.proxy"sv, "The guarding proxy failed to forward a request."sv, ErrorStage::Navigation, true},
    {"kestrane.navigation.redirect_limit"sv, "The navigation exceeded its redirect limit."sv, ErrorStage::Navigation,
     false},
    {"kestrane.navigation.request_limit"sv, "The page exceeded its request limit."sv, ErrorStage::Navigation, false},
    {"kestrane.navigation.scheme"sv, "The network policy blocked the URL scheme."sv, ErrorStage::Navigation, false},
    {"kestrane.navigation.url"sv, "A navigation URL is invalid."sv, ErrorStage::Navigation, false},
    {"kestrane.output.commit"sv, "The artifact could not be committed to its output."sv, ErrorStage::Commit, true},
    {"kestrane.output.diagnostics"sv, "The diagnostics bundle could not be written."sv, ErrorStage::Commit, true},
    {"kestrane.output.directory"sv, "The output directory is missing or unusable."sv, ErrorStage::Validation, false},
    {"kestrane.output.exists"sv, "The output file already exists."sv, ErrorStage::Validation, false},
    {"kestrane.output.flush"sv, "The staging artifact could not be flushed."sv, ErrorStage::Encoding, true},
    {"kestrane.output.path"sv, "The output path is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.output.read"sv, "A committed output could not be read back."sv, ErrorStage::Verification, true},
    {"kestrane.output.staging"sv, "The staging artifact could not be created."sv, ErrorStage::Encoding, true},
    {"kestrane.output.stderr"sv, "Standard error could not be written."sv, ErrorStage::Commit, true},
    {"kestrane.output.stdout"sv, "Standard output could not be written."sv, ErrorStage::Commit, true},
    {"kestrane.output.sync"sv, "The staging artifact could not be synchronized."sv, ErrorStage::Encoding, true},
    {"kestrane.output.uniquify"sv, "A unique output filename could not be selected."sv, ErrorStage::Commit, false},
    {"kestrane.readiness.request_count"sv, "The page kept more requests in flight than readiness allows."sv,
     ErrorStage::Readiness, false},
    {"kestrane.readiness.timeout"sv, "The page did not become ready within its deadline."sv, ErrorStage::Readiness,
     true},
    {"kestrane.resource.css_cycle"sv, "Stylesheets import each other in a cycle."sv, ErrorStage::Resource, false},
    {"kestrane.resource.css_depth"sv, "Stylesheet imports exceed their depth limit."sv, ErrorStage::Resource, false},
    {"kestrane.resource.css_encoding"sv, "A stylesheet could not be decoded."sv, ErrorStage::Resource, false},
    {"kestrane.resource.data_url"sv, "A data URL is malformed."sv, ErrorStage::Resource, false},
    {"kestrane.resource.decode"sv, "A resource body could not be decoded."sv, ErrorStage::Resource, false},
    {"kestrane.resource.html_cycle"sv, "Frame documents embed each other in a cycle."sv, ErrorStage::Resource, false},
    {"kestrane.resource.html_depth"sv, "Frame documents exceed their nesting depth limit."sv, ErrorStage::Resource,
     false},
    {"kestrane.resource.html_frame"sv, "A frame document could not be embedded."sv, ErrorStage::Resource, false},
    {"kestrane.resource.html_serialize"sv, "A frame document could not be serialized."sv, ErrorStage::Resource, false},
    {"kestrane.resource.identifier"sv, "A resource identifier is unknown or duplicated."sv, ErrorStage::Resource,
     false},
    {"kestrane.resource.incomplete"sv, "A resource did not reach a terminal outcome."sv, ErrorStage::Resource, false},
    {"kestrane.resource.limit"sv, "The capture exceeds a resource limit."sv, ErrorStage::Resource, false},
    {"kestrane.resource.load"sv, "A resource could not be loaded."sv, ErrorStage::Resource, true},
    {"kestrane.resource.protocol_shape"sv, "A resource response did not match the protocol shape."sv,
     ErrorStage::Resource, false},
    {"kestrane.resource.rewrite"sv, "A resource reference could not be rewritten."sv, ErrorStage::Resource, false},
    {"kestrane.resource.scheme"sv, "A resource URL has an unsupported scheme."sv, ErrorStage::Resource, false},
    {"kestrane.resource.status"sv, "A resource response had an unsuccessful status."sv, ErrorStage::Resource, true},
    {"kestrane.resource.store"sv, "The capture content store is internally inconsistent."sv, ErrorStage::Internal,
     false},
    {"kestrane.resource.stream"sv, "A resource body stream failed."sv, ErrorStage::Resource, true},
    {"kestrane.resource.svg_cycle"sv, "SVG documents reference each other in a cycle."sv, ErrorStage::Resource, false},
    {"kestrane.resource.svg_depth"sv, "SVG references exceed their depth limit."sv, ErrorStage::Resource, false},
    {"kestrane.resource.svg_parse"sv, "An SVG document could not be parsed."sv, ErrorStage::Resource, false},
    {"kestrane.resource.svg_serialize"sv, "An SVG document could not be serialized."sv, ErrorStage::Resource, false},
    {"kestrane.resource.terminal"sv, "A resource received more than one terminal outcome."sv, ErrorStage::Resource,
     false},
    {"kestrane.resource.url"sv, "A resource URL is invalid."sv, ErrorStage::Resource, false},
    {"kestrane.runtime.acquisition"sv, "The runtime could not acquire a capture slot."sv, ErrorStage::Internal, false},
    {"kestrane.runtime.cancelled"sv, "The operation was cancelled."sv, ErrorStage::Shutdown, false},
    {"kestrane.runtime.capture_unavailable"sv, "The capture result is no longer available."sv, ErrorStage::Internal,
     false},
    {"kestrane.runtime.closed"sv, "The Kestrane service is closed."sv, ErrorStage::Shutdown, false},
    {"kestrane.runtime.interrupted"sv, "The operation was interrupted by shutdown."sv, ErrorStage::Shutdown, false},
    {"kestrane.runtime.job"sv, "A capture job is unknown or in an invalid state."sv, ErrorStage::Internal, false},
    {"kestrane.runtime.lock"sv, "A runtime lock could not be acquired."sv, ErrorStage::Internal, false},
    {"kestrane.runtime.shutdown"sv, "The Kestrane service is shutting down."sv, ErrorStage::Shutdown, false},
    {"kestrane.runtime.signal"sv, "The process received a termination signal."sv, ErrorStage::Shutdown, false},
    {"kestrane.runtime.start"sv, "The runtime could not be started."sv, ErrorStage::Internal, false},
    {"kestrane.runtime.state_transition"sv, "A capture attempted an invalid state transition."sv, ErrorStage::Internal,
     false},
    {"kestrane.runtime.terminal_event"sv, "A capture emitted events after its terminal event."sv, ErrorStage::Internal,
     false},
    {"kestrane.runtime.timeout"sv, "The requested operation exceeded its total deadline."sv, ErrorStage::Shutdown,
     true},
    {"kestrane.scheduler.artifact_read"sv, "A captured crawl artifact could not be read for link discovery."sv,
     ErrorStage::Internal, true},
    {"kestrane.scheduler.concurrency"sv, "The scheduler concurrency is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.scheduler.depth"sv, "The crawl depth is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.scheduler.failed"sv, "One or more scheduled captures reached a failed terminal state."sv,
     ErrorStage::Internal, false},
    {"kestrane.scheduler.job_count"sv, "The scheduler plan exceeds its job limit."sv, ErrorStage::Validation, false},
    {"kestrane.scheduler.job_id"sv, "A scheduler job identifier is invalid or duplicated."sv, ErrorStage::Validation,
     false},
    {"kestrane.scheduler.manifest_mismatch"sv, "The resume manifest does not match the scheduler plan."sv,
     ErrorStage::Validation, false},
    {"kestrane.scheduler.manifest_read"sv, "The resume manifest could not be read."sv, ErrorStage::Validation, true},
    {"kestrane.scheduler.manifest_shape"sv, "The resume manifest is malformed."sv, ErrorStage::Validation, false},
    {"kestrane.scheduler.manifest_write"sv, "The resume manifest could not be written."sv, ErrorStage::Commit, true},
    {"kestrane.scheduler.output"sv, "The scheduler output target is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.scheduler.plan"sv, "The scheduler plan is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.scheduler.resume_credentials"sv,
     "A scheduler plan with capture credentials cannot use persisted resume state."sv, ErrorStage::Validation, false},
    {"kestrane.scheduler.resume_target"sv, "The resume target is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.scheduler.state"sv, "The scheduler state is internally inconsistent."sv, ErrorStage::Internal, false},
    {"kestrane.scheduler.url"sv, "A scheduler URL is invalid."sv, ErrorStage::Validation, false},
    {"kestrane.screenshot.encoding"sv, "A screenshot response could not be decoded."sv, ErrorStage::Verification,
     false},
    {"kestrane.screenshot.protocol_shape"sv, "A screenshot response did not match the protocol shape."sv,
     ErrorStage::Verification, false},
    {"kestrane.selection.empty"sv, "The selection matched no content."sv, ErrorStage::Collection, false},
    {"kestrane.selector.invalid"sv, "A selector is invalid."sv, ErrorStage::Collection, false},
    {"kestrane.selector.not_found"sv, "A selector matched no element."sv, ErrorStage::Collection, false},
    {"kestrane.transform.document"sv, "A document transform failed."sv, ErrorStage::Transform, false},
    {"kestrane.transform.node"sv, "A document node could not be transformed."sv, ErrorStage::Transform, false},
    {"kestrane.transform.node_limit"sv, "The document exceeds its node limit during transformation."sv,
     ErrorStage::Transform, false},
    {"kestrane.transform.structural_repair"sv, "Structural repair could not be applied."sv, ErrorStage::Transform,
     false},
    {"kestrane.transform.visual_fallback"sv, "A visual fallback could not be applied."sv, ErrorStage::Transform, false},
    {"kestrane.verification.active_content"sv, "The artifact contains active content."sv, ErrorStage::Verification,
     false},
    {"kestrane.verification.csp"sv, "The artifact content security policy is missing or invalid."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.embedded_resource"sv, "An embedded resource does not match its record."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.external_reference"sv, "The artifact references an external resource."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.format"sv, "The artifact format is invalid."sv, ErrorStage::Verification, false},
    {"kestrane.verification.frame"sv, "An artifact frame is invalid."sv, ErrorStage::Verification, false},
    {"kestrane.verification.frames"sv, "The artifact frame count does not match its manifest."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.manifest"sv, "The artifact manifest is missing or invalid."sv, ErrorStage::Verification,
     false},
    {"kestrane.verification.network"sv, "The artifact made network requests during offline verification."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.page_error"sv, "The artifact raised a page error during offline verification."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.path"sv, "The artifact path is invalid."sv, ErrorStage::Verification, false},
    {"kestrane.verification.record"sv, "A resource record is invalid."sv, ErrorStage::Verification, false},
    {"kestrane.verification.reference"sv, "An artifact reference is invalid."sv, ErrorStage::Verification, false},
    {"kestrane.verification.resource_provenance"sv, "A resource provenance record is invalid."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.resource_summary"sv, "The resource summary does not match the resource records."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.size"sv, "The artifact exceeds its size limit."sv, ErrorStage::Verification, false},
    {"kestrane.verification.structural_repair"sv, "The structural repair record is invalid."sv,
     ErrorStage::Verification, false},
    {"kestrane.verification.timeout"sv, "Offline verification exceeded its deadline."sv, ErrorStage::Verification,
     true},
    {"kestrane.verification.unstable"sv,
     "The artifact did not reach a stable browser state during offline verification."sv, ErrorStage::Verification,
     true},
    {"kestrane.visual_fallback.bounds"sv, "A visual fallback has invalid bounds."sv, ErrorStage::Collection, false},
    {"kestrane.visual_fallback.encoding"sv, "A visual fallback image could not be encoded."sv, ErrorStage::Collection,
     false},
    {"kestrane.visual_fallback.evaluate"sv, "A visual fallback script could not be evaluated."sv,
     ErrorStage::Collection, false},
    {"kestrane.visual_fallback.frame"sv, "A visual fallback frame could not be captured."sv, ErrorStage::Collection,
     false},
    {"kestrane.visual_fallback.frame_owner"sv, "A visual fallback frame owner could not be identified."sv,
     ErrorStage::Collection, false},
    {"kestrane.visual_fallback.pixel_limit"sv, "A visual fallback exceeds its configured pixel budget."sv,
     ErrorStage::Collection, false},
    {"kestrane.visual_fallback.protocol_shape"sv, "A visual fallback response did not match the protocol shape."sv,
     ErrorStage::Collection, false},
    {"kestrane.visual_fallback.viewport"sv, "A visual fallback viewport could not be set."sv, ErrorStage::Collection,
     false},
}};

// One past the last valid index, so it can never be mistaken for a real row. definition() turns it
// into nullptr, and CatalogCode turns it into a compile error.
inline constexpr std::size_t kNotListed = kEntryCount;

// The index of the entry whose code equals `code` byte for byte, or kNotListed. Branch-free lower-bound
// search: at most nine comparisons over 238 entries.
constexpr std::size_t index_of(std::string_view code) noexcept {
  // `base` is the lower edge of the window [base, base + size) that holds `code` if it is listed
  // at all.
  std::size_t base = 0;
  // The search starts with the whole table. It needs that table non-empty, because the test after
  // the loop reads kEntries[base] unconditionally.
  std::size_t size = kEntries.size();
  // Each pass keeps about half the window and the loop stops at a single row, so the pass count
  // depends only on the table size. Sizes 238, 119, 60, 30, 15, 8, 4, 2, 1 make eight passes with
  // one comparison each; the equality test after the loop makes nine.
  while (size > 1) {
    // The probe sits `half` rows into the window. When size is odd the upper part keeps the extra
    // row: size 15 gives half 7, a probe at base + 7, and a remaining size of 8.
    const std::size_t half = size / 2;
    // If `code` is not below the probed row, any match lies at or after the probe, so the window
    // moves up to start there. Otherwise a match lies before the probe, and the window [base, base
    // + size - half) still covers it, since size - half is never less than half. Only operator< is
    // used, which is why the table must be sorted by exactly that byte order.
    if (!(code < kEntries[base + half].code)) base += half;
    // Both outcomes shrink the window by the same amount. So the sizes in every search follow the
    // same sequence whatever `code` is, and only `base` differs.
    size -= half;
  }
  // After the loop, `base` is the last row whose code is not above `code`, or row 0 if every code
  // is above it, so one equality test decides membership. The empty string is below every code,
  // leaves base at 0 and fails the test. A string above every code ends at row 237 and fails the
  // same way, returning kNotListed.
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
  // Being consteval, the constructor runs only during compilation, so the argument must be a
  // constant expression such as a string literal. A string built at run time is rejected by the
  // compiler instead of being checked later. The pointer becomes a string_view, whose length is
  // measured up to the terminating null.
  consteval CatalogCode(const char* code) : index_(checked_index(code)) {}       // NOLINT: implicit by design
  // The same compile-time check for a view already in hand, such as "kestrane.frame.limit"sv or a
  // constexpr string_view; it too must be a constant expression.
  consteval CatalogCode(std::string_view code) : index_(checked_index(code)) {}  // NOLINT: implicit by design

  // No bounds check here, because every CatalogCode gets its index from checked_index, which
  // yields only indices below kEntryCount; copies carry that index unchanged. The reference points
  // into the static table.
  constexpr const catalog::Entry& entry() const noexcept { return catalog::kEntries[index_]; }
  // The view points at the string literal in the table, so it stays valid for the whole program
  // and may be stored or passed on freely.
  constexpr std::string_view str() const noexcept { return entry().code; }

  // Defaulted equality compares only the stored indices. catalog.cpp proves the codes strictly
  // ascending, and so unique, which means equal indices hold exactly when the code texts are
  // equal.
  friend bool operator==(CatalogCode, CatalogCode) = default;

 private:
  // Turns a code into its row number at compile time. The only outcomes are a valid index or a
  // failed compilation.
  static consteval std::uint16_t checked_index(std::string_view code) {
    // Uses the same search as definition(), so the codes accepted here are exactly the ones
    // definition() finds at run time.
    const std::size_t index = catalog::index_of(code);
    // error_code_is_not_in_the_catalog is neither constexpr nor defined, and a non-constexpr call
    // is not allowed during constant evaluation, so reaching it makes the consteval constructor
    // ill-formed. The compiler's message then names that function next to the bad code. A listed
    // code never reaches the call, so the missing definition is never needed at link time.
    if (index == catalog::kNotListed) error_code_is_not_in_the_catalog();
    // The cast loses nothing: a listed index is at most 237, far inside the 0 to 65535 range, and
    // this holds as long as the catalog stays under 65536 rows.
    return static_cast<std::uint16_t>(index);
  }

  // A row number instead of the code text, so the class holds only 16 bits, copies cheaply, and
  // reaches its code, stage and retry flag through one array index with no search at run time.
  std::uint16_t index_;
};

}  // namespace kestrane::model
