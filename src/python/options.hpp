// The binding's own input records and the two steps that turn them into engine objects: the engine
// options (`NativeKestrane(options_json)`) onto a KestraneBuilder, and the capture options of
// `capture_json` / `request_json` onto a configured Capture. Everything here is plain C++ (no
// interpreter): texts in, records or KestraneError out.
//
//   KESTRANE_TRY_ASSIGN(EngineOptions options, read_engine_options(text));   // text: nullopt for None
//   KESTRANE_TRY_ASSIGN(core::Kestrane engine, build_engine(options));
//   KESTRANE_TRY_ASSIGN(CaptureOptions capture, read_capture_options(std::nullopt));
//   KESTRANE_TRY_ASSIGN(core::Capture configured, configure_capture(engine, url, std::move(capture)));
//
// Readers accept an object of the declared keys (exact case, each at most once) or an array of the
// values in declared order; absent text means the default record, an empty text is refused. Every
// fault is "kestrane.input.value" with the reader's text and position.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/kestrane.hpp"
#include "model/browser/browser_info.hpp"
#include "model/exports/export_format.hpp"
#include "model/policy/content.hpp"
#include "model/policy/network.hpp"
#include "model/policy/readiness.hpp"
#include "model/result.hpp"

namespace kestrane::python {

struct EngineOptions {
  std::optional<std::string> browser_path;
  std::optional<std::string> cdp_url;
  std::optional<std::string> cache_dir;
  std::optional<model::BrowserSourcePolicy> browser_source;
  std::optional<model::BrowserInstallationPolicy> browser_installation;
  std::optional<std::uint16_t> maximum_contexts;
  std::optional<std::uint32_t> browser_recycle_after_jobs;
  std::optional<bool> headed;
};

struct CaptureOptions {
  std::optional<std::string> output;
  std::optional<std::string> profile;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<model::policy::ReadinessMode> wait_until;
  std::optional<std::uint64_t> delay_ms;
  std::optional<model::policy::Viewport> viewport;
  bool strict = false;
  std::optional<bool> headed;
  std::optional<model::policy::ConflictPolicy> conflict;
  std::optional<model::policy::NetworkPolicy> network_policy;
  std::optional<model::policy::VerificationMode> verification;
  std::optional<model::policy::CaptureScope> scope;
  std::optional<std::string> selector;
  bool remove_unused_css = false;
  bool remove_unused_fonts = false;
  bool remove_hidden_elements = false;
};

// The options of verify_json: the verification mode, offline when absent or null.
struct VerifyOptions {
  std::optional<model::policy::VerificationMode> verification;
};

// "invalid Kestrane options: ..." on a fault.
model::Result<EngineOptions> read_engine_options(const std::optional<std::string>& text);
// "invalid capture options: ..." on a fault.
model::Result<CaptureOptions> read_capture_options(const std::optional<std::string>& text);

// "invalid verify options: ..." on a fault.
model::Result<VerifyOptions> read_verify_options(const std::optional<std::string>& text);
// One of the six artifact format words, compared exactly (not JSON); else "invalid artifact format: ..."
// with the reader's unknown-variant text listing the words.
model::Result<model::exports::ArtifactFormat> read_format_word(std::string_view word);

// Applies the given options to a fresh builder and builds (creates data only: no thread, no browser).
model::Result<core::Kestrane> build_engine(const EngineOptions& options);

// The engine's capture of `url` with the named profile and then every given option applied, in a fixed
// order; the configured request is not validated (starting it does that).
model::Result<core::Capture> configure_capture(const core::Kestrane& engine, std::string_view url,
                                               CaptureOptions options);

}  // namespace kestrane::python
