/*
 * Reads an artifact from memory or from a file under one byte limit, then either reads its
 * embedded manifest or verifies it. `verify` always runs the static HTML proof first; only in
 * offline mode does `verify_html_proof` go on to stage a copy, open a browser page tied to the
 * runtime's cancellation and judge the offline load. `inspect` and `verify` refuse to start once
 * the runtime is closed, before reading any input.
 */
#include "core/artifact_service/artifact_service.hpp"

#include "core/bounded_io/bounded_io.hpp"
#include "core/offline/offline_load.hpp"
#include "core/runtime/pages.hpp"
#include "document/artifact/inspect.hpp"
#include "model/error/error.hpp"
#include "model/policy/limits.hpp"

namespace kestrane::core {

using model::KestraneError;

namespace {

// One error for both inputs, so bytes in memory and a file over the limit report the same code and
// message.
KestraneError input_too_large() {
  return KestraneError("kestrane.artifact.size", "artifact exceeds the inspection byte limit");
}

}  // namespace

boost::asio::awaitable<model::Result<std::string>> read_input(ArtifactInput input) {
  if (auto* bytes = std::get_if<std::string>(&input.value)) {
    // The limit is inclusive: exactly kArtifactByteLimit bytes pass and one more byte fails.
    if (bytes->size() > model::policy::kArtifactByteLimit) co_return base::err(input_too_large());
    co_return std::move(*bytes);
  }
  const model::PortablePath& path = std::get<model::PortablePath>(input.value);
  // The reader gets the same limit, so an oversized file fails as TooLarge and maps to the same
  // error as oversized bytes.
  auto read = co_await read_bounded_text(path.str(), model::policy::kArtifactByteLimit, true);
  if (!read) {
    const BoundedReadError& failure = read.error();
    switch (failure.kind) {
      case BoundedReadError::Kind::TooLarge: co_return base::err(input_too_large());
      case BoundedReadError::Kind::NotRegularFile:
        co_return base::err(
            KestraneError("kestrane.artifact.read", "artifact input is not a regular file: `" + path.str() + "`"));
      // An I/O failure leaves the switch and takes the generic message below, with the reader's
      // text or "unknown error" when it gave none.
      case BoundedReadError::Kind::Io: break;
    }
    co_return base::err(KestraneError("kestrane.artifact.read",
                                      "failed to read artifact `" + path.str() +
                                          "`: " + (failure.io ? failure.io->text() : std::string("unknown error"))));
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
  // Both modes run the full static proof; offline mode only adds the reload.
  const bool offline = mode == model::policy::VerificationMode::Offline;
  KESTRANE_CO_TRY_ASSIGN(HtmlProof proof, co_await verify_html_proof(bytes, offline));
  co_return std::move(proof.report);
}

boost::asio::awaitable<model::Result<HtmlProof>> ArtifactService::verify_html_proof(std::string_view bytes,
                                                                                    bool offline) const {
  // Parse, manifest, content security policy and documents, in that order.
  KESTRANE_CO_TRY_ASSIGN(document::VerifiedHtml verified, document::verify_html_with_state_restoration(bytes, true));
  // The report is copied out of the proof so the offline path can change its mode without touching
  // the proof's own report.
  HtmlProof out{std::move(verified.proof), {}};
  out.report = out.proof.report;
  // Static mode returns here, before anything is staged or any page is opened.
  if (!offline) co_return out;

  KESTRANE_CO_TRY_ASSIGN(offline::StagedCopy copy, co_await offline::start_staging(offline::Caller::Proof, bytes));
  // A child of the root token: closing the engine cancels this proof and the load fails with the
  // runtime's cancelled error.
  async::CancellationToken token = runtime_->root_token().child();
  // 1440 x 900, en-US, UTC, light, reduced motion: the proof does not depend on the captured environment.
  RuntimePageRequest request =
      offline::artifact_page_request(*runtime_, model::policy::BrowserEnvironment{}, out.proof.manifest.frames, token);
  KESTRANE_CO_TRY_ASSIGN(RuntimePage page, co_await open_page(runtime_, std::move(request)));
  // Any failure of the load or of its judgement returns here, so the report is marked Offline only
  // after the reload passed.
  KESTRANE_CO_TRY(co_await offline::load_and_judge(std::move(page), std::move(copy), offline::Caller::Proof,
                                                   offline::kArtifactLoadLimit, token, runtime_cancelled_error()));
  out.report.mode = model::policy::VerificationMode::Offline;
  co_return out;
}

}  // namespace kestrane::core
