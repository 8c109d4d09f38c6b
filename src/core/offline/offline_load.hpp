// Loading an artifact offline and judging what the page tried: the one path of the capture's
// verification, the artifact service's proof and PDF rendering. The bytes are staged as a private
// temporary copy (staging.hpp), a fresh page loads the copy with every network path closed, the page
// is closed and the copy removed whatever happened, and the observation is judged by the caller's rule.
//
//   auto staging = start_staging(Caller::Proof, bytes);  // on the blocking pool from here on
//   KESTRANE_CO_TRY_ASSIGN(StagedCopy copy, co_await std::move(staging));
//   KESTRANE_CO_TRY_ASSIGN(RuntimePage page,
//                          co_await open_page(runtime, artifact_page_request(*runtime, environment, frames, token)));
//   KESTRANE_CO_TRY(co_await load_and_judge(std::move(page), std::move(copy), Caller::Proof, kArtifactLoadLimit,
//                                           token, runtime_cancelled_error()));
//
// Thread safety: free functions; a StagedCopy and the page belong to the one task that runs the load.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "base/url/url.hpp"
#include "browser/records.hpp"
#include "core/offline/staging.hpp"
#include "core/runtime/pages.hpp"
#include "model/result.hpp"

namespace kestrane::core::offline {

// Who loads an artifact offline. Each fixes the copy's name, the wording of its failures, the media of
// the load and the rule of its judgement:
//   Capture  the capture's own verification before commit: "kestrane-verify-", its staging wording,
//            screen media, the proof's rule;
//   Proof    the artifact service proving an existing artifact: "kestrane-verify-", canonical staging
//            errors labelled "verification", screen media, the proof's rule;
//   Print    the load before PDF printing: "kestrane-pdf-", canonical staging errors labelled "PDF
//            source HTML", print media, the print rule.
// The proof's rule counts only the attempts whose text is a URL and names them redacted; the print
// rule counts every attempt, URL or not, and names none: nothing is printed from a page that reached
// for anything.
enum class Caller { Capture, Proof, Print };

// The deadline of a load outside a capture (a capture's verification has the request's duration).
inline constexpr std::chrono::milliseconds kArtifactLoadLimit{120'000};

// The staged copy and its "file:" URL.
struct StagedCopy {
  TemporaryArtifact file;
  base::Url url;
};

// Stages `bytes` on the blocking pool, started at once (not when awaited) so the caller may open its
// page meanwhile. Failures are worded for `caller`; a copy made for a caller that stopped waiting
// removes itself.
boost::asio::awaitable<model::Result<StagedCopy>> start_staging(Caller caller, std::string_view bytes);

// The copy's "file:" URL, or "kestrane.verification.path" worded for `caller`.
model::Result<base::Url> copy_url(Caller caller, std::string_view absolute_path);

// The page request of a load outside a capture: `environment`, the engine's network policy, 64 MiB per
// resource and 512 MiB in all, the manifest's frame count (at least 1), `token`, the offline-page flag.
RuntimePageRequest artifact_page_request(const RuntimeState& runtime, model::policy::BrowserEnvironment environment,
                                         std::uint32_t manifest_frames, async::CancellationToken token);

// Judges what the page tried, in order: network attempts, page errors, stability (see Caller).
model::Result<void> judge(const browser::OfflineBrowserObservation& observation, Caller caller);

// Work on the page once its load was judged sound (printing); its bytes are the load's result.
using AfterLoad = std::function<boost::asio::awaitable<model::Result<std::string>>(const RuntimePage&)>;

// Loads the copy in `page` within `limit`, raced against `token` (a cancellation gives `cancelled`),
// closes the page whatever happened (never raced) and removes the copy. An error of the load wins over
// the close's. Without `after` the observation is judged once the page is closed, so a failed close
// comes first; with it, the judgement comes before `after` runs and its bytes are returned. A page
// without a session is left to the runtime's own close.
boost::asio::awaitable<model::Result<std::string>> load_and_judge(RuntimePage page, StagedCopy copy, Caller caller,
                                                                  std::chrono::milliseconds limit,
                                                                  async::CancellationToken token,
                                                                  model::KestraneError cancelled, AfterLoad after = {});

}  // namespace kestrane::core::offline
