/*
 * Runs the capture command. It first checks flag combinations and the output target, then prepares
 * configuration, request and credentials before any engine exists. It then runs the capture inside
 * run_with_engine with interruption heard. CapturePlan carries the output target and conflict
 * policy into the request, and later tells finish_capture whether to write in-memory bytes or
 * report a file. run_capture prints the redacted URL line, starts the job and drives it to a
 * result; finish_capture then writes the artifact, receipt or path, followed by the summary.
 */
#include "cli/runner/capture.hpp"

#include "cli/config/resolved.hpp"
#include "cli/credentials/credentials.hpp"
#include "cli/output/render.hpp"
#include "cli/output/text.hpp"
#include "cli/runner/arguments.hpp"
#include "cli/runner/drive.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::cli::runner {

using model::KestraneError;

// Copies the raw output text and the conflict policy; the text "-" is kept as is and read later by
// to_stdout.
CapturePlan CapturePlan::from(const command::CaptureArguments& arguments) {
  CapturePlan plan;
  plan.output_text = arguments.output;
  plan.conflict_policy = arguments.on_exists;
  return plan;
}

// The memory output is capped by request.limits.artifact_bytes as it stands at the time of the
// call, so the limits must already be applied; prepare calls this after the config and the
// arguments.
void CapturePlan::apply_to_request(model::request::CaptureRequest& request) const {
  if (to_stdout()) {
    request.output = model::request::MemoryOutput{request.limits.artifact_bytes};
  } else {
    request.output = model::request::FileOutput{model::PortablePath(output_text), conflict_policy};
  }
}

model::Result<void> finish_capture(const model::CaptureReceipt& receipt, const CapturePlan& plan,
                                   const command::OutputOptions& options, output::Stream& out, output::Stream& err,
                                   bool color) {
  const auto* memory = std::get_if<model::ReceiptArtifact::InMemory>(&receipt.artifact.value);
  const auto* file = std::get_if<model::ReceiptArtifact::File>(&receipt.artifact.value);
  // The byte count comes from whichever artifact alternative is present; when memory is null this
  // reads through file, so the receipt must hold one of the two.
  std::uint64_t bytes = memory ? memory->bytes() : file->bytes;
  // Three outcomes: stdout mode writes the raw content, JSON mode writes the receipt, and
  // otherwise only the committed path plus a newline goes to out.
  if (plan.to_stdout()) {
    if (!memory) {
      return base::err(KestraneError("kestrane.output.stdout", "stdout capture has no in-memory artifact"));
    }
    // Empty content skips the write, so a zero-byte artifact still succeeds.
    if (!memory->content.empty() && !out.write(std::span<const std::uint8_t>(memory->content))) {
      return base::err(output::output_error(out.error_text()));
    }
  } else if (options.json) {
    KESTRANE_TRY(output::write_json(out, receipt));
  } else {
    if (!file) {
      return base::err(KestraneError("kestrane.output.path", "capture result has no committed file path"));
    }
    if (!out.write(file->path.str() + "\n")) return base::err(output::output_error(out.error_text()));
  }
  // Goes to err, e.g. "verified: Offline, 12 resources, 27 bytes"; a failed write here is reported
  // as a diagnostic error, not as a result-stream error.
  if (!options.json && !options.quiet) {
    std::string text = std::string(model::policy::debug_string(receipt.verification.mode)) + ", " +
                       std::to_string(receipt.resources.embedded) + " resources, " + std::to_string(bytes) + " bytes";
    if (!err.write(output::labelled_line("verified", output::kGreen, color, text))) {
      return base::err(output::diagnostic_output_error(err.error_text()));
    }
  }
  return {};
}

namespace {

// Steps up to the engine: configuration, request, credentials. Nothing is built yet.
struct Prepared {
  config::ResolvedConfig config;
  model::request::CaptureRequest request;
};

// Order matters: config layers first, then the command-line arguments over them, then the plan
// sets the output using the final artifact limit.
model::Result<Prepared> prepare(const command::CaptureArguments& a, const CapturePlan& plan,
                                const credentials::ByteReader& input) {
  KESTRANE_TRY_ASSIGN(config::ResolvedConfig config, command_config(a.config, a.profile, a.browser_path, a.cdp_url));
  KESTRANE_TRY_ASSIGN(model::request::CaptureRequestBuilder builder, model::request::CaptureRequest::builder(a.url));
  // Validated once every layer is applied (at the end of the arguments' step, and again below):
  // the profile's settings, such as its file roots, are part of what is checked.
  model::request::CaptureRequest request = std::move(builder.request());
  config.apply_to_request(request);
  KESTRANE_TRY(apply_capture_arguments(request, a));
  plan.apply_to_request(request);
  // Header and cookie paths from the command line win over the profile's; if neither is given, the
  // optional stays empty.
  std::optional<std::string> headers = a.headers ? a.headers : config.headers_path;
  std::optional<std::string> cookies = a.cookies ? a.cookies : config.cookies_path;
  // Checked against the output target before any credential bytes are read from input.
  KESTRANE_TRY(credentials::validate_credential_streams(a.output, headers, cookies));
  KESTRANE_TRY_ASSIGN(request.credentials, credentials::read_credentials(headers, cookies, input));
  KESTRANE_TRY(request.validate());
  return Prepared{std::move(config), std::move(request)};
}

boost::asio::awaitable<model::Result<void>> run_capture(const core::Kestrane& engine,
                                                        model::request::CaptureRequest request,
                                                        const command::CaptureArguments& a, const CapturePlan& plan,
                                                        Terminal& terminal, InterruptSource& interrupt) {
  // Colour follows the option and whether diagnostics is a terminal; the same flag goes to the
  // drive loop and to the summary.
  const bool color = use_color(a.output_options.color, terminal.diagnostics_is_terminal);
  const bool show = !a.output_options.json && !a.output_options.quiet;
  if (show) {
    // Static, so it is built once and shared by every call; the URL is redacted and then escaped
    // for the terminal, so a token query value prints as "%3Credacted%3E".
    static const model::RedactionPolicy redaction;
    std::string url = output::terminal_safe(redaction.redact(request.url).str());
    if (!terminal.diagnostics.write(output::labelled_line("capture", output::kCyan, color, url))) {
      co_return base::err(output::diagnostic_output_error(terminal.diagnostics.error_text()));
    }
  }
  // A start failure returns its error directly, before any drive loop.
  KESTRANE_CO_TRY_ASSIGN(core::CaptureJob job, co_await engine.capture_service().start(std::move(request)));
  // drive_capture follows the job to its result with the interrupt source; an error result is
  // passed on unchanged.
  core::CaptureResult result = co_await drive_capture(job, interrupt, a.output_options, terminal.diagnostics, color);
  if (!result) co_return base::err(std::move(result).error());
  co_return finish_capture(*result, plan, a.output_options, terminal.output, terminal.diagnostics, color);
}

}  // namespace

boost::asio::awaitable<model::Result<void>> execute_capture(command::CaptureArguments arguments, Terminal& terminal) {
  // Rejected before anything else: in stdout mode finish_capture writes only the artifact bytes,
  // so a JSON receipt would never be shown.
  if (arguments.output_options.json && arguments.output == "-") {
    co_return base::err(KestraneError("kestrane.input.output", "`--json` cannot be combined with `--output -`"));
  }
  const CapturePlan plan = CapturePlan::from(arguments);
  if (plan.to_stdout() && terminal.output_closed_at_start) {
    // Nothing would reach the reader: fail before any browser or page is touched.
    co_return base::err(output::output_error("standard output was closed when kestrane started"));
  }
  // Runs before the engine is built, so bad configuration or credentials fail without starting a
  // browser.
  KESTRANE_CO_TRY_ASSIGN(Prepared prepared, prepare(arguments, plan, terminal.input));
  // From the engine's build until its close an interruption (SIGINT, SIGTERM, SIGHUP) is heard, not
  // fatal: the drive loop cancels the job for it and the close removes the browser and its profile.
  // Before, while configuration and credentials are read, the signal's default holds.
  co_return co_await run_with_engine(
      terminal, prepared.config.apply_to_builder(core::KestraneBuilder()), Interruption::Heard,
      [&](const core::Kestrane& engine, InterruptSource* interrupt) {
        // prepared is captured by reference and its request moved out, so the lambda can run only
        // once usefully; interrupt is dereferenced, which relies on Interruption::Heard supplying
        // a source.
        return run_capture(engine, std::move(prepared.request), arguments, plan, terminal, *interrupt);
      });
}

}  // namespace kestrane::cli::runner
