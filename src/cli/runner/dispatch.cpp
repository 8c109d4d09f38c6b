/*
 * Routes a parsed command to its runner and turns the outcome into an exit status.
 * run_with_terminal_diagnostics reads the report settings before the command is moved away,
 * validates the environment, and then awaits execute. execute dispatches on the command's
 * alternative through Route. On failure, report_failure writes either the error's JSON or labelled
 * error, hint and diagnostics lines to the diagnostics stream. exit_status then maps the error to
 * the process status.
 */
#include "cli/runner/dispatch.hpp"

#include <signal.h>

#include "cli/command/completion.hpp"
#include "cli/config/environment.hpp"
#include "cli/config/resolved.hpp"
#include "cli/output/render.hpp"
#include "cli/output/text.hpp"
#include "cli/runner/arguments.hpp"
#include "cli/runner/artifacts.hpp"
#include "cli/runner/batch.hpp"
#include "cli/runner/browser.hpp"
#include "cli/runner/capture.hpp"
#include "cli/runner/crawl.hpp"
#include "cli/runner/drive.hpp"
#include "cli/runner/export.hpp"
#include "core/engine/default_backend.hpp"

namespace kestrane::cli::runner {

namespace asio = boost::asio;
using model::KestraneError;

namespace {

// The defaults (text, no colour, no verification exit status) are what the completion command
// gets, since it has no output options.
struct ReportSettings {
  bool json = false;
  command::ColorOutput color = command::ColorOutput::Never;
  bool verification_exit = false;
};

// verification_exit is set for capture and for every artifact subcommand except inspect, so export
// and verify failures at the verification stage can exit with 3.
ReportSettings report_settings(const command::Command& cmd) {
  struct Visitor {
    ReportSettings operator()(const std::unique_ptr<command::CaptureArguments>& a) const {
      return {a->output_options.json, a->output_options.color, true};
    }
    ReportSettings operator()(const command::ArtifactArguments& a) const {
      return std::visit(
          [](const auto& sub) {
            using T = std::decay_t<decltype(sub)>;
            return ReportSettings{sub.output_options.json, sub.output_options.color,
                                  !std::is_same_v<T, command::InspectArguments>};
          },
          a.command);
    }
    ReportSettings operator()(const command::BatchArguments& a) const {
      return {a.output_options.json, a.output_options.color, false};
    }
    ReportSettings operator()(const command::CrawlArguments& a) const {
      return {a.output_options.json, a.output_options.color, false};
    }
    ReportSettings operator()(const command::DoctorArguments& a) const {
      return {a.output_options.json, a.output_options.color, false};
    }
    ReportSettings operator()(const command::BrowserArguments& a) const {
      return std::visit(
          [](const auto& sub) {
            return ReportSettings{sub.output_options.json, sub.output_options.color, false};
          },
          a.command);
    }
    ReportSettings operator()(const command::CompletionArguments&) const { return {}; }
  };
  return std::visit(Visitor{}, cmd);
}

// The report is rendered before readiness is checked, so a doctor run that finds no ready browser
// still prints its full report before failing.
asio::awaitable<model::Result<void>> doctor(const core::Kestrane& engine, bool json, output::Stream& out) {
  KESTRANE_CO_TRY_ASSIGN(model::BrowserDoctorReport report,
                         co_await core::chromium_browser_service(engine.runtime()).doctor());
  KESTRANE_CO_TRY(output::render_json_or_doctor(report, json, out));
  if (!report.ready) {
    co_return base::err(
        KestraneError("kestrane.browser.unavailable", "Kestrane doctor found no ready browser configuration"));
  }
  co_return model::Result<void>();
}

// Doctor resolves the configuration without a profile but with the CDP address, and runs under the
// default interruption mode.
asio::awaitable<model::Result<void>> run_doctor(command::DoctorArguments a, Terminal& terminal) {
  KESTRANE_CO_TRY_ASSIGN(config::ResolvedConfig config,
                         command_config(a.config, std::nullopt, a.browser_path, a.cdp_url));
  co_return co_await run_with_engine(terminal, config.apply_to_builder(core::KestraneBuilder()), Interruption::Default,
                                     [&](const core::Kestrane& engine, InterruptSource*) {
                                       return doctor(engine, a.output_options.json, terminal.output);
                                     });
}

model::Result<void> run_completion(const command::CompletionArguments& a, Terminal& terminal) {
  // The completion script is generated from the same command tree the parser uses, under the
  // tree's own name, for the requested shell.
  command::CommandSpec tree = command::build_command();
  std::string script = command::completion_script(tree, tree.name, a.shell);
  // A script that cannot be written is not reported: the shell sees the short output.
  (void)terminal.output.write(script);
  return {};
}

}  // namespace

asio::awaitable<model::Result<void>> execute(command::Command cmd, Terminal& terminal) {
  struct Route {
    Terminal& terminal;
    // Capture arguments are held through a pointer, and the runner gets them moved out of the
    // pointee.
    asio::awaitable<model::Result<void>> operator()(std::unique_ptr<command::CaptureArguments>& a) {
      return execute_capture(std::move(*a), terminal);
    }
    asio::awaitable<model::Result<void>> operator()(command::ArtifactArguments& a) {
      // Export and verify are tested in turn, and the remaining alternative is taken as inspect.
      if (auto* e = std::get_if<command::ExportArguments>(&a.command)) return execute_export(std::move(*e), terminal);
      if (auto* v = std::get_if<command::VerifyArguments>(&a.command)) return execute_verify(std::move(*v), terminal);
      return execute_inspect(std::move(std::get<command::InspectArguments>(a.command)), terminal);
    }
    asio::awaitable<model::Result<void>> operator()(command::BatchArguments& a) {
      return execute_batch(std::move(a), terminal);
    }
    asio::awaitable<model::Result<void>> operator()(command::CrawlArguments& a) {
      return execute_crawl(std::move(a), terminal);
    }
    asio::awaitable<model::Result<void>> operator()(command::DoctorArguments& a) {
      return run_doctor(std::move(a), terminal);
    }
    asio::awaitable<model::Result<void>> operator()(command::BrowserArguments& a) {
      return execute_browser(std::move(a), terminal);
    }
    asio::awaitable<model::Result<void>> operator()(command::CompletionArguments& a) {
      // Completion runs synchronously, and ready wraps its result in an awaitable so that every
      // branch of the visitor returns the same type.
      return ready(run_completion(a, terminal));
    }
    static asio::awaitable<model::Result<void>> ready(model::Result<void> outcome) { co_return outcome; }
  };
  // The visitor only picks and starts a runner; the command stays alive in this frame until the
  // chosen awaitable completes.
  co_return co_await std::visit(Route{terminal}, cmd);
}

// Checked in this order: artifact read and size errors give 1 at any stage, interruption gives 128
// plus the signal, verification-stage errors give 3 only where the command allows it, validation
// errors give 2, and anything else gives 1.
std::uint8_t exit_status(const KestraneError& error, bool verification_exit) {
  if (error.code == "kestrane.artifact.read" || error.code == "kestrane.artifact.size") return 1;
  if (error.code == "kestrane.runtime.interrupted") {
    // 128 + the interrupting signal, as shells report a process that signal ended.
    int signal_number = SIGINT;
    // A "signal" detail that names a known signal replaces SIGINT; without one, where SIGINT is 2,
    // the status is 130.
    if (const base::json::Value* name = error.detail("signal"); name != nullptr && name->as_string() != nullptr) {
      if (int named = signal_from_name(name->as_string()->view())) signal_number = named;
    }
    return static_cast<std::uint8_t>(128 + signal_number);
  }
  if (error.stage == model::ErrorStage::Verification && verification_exit) return 3;
  if (error.stage == model::ErrorStage::Validation) return 2;
  return 1;
}

namespace {

// The engine knows no configuration file, so its refusals cannot say which setting lifts them; the command
// line can.
std::string_view remedy(const KestraneError& error) {
  // Only file-root refusals whose message mentions a root get a hint. The hint is a string
  // literal, so the returned view stays valid.
  if (error.code == "kestrane.input.file_root" && error.message.find("root") != std::string::npos) {
    return "allowed file roots are set by `allowed_file_roots = [\"/some/dir\"]` in a [profile.NAME] table of the "
           "configuration file ($XDG_CONFIG_HOME/kestrane/config.toml, ~/.config/kestrane/config.toml or --config "
           "PATH), selected with --profile NAME or `default_profile = \"NAME\"`";
  }
  return {};
}

}  // namespace

// In JSON mode, the error's JSON is followed by a newline only if writing the JSON succeeded, and
// no separate hint or diagnostics line is written.
void report_failure(const KestraneError& error, bool json, bool color, output::Stream& err) {
  if (json) {
    if (error.write_json(err)) (void)err.write("\n");
    return;
  }
  // Write failures are dropped: the status comes from the command's own failure.
  std::string text = error.code.str() + ": " + output::terminal_safe(error.message);
  // A failed resource names its redacted address, as its warning line does.
  const base::json::Value* url = error.code.str().starts_with("kestrane.resource.") ? error.detail("url") : nullptr;
  if (url != nullptr && url->as_string() != nullptr)
    text += " <" + output::terminal_safe(url->as_string()->str()) + ">";
  (void)err.write(output::labelled_line("error", output::kRed, color, std::move(text)));
  if (std::string_view hint = remedy(error); !hint.empty()) {
    (void)err.write(output::labelled_line("hint", output::kCyan, color, std::string(hint)));
  }
  if (error.diagnostics_path) {
    (void)err.write(output::labelled_line("diagnostics", output::kCyan, color,
                                          output::terminal_safe(error.diagnostics_path->str())));
  }
}

// Colour is always off when JSON is requested; otherwise it follows the colour option and whether
// the diagnostics stream is a terminal.
asio::awaitable<std::uint8_t> run_with_terminal_diagnostics(command::Command cmd, Terminal& terminal) {
  const ReportSettings settings = report_settings(cmd);
  const bool color = !settings.json && use_color(settings.color, terminal.diagnostics_is_terminal);
  // A failed environment check skips the command entirely and is reported like any other failure.
  model::Result<void> outcome = config::validate_environment();
  if (outcome) outcome = co_await execute(std::move(cmd), terminal);
  if (outcome) co_return 0;
  report_failure(outcome.error(), settings.json, color, terminal.diagnostics);
  co_return exit_status(outcome.error(), settings.verification_exit);
}

}  // namespace kestrane::cli::runner
