// Offline verification of a staged artifact: before a capture whose verification mode is offline is
// committed, its exact bytes are loaded offline in a fresh browser page (core/offline) and must stay
// silent on the network, raise no page error and reach a stable state. The temporary copy and the page
// are gone when the check returns, whatever its outcome; the job's token is observed while the page
// opens and while the browser observes.
//
//   KESTRANE_CO_TRY_ASSIGN(report, co_await verify_offline(runtime, job, request, bytes, std::move(report)));
//
// Thread safety: free functions run on the capture job's task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "browser/records.hpp"
#include "core/capture_service/progress.hpp"
#include "core/runtime/pages.hpp"
#include "model/receipt/receipt.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

// The whole check on the staged bytes; the static report with its mode set to offline when it passes.
// `ahead` is the verification page when the pipeline started opening it earlier (start_verification_page);
// without it the page opens on `reserved` when given, else on a permit it waits for.
boost::asio::awaitable<model::Result<model::VerificationReport>> verify_offline(
    std::shared_ptr<RuntimeState> runtime, std::shared_ptr<JobProgress> job,
    const model::request::CaptureRequest& request, std::string_view bytes, model::VerificationReport report,
    std::optional<StartedPage> ahead = std::nullopt, std::optional<ContextPermit> reserved = std::nullopt);

// Starts opening the verification page now, while the capture waits for readiness, when the request
// verifies offline and a context permit is free at once; nothing otherwise (verify_offline then opens it).
std::optional<StartedPage> start_verification_page(const std::shared_ptr<RuntimeState>& runtime, const JobProgress& job,
                                                   const model::request::CaptureRequest& request,
                                                   const boost::asio::any_io_executor& executor);

}  // namespace kestrane::core::pipeline
