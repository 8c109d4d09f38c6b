/*
 * Reads a batch request from the standard input or from a directly named regular file under a byte
 * cap, parses it, and refuses a job that would replace the request's own file. It then builds the
 * engine from the configuration and drives the batch under the interruption driver. The output is
 * either the JSON result or a counts line followed by one line per failed job and one per warning,
 * and the command fails afterwards when any job failed. `execute_batch` fixes the order: read,
 * parse, check for replacement, release the bytes, resolve the configuration, then run. Request
 * and configuration faults therefore end the command before an engine is built. The header
 * declares the line and notice helpers for a crawl's output as well.
 */
#include "cli/runner/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "cli/config/resolved.hpp"
#include "cli/output/render.hpp"
#include "cli/output/text.hpp"
#include "cli/runner/arguments.hpp"
#include "cli/runner/drive.hpp"
#include "cli/runner/input.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::cli::runner {

namespace asio = boost::asio;
using model::KestraneError;

namespace {

// Every reading and parsing refusal carries this one code, even when the underlying reader failed
// with another; a stdin reader's "kestrane.input.credentials" error surfaces as
// "kestrane.input.json".
KestraneError input_error(std::string message) { return KestraneError("kestrane.input.json", std::move(message)); }

KestraneError not_regular() {
  return input_error(std::string(kBatchInputLabel) + " must be a directly addressed regular file");
}

KestraneError too_large() { return input_error(std::string(kBatchInputLabel) + " exceeds the supported byte limit"); }

// Interrupted reads are retried; a failure's message is the system's text.
credentials::ByteReader descriptor_reader(int fd) {
  // `fd` is captured by value; the descriptor stays owned by the caller's open handle, which must
  // outlive every call.
  return [fd](char* buffer, std::size_t count) -> model::Result<std::size_t> {
    for (;;) {
      auto n = storage::fs::read_some(fd, buffer, count);
      if (n) return *n;
      // Only an interrupted read loops; any other error ends the read, its system text (e.g.
      // "Input/output error (os error 5)") becoming the message.
      if (n.error().kind() != storage::fs::IoKind::Interrupted) return base::err(input_error(n.error().text()));
    }
  };
}

model::Result<std::string> read_request_file(const std::string& path) {
  const std::string label(kBatchInputLabel);
  // `lstat` rather than `stat`, so a symbolic link is seen as a link and refused below even when
  // it points at a regular file.
  auto status = storage::fs::lstat(path);
  if (!status) return base::err(input_error("failed to inspect " + label + ": " + status.error().text()));
  // Directories, FIFOs and links all stop here, before any open, so a pipe is never waited on.
  if (!S_ISREG(status->st_mode)) return base::err(not_regular());
  // Refused on its status alone: not a byte of an oversized file is read.
  if (static_cast<std::uint64_t>(status->st_size) > kBatchRequestLimit) return base::err(too_large());
  // Not following a final link and not waiting for a writer: a pipe or link swapped in since the
  // status was taken is refused below rather than read or waited on.
  auto opened = storage::fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    // ELOOP is what `O_NOFOLLOW` yields when the final component became a link after the `lstat`,
    // so it is reported as the same refusal as a link seen earlier.
    if (opened.error().os_error() == ELOOP) return base::err(not_regular());
    return base::err(input_error("failed to open " + label + ": " + opened.error().text()));
  }
  // The type is checked again on the descriptor itself, so a non-regular object swapped in under
  // the same name after the first check is refused before a byte is read.
  auto reopened = storage::fs::fstat(opened->get());
  if (!reopened) return base::err(input_error("failed to inspect " + label + ": " + reopened.error().text()));
  if (!S_ISREG(reopened->st_mode)) return base::err(not_regular());
  // The cap bounds the read, but the caller still compares the result against the limit, which is
  // how a file that grew since its status was taken is refused.
  auto bytes = read_capped(descriptor_reader(opened->get()), kBatchRequestLimit);
  if (!bytes) return base::err(input_error("failed to read " + label + ": " + bytes.error().message));
  return std::move(*bytes);
}

asio::awaitable<model::Result<void>> run_batch(const core::Kestrane& engine, model::schedule::BatchRequest request,
                                               const command::OutputOptions& options, Terminal& terminal,
                                               InterruptSource& interrupt) {
  const bool json = options.json;
  // Built before `request` is moved at the `batch` call, since it reads `request.resume`; the text
  // says more for a resumable batch.
  InterruptNotice notice =
      scheduled_interrupt_notice(batch_interrupt_text(request.resume.has_value()), options, terminal);
  // Outlives the operation, which refers to it.
  const core::CaptureService service = engine.capture_service();
  // The result names jobs by identifier only; their pages are in the request.
  std::map<std::string, base::Url, std::less<>> pages;
  // Only human output needs the pages; the JSON result is written as the scheduler returns it.
  if (!json) {
    // `try_emplace` keeps the first page for an identifier that appears twice.
    for (const auto& job : request.jobs) pages.try_emplace(job.id, job.request.url);
  }
  // From here on `request` is moved-from; everything this function needs from it was taken above.
  auto operation = service.batch(std::move(request));
  KESTRANE_CO_TRY_ASSIGN(
      model::schedule::BatchResult result,
      co_await drive_scheduler(std::string(kBatchLabel), std::move(operation), interrupt, std::move(notice),
                               // The run's unfinished captures are cancelled and its records kept: the
                               // browser, if launched, is killed rather than closed in order under load.
                               [&engine] { engine.kill_launched_browser(); }));
  const model::schedule::OutcomeCounts counts = result.counts();
  if (json) {
    KESTRANE_CO_TRY(output::write_json(terminal.output, result));
  } else {
    // For example, "2 succeeded, 1 failed, 0 resumed" followed by the lines below.
    std::string line = std::to_string(counts.succeeded) + " succeeded, " + std::to_string(counts.failed) + " failed, " +
                       std::to_string(counts.resumed) + " resumed\n";
    // Each helper returns an empty string for outcomes it does not describe, so an outcome adds
    // either a failure line or its warning lines, or nothing.
    for (const auto& outcome : result.outcomes) {
      auto page = pages.find(outcome.id());
      // A job missing from the map gets no page from here; `failed_job_line` may still take one
      // from a resumed record.
      const base::Url* url = page == pages.end() ? nullptr : &page->second;
      line += failed_job_line(outcome, url);
      line += job_warning_lines(outcome, url);
    }
    // All lines go out in one write; if it fails, the output error is returned and the failure
    // count is never reported.
    if (!terminal.output.write(line)) co_return base::err(output::output_error(terminal.output.error_text()));
  }
  // Checked only after the results were printed, so a failed job makes the exit status nonzero
  // without hiding the summary.
  co_return scheduled_failures(counts, "batch");
}

}  // namespace

model::Result<std::string> read_batch_request(std::string_view request, const credentials::ByteReader& stdin_reader) {
  // Only the exact text "-" means the standard input; a path such as "request-" is read as a file.
  if (request != "-") {
    KESTRANE_TRY_ASSIGN(std::string bytes, read_request_file(std::string(request)));
    // A file that grew after its status was taken.
    if (bytes.size() > kBatchRequestLimit) return base::err(too_large());
    return bytes;
  }
  auto bytes = read_capped(stdin_reader, kBatchRequestLimit);
  if (!bytes) {
    return base::err(
        input_error("failed to read " + std::string(kBatchInputLabel) + " from stdin: " + bytes.error().message));
  }
  // Exactly `kBatchRequestLimit` bytes is accepted; one more byte is refused here.
  if (bytes->size() > kBatchRequestLimit) return base::err(too_large());
  return bytes;
}

model::Result<model::schedule::BatchRequest> parse_batch_request(std::string_view bytes) {
  auto parsed = model::schedule::batch_request_from_json(bytes);
  if (!parsed) {
    return base::err(
        input_error(std::string(kBatchInputLabel) + " is not valid Kestrane JSON: " + parsed.error().text()));
  }
  return std::move(*parsed);
}

std::optional<RequestFile> request_file(std::string_view request, int stdin_fd) {
  // The outer optional is empty when stdin's descriptor is unknown (negative); the inner result
  // fails when the status call fails. Either way no file is returned, as for a non-regular one.
  auto status = request == "-" ? (stdin_fd < 0 ? std::nullopt : std::optional(storage::fs::fstat(stdin_fd)))
                               : std::optional(storage::fs::lstat(std::string(request)));
  if (!status || !*status || !S_ISREG((*status)->st_mode)) return std::nullopt;
  return RequestFile{static_cast<std::uint64_t>((*status)->st_dev), static_cast<std::uint64_t>((*status)->st_ino)};
}

model::Result<void> refuse_replacing_request(const model::schedule::BatchRequest& request, const RequestFile& file) {
  for (const auto& job : request.jobs) {
    const auto* output = std::get_if<model::request::FileOutput>(&job.request.output);
    // Only jobs writing to a file under the Replace policy can overwrite the request; every other
    // output is skipped.
    if (output == nullptr || output->conflict != model::policy::ConflictPolicy::Replace) continue;
    // The last component is not followed: the writer refuses to replace a link, so only another name
    // of the request file itself can lose it.
    auto status = storage::fs::lstat(output->path.str());
    // An output path that does not exist yet, or is not a regular file, cannot be the request
    // file.
    if (!status || !S_ISREG(status->st_mode)) continue;
    // Identity is device plus inode, so a different spelling or a hard link of the request file
    // still matches.
    if (static_cast<std::uint64_t>(status->st_dev) != file.device ||
        static_cast<std::uint64_t>(status->st_ino) != file.inode) {
      continue;
    }
    // Stops at the first matching job; later ones are not examined.
    return base::err(
        KestraneError("kestrane.scheduler.output",
                      "batch job `" + job.id + "` writes its artifact to the " + std::string(kBatchInputLabel))
            .with_detail("jobId", job.id)
            .with_detail("path", output->path.str()));
  }
  return {};
}

std::string failed_job_line(const model::schedule::ScheduledCaptureOutcome& outcome, const base::Url* url,
                            bool named_by_url) {
  const model::KestraneError* error = nullptr;
  if (const auto* failed = std::get_if<model::schedule::FailedCapture>(&outcome.value)) {
    error = &failed->error;
  } else if (const auto* resumed = std::get_if<model::schedule::ResumedCapture>(&outcome.value)) {
    // A resumed job whose record counts as succeeded has nothing to report.
    if (outcome.counts_as_succeeded()) return {};
    if (resumed->record.error) error = &*resumed->record.error;
    // The caller's page takes precedence; the record's URL is used only when the caller had none.
    if (url == nullptr && resumed->record.url) url = &*resumed->record.url;
  } else {
    return {};
  }
  std::string line = "failed:";
  // A crawl passes `named_by_url`; its identifier is then hidden only when a URL is known, since
  // the identifier is the unredacted URL.
  if (!named_by_url || url == nullptr) line += " `" + output::terminal_safe(outcome.id()) + "`";
  if (url != nullptr) line += " " + output::display_url(url->href());
  // A resumed record may hold no error; the line then ends after the name and page.
  if (error != nullptr) {
    line += ": " + output::terminal_safe(error->code.str()) + ": " + output::terminal_safe(error->message);
  }
  return line + "\n";
}

std::string job_warning_lines(const model::schedule::ScheduledCaptureOutcome& outcome, const base::Url* url) {
  const auto* succeeded = std::get_if<model::schedule::SucceededCapture>(&outcome.value);
  // Warnings are reported only for succeeded captures; failed and resumed outcomes produce nothing
  // here.
  if (succeeded == nullptr) return {};
  std::string lines;
  for (const model::CaptureWarning& warning : succeeded->result.warnings) {
    lines += "warning: `" + output::terminal_safe(outcome.id()) + "`";
    if (url != nullptr) lines += " " + output::display_url(url->href());
    lines += ": " + output::terminal_safe(warning.code) + ": " + output::terminal_safe(warning.message);
    if (warning.url) lines += " <" + output::terminal_safe(warning.url->str()) + ">";
    lines += "\n";
  }
  return lines;
}

std::string batch_interrupt_text(bool resumable) {
  std::string text = "cancelling " + std::string(kBatchLabel) + ": finished jobs keep their files";
  if (resumable) text += " and resume records";
  text += "; unfinished jobs are rolled back";
  // For a resumable batch the text becomes "...files and resume records; unfinished jobs are
  // rolled back and run again when it is resumed".
  if (resumable) text += " and run again when it is resumed";
  return text;
}

InterruptNotice scheduled_interrupt_notice(std::string text, const command::OutputOptions& options,
                                           Terminal& terminal) {
  // An empty notice means nothing is printed when the interruption is heard.
  if (options.json || options.quiet) return {};
  const bool color = use_color(options.color, terminal.diagnostics_is_terminal);
  // The line is formatted once, here; the callable keeps a reference to `terminal`, which must
  // outlive it.
  return [line = output::labelled_line("interrupt", output::kYellow, color, text), &terminal]() -> model::Result<void> {
    if (!terminal.diagnostics.write(line)) {
      return base::err(output::diagnostic_output_error(terminal.diagnostics.error_text()));
    }
    return {};
  };
}

model::Result<void> scheduled_failures(const model::schedule::OutcomeCounts& counts, std::string_view noun) {
  // Zero failures is success regardless of how many succeeded or were resumed.
  if (counts.failed == 0) return {};
  return base::err(KestraneError("kestrane.scheduler.failed",
                                 std::to_string(counts.failed) + " " + std::string(noun) + " captures failed")
                       .with_detail("failed", counts.failed)
                       .with_detail("succeeded", counts.succeeded));
}

asio::awaitable<model::Result<void>> execute_batch(command::BatchArguments a, Terminal& terminal) {
  KESTRANE_CO_TRY_ASSIGN(std::string bytes, read_batch_request(a.request, terminal.input));
  KESTRANE_CO_TRY_ASSIGN(model::schedule::BatchRequest request, parse_batch_request(bytes));
  // The replacement check only applies when the request came from a regular file; a piped or
  // unknown stdin has no file to protect.
  if (std::optional<RequestFile> file = request_file(a.request, terminal.input_fd)) {
    KESTRANE_CO_TRY(refuse_replacing_request(request, *file));
  }
  // Released before the run: the parsed request is all that is kept of it.
  std::string().swap(bytes);
  // Resolved after the request was parsed, so a malformed request is reported even when the
  // configuration is also broken.
  KESTRANE_CO_TRY_ASSIGN(config::ResolvedConfig config,
                         command_config(a.config, std::nullopt, a.browser_path, a.cdp_url));
  co_return co_await run_with_engine(terminal, config.apply_to_builder(core::KestraneBuilder()), Interruption::Heard,
                                     [&](const core::Kestrane& engine, InterruptSource* interrupt) {
                                       // The parsed request is moved into the run only once the
                                       // engine exists.
                                       return run_batch(engine, std::move(request), a.output_options, terminal,
                                                        *interrupt);
                                     });
}

}  // namespace kestrane::cli::runner
