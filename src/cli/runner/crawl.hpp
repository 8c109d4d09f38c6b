// The `crawl` command: a seed request for the URL (validated with every other field at its default,
// then given the configuration's capture profile and browser), a crawl request from the options
// (100 pages, depth 3 and 4 at once unless given; same origin unless `--allow-cross-origin`;
// resumable through `--resume`), run under the interruption driver in a local browser; prints the
// summary line with a line per failed page and per error page (or the result as one JSON line) and
// fails afterwards when a page failed.
//
// Thread safety: runs on the command's task.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/runner/terminal.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::cli::runner {

inline constexpr std::string_view kCrawlLabel = "crawl";

// The crawl request the options ask for around a completed seed.
model::schedule::CrawlRequest crawl_request(const command::CrawlArguments& arguments,
                                            model::request::CaptureRequest seed);

// What stopping a crawl means: "cancelling crawl: finished pages keep their files; unfinished pages are
// rolled back". A resumable crawl adds that its pages are recorded only when their whole wave has ended,
// so that the pages of the wave in progress, the finished ones too, are captured again on resuming.
std::string crawl_interrupt_text(bool resumable);

// The human line that follows a crawl's counts for a page whose main document answered an error status
// (captured as the server showed it): "warning: {url}: {code}: {message}", the URL redacted and every
// text made terminal-safe; nothing for any other page.
std::string error_status_line(const model::schedule::CrawlPageOutcome& page);

boost::asio::awaitable<model::Result<void>> execute_crawl(command::CrawlArguments arguments, Terminal& terminal);

}  // namespace kestrane::cli::runner
