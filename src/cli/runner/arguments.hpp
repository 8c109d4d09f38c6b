// Reading argument values in the runners: the configuration a command names, durations, the export base
// name, the refusal of a remote browser where a local one is needed, and the capture flags laid over a
// request.
//
// Thread safety: pure functions (apply_capture_arguments changes only the request it is given).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command/grammar.hpp"
#include "cli/config/resolved.hpp"
#include "cli/config/value.hpp"
#include "model/exports/export_format.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"

namespace kestrane::cli::runner {

// The configuration of the file and profile a command names (the default ones when absent), with its
// `--browser-path` and then its `--cdp-url` laid over it.
model::Result<config::ResolvedConfig> command_config(const std::optional<std::string>& file,
                                                     const std::optional<std::string>& profile,
                                                     const std::optional<std::string>& browser_path,
                                                     const std::optional<std::string>& cdp_url);

// The value of the duration flag `flag` ("--timeout"): a positive decimal number with the unit "", "s", "ms",
// "m" or "h"; else "kestrane.input.duration" with "duration `{text}` must use ms, s, m, or h", or, for a
// well-formed number past the grammar's bound, "duration `{text}` for `{flag}` is too large: at most
// {config::kMaxDurationTextSeconds} seconds".
model::Result<config::ConfigDuration> parse_duration(std::string_view flag, std::string_view text);

// "capture" for "-"; else the portable stem of the path's last component without its last extension.
std::string export_base_name(std::string_view artifact);

// Refuses a configuration whose browser selection is a remote DevTools endpoint
// ("kestrane.input.browser_selection").
model::Result<void> require_local_browser(const config::ResolvedConfig& config, std::string_view operation);

// Lays every given capture flag over the request, in a fixed order, then validates the request.
// The first failure is returned; the flags before it have been applied.
model::Result<void> apply_capture_arguments(model::request::CaptureRequest& request,
                                            const command::CaptureArguments& arguments);

}  // namespace kestrane::cli::runner
