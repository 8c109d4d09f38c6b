/*
 * Launches a local browser and stops it again. launch runs in order: start_browser_process, a
 * DevTools connection raced against the stop token, one pipelined pair of setup commands, then the
 * keeper page. Between steps it checks the token, and once a process exists a cancellation goes
 * through abandon_started_browser so the browser is reaped, not only dropped. close consumes the
 * object, sends short-timeout shutdown commands, waits for the exit and escalates to SIGKILL on
 * the whole group, then maps the monitor outcome to an error carrying the stderr tail.
 */
#include "chromium/launch/chromium_process.hpp"

#include <signal.h>

#include <optional>
#include <utility>

#include "async/race.hpp"
#include "base/json/value.hpp"
#include "browser/interfaces.hpp"
#include "chromium/transport/typed_commands.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
using model::KestraneError;

namespace {

// A launch stopped between its steps: the browser is killed and reaped rather than left to the drop.
asio::awaitable<model::Result<ChromiumProcess>> stopped_launch(StartedBrowser& browser) {
  // The error reported is the one abandon_started_browser returns, built from the cancellation
  // error passed in.
  KestraneError error = co_await abandon_started_browser(browser, browser::acquisition_cancelled_error());
  co_return base::err(std::move(error));
}

}  // namespace

asio::awaitable<model::Result<ChromiumProcess>> ChromiumProcess::launch(model::PortablePath executable,
                                                                        std::vector<std::string> extra_switches,
                                                                        bool headless, async::BlockingPool& blocking,
                                                                        async::CancellationToken stop) {
  // A failure here is returned unchanged, because this function holds no browser yet that it would
  // have to clean up.
  auto started = co_await start_browser_process(executable, extra_switches, headless, blocking, kEndpointTimeout, stop);
  if (!started) co_return base::err(std::move(started).error());
  StartedBrowser browser = std::move(*started);

  std::string endpoint_text = browser.endpoint.href();
  auto connecting = CdpClient::connect(endpoint_text);
  // race_cancel yields an empty optional when stop fires first. That case becomes the
  // acquisition-cancelled error, so cancellation and a failed connect share the abandon path
  // below.
  std::optional<model::Result<CdpClient>> connected = co_await async::race_cancel(stop, std::move(connecting));
  if (!connected) connected.emplace(base::err(browser::acquisition_cancelled_error()));
  if (!*connected) {
    KestraneError error = co_await abandon_started_browser(browser, std::move(*connected).error());
    co_return base::err(std::move(error));
  }
  CdpClient client = std::move(**connected);
  client.set_owned_browser(true);

  // From here a failure returns the command's error as it is; dropping `browser` kills the group
  // and deletes the profile.
  // The denial and the keeper context are independent: they go out together.
  SetDownloadBehaviorCommand deny;
  deny.behavior = "deny";
  CreateBrowserContextCommand keeper;
  // With dispose_on_detach false the context survives this client's detach, so close disposes it
  // explicitly.
  keeper.dispose_on_detach = false;
  std::vector<PipelinedCommand> setup;
  setup.push_back(CdpClient::pipelined(deny));
  setup.push_back(CdpClient::pipelined(keeper));
  // The pipeline and execute calls are not raced against stop, so a cancellation is only noticed
  // at these checks between steps.
  if (stop.is_cancelled()) co_return co_await stopped_launch(browser);
  // The replies are indexed in push order: 0 is the download denial and 1 is the keeper context.
  auto replies = co_await client.pipeline(std::move(setup), std::nullopt);
  if (!replies) co_return base::err(std::move(replies).error());
  // The denial's reply is decoded only to surface a protocol error; its value is unused.
  if (auto denied = CdpClient::decode<SetDownloadBehaviorCommand>((*replies)[0]); !denied) {
    co_return base::err(std::move(denied).error());
  }
  auto context = CdpClient::decode<CreateBrowserContextCommand>((*replies)[1]);
  if (!context) co_return base::err(std::move(context).error());
  std::string keeper_context_id = std::move(context->browser_context_id);

  // A background page keeps the browser alive while no capture holds a page.
  CreateTargetCommand page;
  page.url = "about:blank";
  page.browser_context_id = keeper_context_id;
  page.background = true;
  if (stop.is_cancelled()) co_return co_await stopped_launch(browser);
  auto target = co_await client.execute(page, std::nullopt);
  if (!target) co_return base::err(std::move(target).error());
  // A cancellation that arrived during the last command still wins: the browser is killed rather
  // than handed out.
  if (stop.is_cancelled()) co_return co_await stopped_launch(browser);

  co_return ChromiumProcess(std::move(browser), std::move(client), std::move(keeper_context_id));
}

asio::awaitable<model::Result<void>> ChromiumProcess::close() && {
  // Everything is released when this frame ends, whatever the result: the group (SIGKILL to what
  // remains unless shut down), the profile, the client.
  ChromiumProcess self = std::move(*this);
  StartedBrowser& browser = self.browser_;

  // Each polite step is bounded and its result discarded. A browser that no longer answers
  // therefore costs at most 2 s per command before the exit wait.
  DisposeBrowserContextCommand dispose;
  dispose.browser_context_id = self.keeper_context_id_;
  (void)co_await self.client_.execute_with_timeout(dispose, std::nullopt, kKeeperDisposeTimeout);
  base::json::Value no_params = base::json::Object{};
  (void)co_await self.client_.command_with_timeout("Browser.close", std::move(no_params), std::nullopt,
                                                   kBrowserCloseTimeout);
  (void)co_await self.client_.close();

  // An outcome that tests false means the process had not exited within kExitWait; only then is
  // the group signalled.
  auto outcome = co_await browser.monitor.wait_for(kExitWait);
  if (!outcome) {
    // The signal goes to the whole group, so helpers die with the main process. If it cannot be
    // sent, that is reported at once, without the second wait.
    if (auto killed = browser.group.signal(SIGKILL); !killed) {
      co_return base::err(
          process_error("kestrane.browser.shutdown", "terminate Chromium process tree", killed.error()));
    }
    // For a frozen browser the worst case is 2 s + 2 s for the commands, plus the client close, 5
    // s of waiting, and 5 s more after the kill.
    outcome = co_await browser.monitor.wait_for(kExitWaitAfterKill);
    if (!outcome) {
      KestraneError error("kestrane.browser.shutdown", "Chromium did not exit after its process tree was terminated");
      co_return base::err(with_browser_diagnostics(std::move(error), browser.diagnostics));
    }
  }
  // The process's own exit status is not judged here; map_process_task fails only when the
  // monitoring itself failed.
  KESTRANE_CO_TRY(map_process_task(*outcome, browser.diagnostics));

  // Reached only after the main process was reaped; group.shutdown finishes the rest of the group,
  // and its failure carries the supervisor text.
  auto finished = co_await browser.group.shutdown();
  if (!finished) {
    co_return base::err(
        process_error("kestrane.browser.shutdown", "finish Chromium process tree shutdown", finished.error()));
  }
  co_return model::Result<void>();
}

}  // namespace kestrane::chromium
