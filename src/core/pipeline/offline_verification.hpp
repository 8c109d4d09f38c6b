// Offline verification of a staged artifact: before a capture whose verification mode is offline is
// committed, its exact bytes are written to a private temporary file, loaded in a fresh browser page
// with every network request refused, and must stay silent on the network, raise no page error and
// reach a stable state. The temporary file and the page are gone when the check returns, whatever
// its outcome; the job's token is observed while the page opens and while the browser observes.
//
//   KESTRANE_CO_TRY_ASSIGN(report, co_await verify_offline(runtime, job, request, bytes, std::move(report)));
//
// Thread safety: free functions run on the capture job's task; a StagedVerificationFile is owned by
// one caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "storage/fs/ops.hpp"
#include "base/posix/unique_fd.hpp"
#include "browser/records.hpp"
#include "core/capture_service/job.hpp"
#include "core/runtime/pages.hpp"
#include "model/receipt/receipt.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

// "kestrane.output.staging" with `message` (stage and retryable from the catalog).
model::KestraneError registered_error(std::string message);

// The temporary "kestrane-verify-XXXXXX.html" file (0600, created exclusively, synchronised), open for
// reading and writing; removed when the object goes.
class StagedVerificationFile {
 public:
  StagedVerificationFile(std::string path, base::posix::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  StagedVerificationFile(StagedVerificationFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
  }
  StagedVerificationFile& operator=(StagedVerificationFile&&) = delete;
  ~StagedVerificationFile() { remove(); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes and unlinks the file now; idempotent.
  void remove();

 private:
  std::string path_;
  base::posix::UniqueFd fd_;
};

// Writes `bytes` into a fresh staging file in the system's temporary directory ($TMPDIR, else /tmp).
model::Result<StagedVerificationFile> stage_verification_html(std::string_view bytes);

// "file://" plus the percent-encoded absolute path, or "kestrane.verification.path".
model::Result<base::Url> file_url_for_path(std::string_view absolute_path);

// The page request of a capture job: the request's browser, environment, network policy, frame and
// resource limits and headed setting, a clone of the job's token; `offline` set for a verification page.
RuntimePageRequest job_page_request(const JobState& job, const model::request::CaptureRequest& request, bool offline);

// Judges what the browser saw, in order: attempted requests (only texts that parse as URLs count,
// redacted), page errors, stability.
model::Result<void> judge_offline_observation(const browser::OfflineBrowserObservation& observation);

// The whole check on the staged bytes; the static report with its mode set to offline when it passes.
boost::asio::awaitable<model::Result<model::VerificationReport>> verify_offline(
    std::shared_ptr<RuntimeState> runtime, std::shared_ptr<JobState> job,
    const model::request::CaptureRequest& request, std::string_view bytes, model::VerificationReport report);

}  // namespace kestrane::core::pipeline
