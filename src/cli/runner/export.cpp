/*
 * Turns the parsed `artifact export` arguments into an export request and runs it to completion.
 * The request is built and checked first, so a format option that no chosen format uses is refused
 * before any configuration is resolved or the standard input is read. execute_export then resolves
 * the configuration, requires a local browser, reads the artifact and hands run_export to
 * run_with_engine with an interruption source. run_export drives the artifact service's export
 * operation through drive_scheduler and prints the outcome. Its printed outcome is either a JSON
 * line, or the warnings on the diagnostics stream followed by one entry point per exported
 * artifact on the output stream.
 */
#include "cli/runner/export.hpp"

#include <algorithm>

#include "cli/config/resolved.hpp"
#include "cli/output/render.hpp"
#include "cli/output/text.hpp"
#include "cli/runner/arguments.hpp"
#include "cli/runner/drive.hpp"
#include "cli/runner/input.hpp"

namespace kestrane::cli::runner {

namespace asio = boost::asio;
using model::KestraneError;
using model::exports::FormatSpec;

model::Result<model::exports::ExportRequest> export_request(const command::ExportArguments& a) {
  // True when the word appears anywhere in the requested format list. Position and repetition do
  // not matter to this test.
  const auto has = [&](command::FormatSpec word) {
    return std::find(a.format.begin(), a.format.end(), word) != a.format.end();
  };
  // With `--landscape` and only `markdown` chosen, the PDF check fails here and the Markdown check
  // is never reached.
  if ((a.landscape || a.prefer_css_page_size) && !has(command::FormatSpec::Pdf)) {
    return base::err(KestraneError("kestrane.input.export_option", "PDF options require the pdf artifact format"));
  }
  if (a.no_front_matter && !has(command::FormatSpec::Markdown)) {
    return base::err(
        KestraneError("kestrane.input.export_option", "Markdown options require the markdown artifact format"));
  }
  model::exports::ExportRequest request;
  request.schema_version = 2;
  request.output_directory = model::PortablePath(a.output);
  // An explicit base name is used as given. Otherwise the name comes from the artifact operand
  // text, which may be "-" for the standard input.
  request.base_name = a.base_name ? *a.base_name : export_base_name(a.artifact.text);
  // One entry per word, in command-line order, duplicates included: the service refuses those.
  for (command::FormatSpec word : a.format) {
    // A format with no default spec ends export_request with that error. Any specs already pushed
    // are discarded with the request.
    KESTRANE_TRY_ASSIGN(FormatSpec spec, model::exports::default_format_spec(word));
    // The default options are replaced wholesale by the command's flags. Formats whose spec holds
    // neither PDF nor Markdown options keep their defaults.
    if (auto* pdf = std::get_if<model::exports::PdfOptions>(&spec.value)) {
      *pdf = model::exports::PdfOptions{a.landscape, a.prefer_css_page_size};
    } else if (auto* markdown = std::get_if<model::exports::MarkdownOptions>(&spec.value)) {
      *markdown = model::exports::MarkdownOptions{!a.no_front_matter};
    }
    request.formats.push_back(spec);
  }
  // The conflict policy for existing output files is passed through unchanged.
  request.conflict = a.on_exists;
  return request;
}

namespace {

asio::awaitable<model::Result<void>> run_export(const core::Kestrane& engine, core::ArtifactInput input,
                                                model::exports::ExportRequest request, bool json, bool color,
                                                Terminal& terminal, InterruptSource& interrupt) {
  const core::ArtifactService service = engine.artifact_service();
  auto operation = service.export_artifact(std::move(input), std::move(request));
  // An export failure, including an interruption reported by drive_scheduler, returns here before
  // anything is printed.
  KESTRANE_CO_TRY_ASSIGN(model::exports::ExportResult result,
                         co_await drive_scheduler(std::string(kExportLabel), std::move(operation), interrupt));
  // In JSON mode the loops below are skipped, so nothing reaches the diagnostics stream from this
  // function.
  if (json) co_return output::write_json(terminal.output, result);
  // Warnings go where progress goes, so that standard output stays one entry point per line.
  for (const model::CaptureWarning& warning : result.warnings) {
    // Both code and message pass through terminal_safe before they reach the terminal.
    const std::string text = output::terminal_safe(warning.code) + ": " + output::terminal_safe(warning.message);
    // The first failed diagnostics write stops the run, and no entry point is printed.
    if (!terminal.diagnostics.write(output::labelled_line("warning", output::kYellow, color, text))) {
      co_return base::err(output::diagnostic_output_error(terminal.diagnostics.error_text()));
    }
  }
  for (const auto& artifact : result.artifacts) {
    // A failed output write stops at that artifact, so earlier entry points may already be
    // printed.
    if (!terminal.output.write(artifact.entrypoint.str() + "\n")) {
      co_return base::err(output::output_error(terminal.output.error_text()));
    }
  }
  co_return model::Result<void>();
}

}  // namespace

asio::awaitable<model::Result<void>> execute_export(command::ExportArguments a, Terminal& terminal) {
  KESTRANE_CO_TRY_ASSIGN(model::exports::ExportRequest request, export_request(a));
  KESTRANE_CO_TRY_ASSIGN(config::ResolvedConfig config,
                         command_config(a.config, std::nullopt, a.browser_path, std::nullopt));
  // Whatever the formats: the source is proven offline in a local browser page first.
  KESTRANE_CO_TRY(require_local_browser(config, kExportLabel));
  core::KestraneBuilder builder = config.apply_to_builder(core::KestraneBuilder());
  // The standard input is read only after the configuration and browser checks have passed.
  KESTRANE_CO_TRY_ASSIGN(core::ArtifactInput input, read_artifact(a.artifact.text, terminal.input));
  co_return co_await run_with_engine(
      terminal, std::move(builder), Interruption::Heard, [&](const core::Kestrane& engine, InterruptSource* interrupt) {
        return run_export(engine, std::move(input), std::move(request), a.output_options.json,
                          use_color(a.output_options.color, terminal.diagnostics_is_terminal), terminal, *interrupt);
      });
}

}  // namespace kestrane::cli::runner
