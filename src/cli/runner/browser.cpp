/*
 * Runs the browser subcommands. It builds an engine from the resolved configuration and overrides
 * its cache directory when the arguments give one. It then hands the engine to run_operation
 * through run_with_engine. run_operation picks list, install or remove from the command variant,
 * asks a Chromium browser service to do the work, fills one BrowserOperationResult and renders it
 * as JSON or text. Interruption keeps its default handling here, so the operation never receives
 * an interrupt source.
 */
#include "cli/runner/browser.hpp"

#include "cli/config/resolved.hpp"
#include "cli/output/render.hpp"
#include "cli/runner/drive.hpp"
#include "core/engine/default_backend.hpp"

namespace kestrane::cli::runner {

namespace asio = boost::asio;

namespace {

// Tries List, then Install, with get_if; any other alternative of the variant is handled as
// Remove.
asio::awaitable<model::Result<void>> run_operation(const core::Kestrane& engine, command::BrowserCommand& cmd,
                                                   output::Stream& out) {
  core::BrowserService service = core::chromium_browser_service(engine.runtime());
  model::BrowserOperationResult result;
  // Set before the branch, so the result of every action carries the runtime's cache directory.
  result.cache_dir = engine.runtime()->cache_dir().str();
  if (auto* list = std::get_if<command::BrowserListArguments>(&cmd)) {
    result.action = model::BrowserAction::List;
    KESTRANE_CO_TRY_ASSIGN(result.candidates, co_await service.list_candidates());
    // The first candidate in the Selected state supplies the reported browser and revision; if
    // none is selected, both keep their defaults.
    for (const auto& c : result.candidates) {
      if (c.state == model::BrowserCandidateState::Selected) {
        result.browser = c.browser;
        result.revision = c.browser.revision;
        break;
      }
    }
    // List renders through its own writer; install and remove share render_browser_operation,
    // which takes the JSON flag itself.
    if (list->output_options.json) co_return output::write_json(out, result);
    co_return output::render_browser_list(result, out);
  }
  if (auto* install = std::get_if<command::BrowserInstallArguments>(&cmd)) {
    result.action = model::BrowserAction::Install;
    KESTRANE_CO_TRY_ASSIGN(model::BrowserInfo info, co_await service.install_browser(install->revision));
    result.revision = info.revision;
    result.browser = std::move(info);
    co_return output::render_browser_operation(result, install->output_options.json, out);
  }
  auto& remove = std::get<command::BrowserRemoveArguments>(cmd);
  result.action = model::BrowserAction::Remove;
  // Remove reports no browser info, only the revision the caller asked for, and only after the
  // removal succeeded.
  KESTRANE_CO_TRY(co_await service.remove(remove.revision, remove.force));
  result.revision = remove.revision;
  co_return output::render_browser_operation(result, remove.output_options.json, out);
}

}  // namespace

asio::awaitable<model::Result<void>> execute_browser(command::BrowserArguments arguments, Terminal& terminal) {
  KESTRANE_CO_TRY_ASSIGN(config::ResolvedConfig config, config::ResolvedConfig::load(std::nullopt, std::nullopt));
  core::KestraneBuilder builder = config.apply_to_builder(core::KestraneBuilder());
  // Every alternative of the browser arguments has a cache_dir member; visit returns its address
  // without copying, whichever action was parsed.
  const std::optional<std::string>* cache_dir =
      std::visit([](const auto& a) { return &a.cache_dir; }, arguments.command);
  if (*cache_dir) builder.cache_dir(**cache_dir);
  // The lambda captures arguments by reference; the command lives in this coroutine's frame as a
  // parameter, so it outlives the awaited run.
  co_return co_await run_with_engine(terminal, std::move(builder), Interruption::Default,
                                     [&](const core::Kestrane& engine, InterruptSource*) {
                                       return run_operation(engine, arguments.command, terminal.output);
                                     });
}

}  // namespace kestrane::cli::runner
