/*
 * Runs the crawl command from its parsed arguments. execute_crawl resolves the configuration and
 * requires a local browser. It then builds and validates a seed capture request, applies the
 * configuration to that request and to the engine builder, and turns the arguments into a crawl
 * request. run_crawl runs that request in the engine under the interruption driver, prints a
 * summary, or the whole result as JSON, and then derives the command's status from the outcome
 * counts. crawl_interrupt_text and error_status_line supply the text for the cancel notice and for
 * pages whose main document answered an error status.
 */
#include "cli/runner/crawl.hpp"

#include "cli/config/resolved.hpp"
#include "cli/output/render.hpp"
#include "cli/output/text.hpp"
#include "cli/runner/arguments.hpp"
#include "cli/runner/batch.hpp"
#include "cli/runner/drive.hpp"

namespace kestrane::cli::runner {

namespace asio = boost::asio;

// Copies the options field by field around the seed, with schema version 2. same_origin is the
// inverse of the cross-origin flag, so leaving out `--allow-cross-origin` keeps the crawl on one
// origin.
model::schedule::CrawlRequest crawl_request(const command::CrawlArguments& a, model::request::CaptureRequest seed) {
  model::schedule::CrawlRequest request;
  request.schema_version = 2;
  request.seed = std::move(seed);
  request.output_directory = model::PortablePath(a.output);
  request.maximum_pages = a.max_pages;
  request.maximum_depth = a.max_depth;
  request.same_origin = !a.allow_cross_origin;
  request.concurrency = a.concurrency;
  // Resume options exist only when a resume path was given, and retry_failed travels inside them.
  // Without `--resume`, the retry flag has no effect on the request.
  if (a.resume) request.resume = model::schedule::ResumeOptions{model::PortablePath(*a.resume), a.retry_failed};
  return request;
}

std::string crawl_interrupt_text(bool resumable) {
  std::string text =
      "cancelling " + std::string(kCrawlLabel) + ": finished pages keep their files; unfinished pages are rolled back";
  // The scheduler records a wave's results only once every page of it has ended: a page that finished
  // beside a running one has its file but no record yet.
  if (resumable) {
    text += "; only finished waves keep their resume records: every page of the wave in progress, finished or not, ";
    text += "is captured again when the crawl is resumed";
  }
  return text;
}

// Gives an empty string for a capture that did not succeed, and also for a succeeded capture with
// no main-document status warning. Each matching warning adds one newline-terminated line, so two
// such warnings give two lines.
std::string error_status_line(const model::schedule::CrawlPageOutcome& page) {
  const auto* succeeded = std::get_if<model::schedule::SucceededCapture>(&page.capture.value);
  if (succeeded == nullptr) return {};
  std::string lines;
  for (const model::CaptureWarning& warning : succeeded->result.warnings) {
    if (warning.code != model::kMainDocumentStatusWarning) continue;
    lines += "warning: " + output::display_url(page.url.href()) + ": " + output::terminal_safe(warning.code) + ": " +
             output::terminal_safe(warning.message) + "\n";
  }
  return lines;
}

namespace {

// Drives one crawl to its end and writes its report to the terminal's output stream.
asio::awaitable<model::Result<void>> run_crawl(const core::Kestrane& engine, model::schedule::CrawlRequest request,
                                               const command::OutputOptions& options, Terminal& terminal,
                                               InterruptSource& interrupt) {
  const bool json = options.json;
  // The resume flag is read here, while the request is still whole, because the request is moved
  // into the service call below.
  InterruptNotice notice =
      scheduled_interrupt_notice(crawl_interrupt_text(request.resume.has_value()), options, terminal);
  // Outlives the operation, which refers to it.
  const core::CaptureService service = engine.capture_service();
  auto operation = service.crawl(std::move(request));
  KESTRANE_CO_TRY_ASSIGN(
      model::schedule::CrawlResult result,
      co_await drive_scheduler(std::string(kCrawlLabel), std::move(operation), interrupt, std::move(notice),
                               // The run's unfinished captures are cancelled and its records kept: the
                               // browser, if launched, is killed rather than closed in order under load.
                               [&engine] { engine.kill_launched_browser(); }));
  // The counts feed both the summary line and the final status, so they are taken once before
  // either branch.
  const model::schedule::OutcomeCounts counts = result.counts();
  if (json) {
    KESTRANE_CO_TRY(output::write_json(terminal.output, result));
  } else {
    // For example, 12 successes, 2 failures and 5 resumed pages give "12 pages succeeded, 2
    // failed, 5 resumed". Each page's failure line and error-status line are appended after it.
    std::string line = std::to_string(counts.succeeded) + " pages succeeded, " + std::to_string(counts.failed) +
                       " failed, " + std::to_string(counts.resumed) + " resumed\n";
    for (const auto& page : result.outcomes) {
      line += failed_job_line(page.capture, &page.url, true);
      line += error_status_line(page);
    }
    // All the text goes out in one write, and a failed write turns into an output error instead of
    // the crawl's status.
    if (!terminal.output.write(line)) co_return base::err(output::output_error(terminal.output.error_text()));
  }
  // The status is decided from the counts only after the report has been written, so failed pages
  // still get their lines before the command fails.
  co_return scheduled_failures(counts, "crawl");
}

}  // namespace

asio::awaitable<model::Result<void>> execute_crawl(command::CrawlArguments a, Terminal& terminal) {
  KESTRANE_CO_TRY_ASSIGN(config::ResolvedConfig config,
                         command_config(a.config, a.profile, a.browser_path, std::nullopt));
  KESTRANE_CO_TRY(require_local_browser(config, kCrawlLabel));
  KESTRANE_CO_TRY_ASSIGN(model::request::CaptureRequestBuilder seed_builder,
                         model::request::CaptureRequest::builder(a.url));
  // The builder is consumed by build, and the seed is validated before the configuration's profile
  // and browser are applied to it.
  KESTRANE_CO_TRY_ASSIGN(model::request::CaptureRequest seed, std::move(seed_builder).build());
  config.apply_to_request(seed);
  core::KestraneBuilder builder = config.apply_to_builder(core::KestraneBuilder());
  // After the configuration, so the flag wins over a headless setting there.
  if (a.headed) builder.headed(true);
  // The crawl request is assembled only after the seed is final, because the seed is moved into
  // it.
  model::schedule::CrawlRequest request = crawl_request(a, std::move(seed));
  // The callback captures the request and the arguments by reference; run_crawl moves the request
  // out, so the callback runs the crawl once.
  co_return co_await run_with_engine(
      terminal, std::move(builder), Interruption::Heard, [&](const core::Kestrane& engine, InterruptSource* interrupt) {
        return run_crawl(engine, std::move(request), a.output_options, terminal, *interrupt);
      });
}

}  // namespace kestrane::cli::runner
