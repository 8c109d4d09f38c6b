/*
 * Runs the artifact verify and inspect commands inside run_with_engine, which builds an engine and
 * hands it to a step coroutine. execute_verify sends any request with a format to
 * execute_format_verification. Otherwise it picks the mode, parses the deadline, prepares the
 * diagnostics destination and resolves the configuration, then runs run_verification and passes
 * the outcome through the diagnostics attach step. Format verification and inspect build from a
 * bare builder. Every argument check returns before run_with_engine is reached, so a refusal never
 * builds an engine.
 */
#include "cli/runner/artifacts.hpp"

#include "cli/config/resolved.hpp"
#include "cli/output/render.hpp"
#include "cli/runner/arguments.hpp"
#include "cli/runner/diagnostics.hpp"
#include "cli/runner/drive.hpp"
#include "cli/runner/input.hpp"
#include "model/exports/artifact_verification.hpp"

namespace kestrane::cli::runner {

namespace asio = boost::asio;
using model::KestraneError;
using model::exports::ArtifactVerification;
using model::policy::VerificationMode;

namespace {

// A failed stream write becomes an output error carrying the stream's own error text; a successful
// write gives an empty success.
model::Result<void> write_line(output::Stream& out, const std::string& line) {
  if (!out.write(line)) return base::err(output::output_error(out.error_text()));
  return {};
}

// Steps after the build: read, verify under the deadline and the interruption, write.
asio::awaitable<model::Result<void>> run_verification(const core::Kestrane& engine, const command::VerifyArguments& a,
                                                      VerificationMode mode,
                                                      std::optional<config::ConfigDuration> deadline,
                                                      Terminal& terminal, InterruptSource& interrupt) {
  // The text "-" is drained from the terminal's input up to a byte limit; any other text becomes
  // an unopened path, so a missing file is reported only after the engine exists.
  KESTRANE_CO_TRY_ASSIGN(core::ArtifactInput input, read_artifact(a.artifact.text, terminal.input));
  const core::ArtifactService service = engine.artifact_service();
  // The operation from verify is not awaited here; drive_verification awaits it against the
  // optional deadline and the interrupt source.
  auto verification = service.verify(std::move(input), mode);
  KESTRANE_CO_TRY_ASSIGN(model::VerificationReport report,
                         co_await drive_verification(std::move(verification), deadline, interrupt));
  if (a.output_options.json) {
    co_return output::write_json(terminal.output, ArtifactVerification::from_report(report));
  }
  // The line uses the report's mode and the argument as typed, so stdin prints "-". Example:
  // "verified Offline artifact page.html (1200 bytes, sha256:…) with 0 network requests".
  co_return write_line(terminal.output, "verified " + std::string(model::policy::debug_string(report.mode)) +
                                            " artifact " + a.artifact.text + " (" + std::to_string(report.bytes) +
                                            " bytes, sha256:" + report.artifact_sha256.to_hex() + ") with " +
                                            std::to_string(report.network_requests) + " network requests\n");
}

// Takes the argument as a path with no read_artifact step, because the caller has already refused
// stdin and checked the entry; the text line has no network-request count.
asio::awaitable<model::Result<void>> run_format_verification(const core::Kestrane& engine,
                                                             const command::VerifyArguments& a,
                                                             command::FormatSpec format, output::Stream& out) {
  const core::ArtifactService service = engine.artifact_service();
  model::PortablePath path(a.artifact.text);
  KESTRANE_CO_TRY_ASSIGN(model::exports::FormatVerification verified,
                         co_await service.verify_format(std::move(path), format));
  if (a.output_options.json) co_return output::write_json(out, ArtifactVerification::from_format(verified));
  co_return write_line(out, "verified " + std::string(model::exports::debug_name(format)) + " artifact " +
                                a.artifact.text + " (" + std::to_string(verified.bytes) +
                                " bytes, sha256:" + verified.sha256.to_hex() + ")\n");
}

// The artifact is read after the build, so its refusal closes the engine too.
asio::awaitable<model::Result<void>> run_inspect(const core::Kestrane& engine, const command::InspectArguments& a,
                                                 Terminal& terminal) {
  // Reads stdin or keeps the path just as verification does, so a missing file or manifest fails
  // here, after the build.
  KESTRANE_CO_TRY_ASSIGN(core::ArtifactInput input, read_artifact(a.artifact.text, terminal.input));
  const core::ArtifactService service = engine.artifact_service();
  KESTRANE_CO_TRY_ASSIGN(model::ArtifactManifest manifest, co_await service.inspect(std::move(input)));
  if (a.output_options.json) co_return output::write_json(terminal.output, manifest);
  co_return output::render_artifact_manifest(terminal.output, manifest);
}

}  // namespace

asio::awaitable<model::Result<void>> execute_verify(command::VerifyArguments a, Terminal& terminal) {
  // With a format this becomes an exported-file check, and the HTML-only options are refused there
  // rather than ignored.
  if (a.format) {
    const command::FormatSpec format = *a.format;
    co_return co_await execute_format_verification(std::move(a), format, terminal);
  }
  // Nothing is built and no diagnostics are written before the engine exists.
  const VerificationMode mode = a.verification.value_or(VerificationMode::Offline);
  // Checked before the timeout is parsed, so a static run with both a browser path and a malformed
  // timeout reports the browser error.
  if (mode == VerificationMode::Static && a.browser_path) {
    co_return base::err(
        KestraneError("kestrane.input.browser_selection", "browser selection applies to offline verification"));
  }
  // Stays empty without --timeout, so no deadline applies; a malformed value such as "30x" fails
  // here with an input error.
  std::optional<config::ConfigDuration> deadline;
  if (a.timeout) {
    KESTRANE_CO_TRY_ASSIGN(deadline, parse_duration("--timeout", *a.timeout));
  }
  // Prepared before the configuration and the engine, so an unusable destination such as a regular
  // file is refused without building anything; a missing directory is created here.
  KESTRANE_CO_TRY_ASSIGN(VerificationDiagnostics diagnostics, VerificationDiagnostics::prepare(a.diagnostics, mode));
  KESTRANE_CO_TRY_ASSIGN(config::ResolvedConfig config,
                         command_config(a.config, std::nullopt, a.browser_path, std::nullopt));
  if (mode == VerificationMode::Offline) KESTRANE_CO_TRY(require_local_browser(config, kVerificationLabel));
  // The callbacks capture a, mode, deadline and diagnostics by reference, which holds because
  // run_with_engine is awaited inside this coroutine's frame, where they live.
  co_return co_await run_with_engine(
      terminal, config.apply_to_builder(core::KestraneBuilder()), Interruption::Heard,
      [&](const core::Kestrane& engine, InterruptSource* interrupt) {
        // The source is dereferenced without a check and is paired with Interruption::Heard; the
        // Default runs below ignore the pointer.
        return run_verification(engine, a, mode, deadline, terminal, *interrupt);
      },
      // A failure of the close is bundled too.
      [&](model::Result<void> outcome) { return std::move(diagnostics).attach(std::move(outcome)); });
}

asio::awaitable<model::Result<void>> execute_format_verification(command::VerifyArguments a, command::FormatSpec format,
                                                                 Terminal& terminal) {
  // Checked before the options, so "-" together with --config reports this stdin refusal.
  if (a.artifact.is_stdin()) {
    co_return base::err(
        KestraneError("kestrane.input.artifact", "exported artifact verification requires a filesystem path"));
  }
  if (a.verification || a.config || a.browser_path || a.timeout || a.diagnostics) {
    co_return base::err(KestraneError("kestrane.input.verification_option",
                                      "HTML verification options apply when --format is omitted"));
  }
  // Only a missing or uninspectable entry fails; directories, FIFOs and dangling symlinks pass,
  // and the failure returns before any engine is built.
  KESTRANE_CO_TRY(ensure_format_input_readable(a.artifact.text));
  // No configuration: the format verifiers need no browser settings.
  co_return co_await run_with_engine(terminal, core::KestraneBuilder(), Interruption::Default,
                                     [&](const core::Kestrane& engine, InterruptSource*) {
                                       return run_format_verification(engine, a, format, terminal.output);
                                     });
}

asio::awaitable<model::Result<void>> execute_inspect(command::InspectArguments a, Terminal& terminal) {
  // No configuration: reading a manifest needs no browser.
  co_return co_await run_with_engine(
      terminal, core::KestraneBuilder(), Interruption::Default,
      [&](const core::Kestrane& engine, InterruptSource*) { return run_inspect(engine, a, terminal); });
}

}  // namespace kestrane::cli::runner
