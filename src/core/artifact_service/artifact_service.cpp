#include "core/artifact_service/artifact_service.hpp"

#include <chrono>

#include "async/race.hpp"
#include "core/artifact_service/staging.hpp"
#include "core/bounded_io/bounded_io.hpp"
#include "core/pipeline/offline_verification.hpp"
#include "core/runtime/pages.hpp"
#include "document/artifact/inspect.hpp"
#include "model/error/error.hpp"
#include "model/id/capture_id.hpp"

namespace kestrane::core {

using model::KestraneError;

namespace {

KestraneError input_too_large() {
  return KestraneError("kestrane.artifact.size", "artifact exceeds the inspection byte limit");
}

boost::asio::awaitable<model::Result<browser::OfflineBrowserObservation>> observe(browser::PageSession* page,
                                                                                  base::Url url) {
  co_return co_await page->verify_offline_url(url, kOfflineLoadLimit, false);
}

RuntimePageRequest proof_page_request(const RuntimeState& runtime, const model::ArtifactManifest& manifest,
                                      async::CancellationToken token) {
  RuntimePageRequest request;
  request.capture_id = model::CaptureId::generate(std::chrono::system_clock::now()).str();
  request.environment = model::policy::BrowserEnvironment{};  // 1440 x 900, en-US, UTC, light, reduced motion
  request.network = runtime.network_policy();
  request.cancellation = std::move(token);
  request.resource_limits = browser::ResourceObservationLimits::standard();
  request.target_limit = manifest.frames == 0 ? 1 : manifest.frames;
  request.context_flag = true;
  return request;
}

}  // namespace

boost::asio::awaitable<model::Result<std::string>> read_input(ArtifactInput input) {
  if (auto* bytes = std::get_if<std::string>(&input.value)) {
    if (bytes->size() > model::policy::kArtifactByteLimit) co_return base::err(input_too_large());
    co_return std::move(*bytes);
  }
  const model::PortablePath& path = std::get<model::PortablePath>(input.value);
  auto read = co_await read_bounded_text(path.str(), model::policy::kArtifactByteLimit, true);
  if (!read) {
    const BoundedReadError& failure = read.error();
    switch (failure.kind) {
      case BoundedReadError::Kind::TooLarge: co_return base::err(input_too_large());
      case BoundedReadError::Kind::NotRegularFile:
        co_return base::err(KestraneError("kestrane.artifact.read", "artifact input is not a regular file: `" + path.str() + "`"));
      case BoundedReadError::Kind::Io: break;
    }
    co_return base::err(KestraneError("kestrane.artifact.read", "failed to read artifact `" + path.str() + "`: " +
                                          (failure.io ? failure.io->text() : std::string("unknown error"))));
  }
  co_return std::move(*read);
}

boost::asio::awaitable<model::Result<model::ArtifactManifest>> ArtifactService::inspect(ArtifactInput input) const {
  if (!runtime_->is_open()) co_return base::err(runtime_closed_error());
  KESTRANE_CO_TRY_ASSIGN(std::string bytes, co_await read_input(std::move(input)));
  co_return document::inspect_html(bytes);
}

boost::asio::awaitable<model::Result<model::VerificationReport>> ArtifactService::verify(
    ArtifactInput input, model::policy::VerificationMode mode) const {
  if (!runtime_->is_open()) co_return base::err(runtime_closed_error());
  KESTRANE_CO_TRY_ASSIGN(std::string bytes, co_await read_input(std::move(input)));
  const bool offline = mode == model::policy::VerificationMode::Offline;
  KESTRANE_CO_TRY_ASSIGN(HtmlProof proof, co_await verify_html_proof(bytes, offline));
  co_return std::move(proof.report);
}

boost::asio::awaitable<model::Result<HtmlProof>> ArtifactService::verify_html_proof(std::string_view bytes,
                                                                                   bool offline) const {
  // Parse, manifest, content security policy and documents, in that order.
  KESTRANE_CO_TRY_ASSIGN(document::VerifiedHtml verified, document::verify_html_with_state_restoration(bytes, true));
  HtmlProof out{std::move(verified.proof), {}};
  out.report = out.proof.report;
  if (!offline) co_return out;

  KESTRANE_CO_TRY_ASSIGN(TemporaryArtifact staged,
                         co_await stage_temporary_artifact("kestrane-verify-", ".html", bytes, "verification"));
  auto url = file_url_for_path(staged.path());
  if (!url) {
    co_return base::err(KestraneError("kestrane.verification.path", "artifact path cannot be represented as a file URL"));
  }
  async::CancellationToken token = runtime_->root_token().child();
  RuntimePageRequest request = proof_page_request(*runtime_, out.proof.manifest, token);
  KESTRANE_CO_TRY_ASSIGN(RuntimePage page, co_await open_page(runtime_, std::move(request)));
  // Without a session the page is released by its own background close.
  KESTRANE_CO_TRY_ASSIGN(browser::PageSession * session, page.page());
  auto observed = co_await async::race_cancel(token, observe(session, *url));
  // Never raced: the close always runs to its end.
  auto closed = co_await std::move(page).close();
  staged.remove();
  if (!observed) co_return base::err(runtime_cancelled_error());
  if (!*observed) co_return base::err(std::move(*observed).error());
  if (!closed) co_return base::err(std::move(closed).error());
  KESTRANE_CO_TRY(pipeline::judge_offline_observation(**observed));
  out.report.mode = model::policy::VerificationMode::Offline;
  co_return out;
}

}  // namespace kestrane::core
