// The `batch` command: reads the batch request (the standard input for "-", else a regular file named
// directly, never through a symbolic link; at most 16 MiB, a larger file refused before it is
// opened), parses it, builds the engine from the configuration, runs the batch under the
// interruption driver, prints the summary (or the result as one JSON line) and fails afterwards
// when a job failed. Request and configuration faults end the command before any engine exists.
//
// Thread safety: runs on the command's task; the reads block it, as they are small and bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/command/grammar.hpp"
#include "cli/runner/drive.hpp"
#include "cli/runner/terminal.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::cli::runner {

inline constexpr std::size_t kBatchRequestLimit = 16 * 1024 * 1024;
inline constexpr std::string_view kBatchLabel = "batch capture";
// Names the input in its refusals; neither the path nor "-" is shown.
inline constexpr std::string_view kBatchInputLabel = "batch request";

// The request's bytes, or its "kestrane.input.json" refusal.
model::Result<std::string> read_batch_request(std::string_view request, const credentials::ByteReader& stdin_reader);

// The parsed request (types and shapes only; the scheduler checks the values).
model::Result<model::schedule::BatchRequest> parse_batch_request(std::string_view bytes);

// The regular file a request was read from, by device and inode.
struct RequestFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The file named by `request`, or for "-" the file the standard input (`stdin_fd`, -1 when unknown)
// was redirected from; nothing when the request came from anything but a regular file.
std::optional<RequestFile> request_file(std::string_view request, int stdin_fd);

// A job that would replace the request's own file leaves a batch that can never run or resume again:
// "kestrane.scheduler.output" for the first such job, found by device and inode, so that every
// spelling of the path, a hard link included, is caught. Jobs that never replace cannot harm it.
model::Result<void> refuse_replacing_request(const model::schedule::BatchRequest& request, const RequestFile& file);

// The human line that follows a batch's or crawl's counts for a job that ended failed (resumed
// failures included): "failed: `{id}` {url}: {code}: {message}", the URL redacted and every text made
// terminal-safe; nothing for a job that did not fail. `url` is the job's page, when known. A crawl's
// job is named by its page alone (its identifier is the page's URL before redaction).
std::string failed_job_line(const model::schedule::ScheduledCaptureOutcome& outcome, const base::Url* url,
                            bool named_by_url = false);

// The human lines that follow a batch's counts for a job that succeeded with warnings (an error status
// page, missing resources), one per warning: "warning: `{id}` {url}: {code}: {message}", then
// " <{resource}>" when the warning names a resource; texts terminal-safe, URLs redacted.
std::string job_warning_lines(const model::schedule::ScheduledCaptureOutcome& outcome, const base::Url* url);

// "kestrane.scheduler.failed" when any job failed ("{n} {noun} captures failed", details "failed" and
// "succeeded"); nothing otherwise.
model::Result<void> scheduled_failures(const model::schedule::OutcomeCounts& counts, std::string_view noun);

// What stopping a batch means: "cancelling batch capture: finished jobs keep their files; unfinished jobs
// are rolled back", and for a resumable batch that the finished keep their resume records and the
// unfinished run again when it is resumed.
std::string batch_interrupt_text(bool resumable);

// The line a batch or crawl prints on stderr as soon as it hears an interruption (not under `--json` or
// `--quiet`): "interrupt: {text}".
InterruptNotice scheduled_interrupt_notice(std::string text, const command::OutputOptions& options, Terminal& terminal);

boost::asio::awaitable<model::Result<void>> execute_batch(command::BatchArguments arguments, Terminal& terminal);

}  // namespace kestrane::cli::runner
