/*
 * Turns command-line argument text into configuration and request settings for the runners.
 * command_config loads the named file and profile, then lays the browser path and the DevTools URL
 * over the result, in that order. parse_duration serves both `--timeout` and `--delay` inside
 * apply_capture_arguments. That function writes each given flag into a CaptureRequest and finishes
 * with the request's own validation. export_base_name reduces an artifact path to a portable stem,
 * and require_local_browser refuses a selection that names a remote endpoint; no state is kept
 * between calls.
 */
#include "cli/runner/arguments.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/config/document.hpp"
#include "storage/memory_writer.hpp"

namespace kestrane::cli::runner {

using model::KestraneError;

model::Result<config::ResolvedConfig> command_config(const std::optional<std::string>& file,
                                                     const std::optional<std::string>& profile,
                                                     const std::optional<std::string>& browser_path,
                                                     const std::optional<std::string>& cdp_url) {
  KESTRANE_TRY_ASSIGN(config::ResolvedConfig config, config::ResolvedConfig::load(file, profile));
  if (browser_path) {
    // The executable path is recorded with Flag provenance and replaces whatever browser selection
    // the file or profile chose.
    config::set_browser_selection(config, config::BrowserSelection{*browser_path}, model::ConfigProvenance::Flag);
  }
  // Applied after the browser path, so when both flags are given the DevTools URL is the later
  // change to the selection.
  if (cdp_url) KESTRANE_TRY(config.apply_cdp_url_flag(*cdp_url));
  return config;
}

model::Result<config::ConfigDuration> parse_duration(std::string_view flag, std::string_view text) {
  if (auto duration = config::parse_duration_text(text)) return *duration;
  // Only unparsable text reaches here; this check separates a well-formed number past the bound
  // ("9999999999999999999999s") from a bad unit ("10sec"), so each gets its own message.
  if (config::duration_text_too_large(text)) {
    return base::err(
        KestraneError("kestrane.input.duration", fmt::format("duration `{}` for `{}` is too large: at most {} seconds",
                                                             text, flag, config::kMaxDurationTextSeconds)));
  }
  return base::err(
      KestraneError("kestrane.input.duration", "duration `" + std::string(text) + "` must use ms, s, m, or h"));
}

std::string export_base_name(std::string_view artifact) {
  // "-" means stdout, which has no file name to borrow.
  if (artifact == "-") return "capture";
  std::filesystem::path path{std::string(artifact)};
  std::filesystem::path name = path.filename();
  std::string stem = name.string();
  // A path ending in a separator, "." and ".." name no file.
  if (stem == "." || stem == "..") stem.clear();
  // Only the last extension goes, and a leading dot is kept: "a.b.html" gives "a.b", ".hidden"
  // stays ".hidden".
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  // "bad\xff.html" strips to "bad\xff", which fails the UTF-8 check and becomes "capture"; "/" and
  // "" reach here empty.
  if (stem.empty() || !base::is_utf8(stem)) stem = "capture";
  // Even the fallback passes through portable_file_stem, so every result has the same portable
  // form.
  return storage::portable_file_stem(stem);
}

model::Result<void> require_local_browser(const config::ResolvedConfig& config, std::string_view operation) {
  // No selection, or a selection without a DevTools URL, counts as local and is accepted.
  if (!config.browser_selection || !config.browser_selection->cdp_url()) return {};
  return base::err(KestraneError("kestrane.input.browser_selection",
                                 std::string(operation) +
                                     " requires a local Chromium-based executable. Set `--browser-path` or remove "
                                     "`browser.cdp_url` from configuration"));
}

model::Result<void> apply_capture_arguments(model::request::CaptureRequest& request,
                                            const command::CaptureArguments& a) {
  namespace policy = model::policy;
  // The flag can only turn headed mode on; without it the configured value stands.
  if (a.headed) request.headed = true;
  if (a.viewport) {
    auto viewport = config::parse_viewport_text(*a.viewport);
    if (!viewport) {
      return base::err(KestraneError("kestrane.input.viewport",
                                     "viewport `" + *a.viewport + "` must use WIDTHxHEIGHT with positive integers"));
    }
    request.environment.viewport = *viewport;
  }
  if (a.locale) request.environment.locale = *a.locale;
  if (a.timezone) request.environment.timezone = *a.timezone;
  if (a.color_scheme) request.environment.color_scheme = *a.color_scheme;
  if (a.timeout) {
    KESTRANE_TRY_ASSIGN(config::ConfigDuration timeout, parse_duration("--timeout", *a.timeout));
    request.limits.duration = timeout.to_millis();
  }
  // set_readiness_mode may change more than the mode: the tests show Load disables lazy loading
  // while RenderIdle leaves it on.
  if (a.wait_until) config::set_readiness_mode(request.readiness, *a.wait_until);
  if (a.delay) {
    KESTRANE_TRY_ASSIGN(config::ConfigDuration delay, parse_duration("--delay", *a.delay));
    request.readiness.delay = delay.to_millis();
  }
  if (a.missing_resources) request.content.missing_resources = *a.missing_resources;
  if (a.scope) {
    request.content.scope = *a.scope;
    request.content.selector.reset();
  }
  // Checked after scope, so when both flags are given the selector wins and the scope ends as
  // Page.
  if (a.selector) {
    request.content.selector = *a.selector;
    request.content.scope = policy::CaptureScope::Page;
  }
  if (a.remove_unused_css) request.content.optimizations.remove_unused_css = true;
  if (a.remove_unused_fonts) request.content.optimizations.remove_unused_fonts = true;
  if (a.remove_hidden_elements) request.content.optimizations.remove_hidden_elements = true;
  if (a.verification) request.verification = *a.verification;
  if (a.network_policy) {
    switch (*a.network_policy) {
      case command::NetworkPolicy::Standard: request.network = policy::NetworkPolicy::standard(); break;
      case command::NetworkPolicy::Server: request.network = policy::NetworkPolicy::server(); break;
      case command::NetworkPolicy::Unrestricted: request.network = policy::NetworkPolicy::unrestricted(); break;
    }
  }
  if (a.diagnostics) request.diagnostics.directory = model::PortablePath(*a.diagnostics);
  // Validation runs last and catches values the parsers accept, e.g. "0.5ms" parses but converts
  // to 0 ms; flags already written stay in the request.
  return request.validate();
}

}  // namespace kestrane::cli::runner
