/*
 * Drives one open page through navigation, readiness, frame collection and resource rendering, and
 * produces a CapturedPage. capture_frames owns the whole flow: it installs credentials and the
 * network guard, then advances the job one status per phase through transition, and races each
 * long browser call against the token with cancellable. Frame descriptors, the observations keyed
 * by session id and the ResourceState are built in order and read by later phases. The
 * CaptureBudget filled during observation is moved into ResourceState once collection ends. Each
 * phase's elapsed time is measured on the steady clock, and only the four phase timings are set.
 */
#include "core/pipeline/frame_capture.hpp"

#include <algorithm>
#include <chrono>

#include "base/time.hpp"
#include "base/url/url.hpp"
#include "capture/budget.hpp"
#include "core/pipeline/cancellation.hpp"
#include "core/pipeline/frame_render.hpp"
#include "core/pipeline/frame_tree.hpp"
#include "core/pipeline/observation.hpp"
#include "core/pipeline/resource_materialization.hpp"
#include "core/pipeline/resource_state.hpp"
#include "core/pipeline/url_validation.hpp"
#include "document/serialize.hpp"
#include "model/error/error.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::core::pipeline {

using base::err;
using model::CaptureStatus;
using model::KestraneError;
using Instant = std::chrono::steady_clock::time_point;

namespace {

Instant now() { return std::chrono::steady_clock::now(); }
// Elapsed whole milliseconds since start, converted by CaptureTimings::millis from the
// steady-clock duration.
std::uint64_t since(Instant start) { return model::CaptureTimings::millis(now() - start); }

bool remote_browser(const model::request::CaptureRequest& request) {
  return request.browser.kind() == model::request::BrowserSpec::Kind::Remote;
}

std::optional<model::CaptureWarning> main_document_status_warning(const browser::NavigationOutcome& navigation) {
  // No warning when the browser reported no status or one from 200 to 399. For example, 404 yields
  // a warning whose message ends in "HTTP status 404", and 199 or 400 warn as well.
  if (!navigation.status || (*navigation.status >= 200 && *navigation.status <= 399)) return std::nullopt;
  return model::CaptureWarning{std::string(model::kMainDocumentStatusWarning),
                               "the main document returned HTTP status " + std::to_string(*navigation.status),
                               std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

// Steps 12 to 13: attached frames of the page, file frames held to the allowed roots.
boost::asio::awaitable<model::Result<std::vector<browser::AttachedFrame>>> attached_frames_checked(
    browser::PageSession& page, const async::CancellationToken& token, const model::request::CaptureRequest& request) {
  // The number of frames asked of the browser is bounded from the request's frame limit before any
  // frame URL is looked at.
  KESTRANE_CO_TRY_ASSIGN(std::vector<browser::AttachedFrame> attached,
                         co_await page.attached_frames_bounded(browser::attached_frame_bound(request.limits.frames)));
  for (const auto& frame : attached) {
    // Frames that are not file URLs are returned without any check here.
    if (!frame.url.starts_with("file:")) continue;
    // With a remote browser the first file frame fails the whole call, before its URL is even
    // parsed.
    if (remote_browser(request))
      co_return err(KestraneError("kestrane.input.remote_file",
                                  "remote browser frames cannot address the coordinator filesystem"));
    auto url = base::Url::parse(frame.url);
    if (!url)
      co_return err(KestraneError("kestrane.input.file_root", "attached frame returned an invalid file URL: " +
                                                                  base::url_error_message(url.error())));
    // Each file frame must lie under the allowed roots; the first failure ends the call, and the
    // remaining frames are not checked.
    KESTRANE_CO_TRY(co_await cancellable(token, validate_file_resource(*url, request.content.allowed_file_roots)));
  }
  co_return attached;
}

}  // namespace kestrane::core::pipeline

namespace kestrane::core::pipeline {

// Returns the first error from any step. On success the job has reached ResolvingResources, and
// the caller still owns the open page.
boost::asio::awaitable<model::Result<CapturedPage>> capture_frames(browser::PageSession& page,
                                                                   std::shared_ptr<JobProgress> job,
                                                                   const model::request::CaptureRequest& request,
                                                                   const browser::NetworkGuard& guard,
                                                                   std::function<void()> before_readiness) {
  // Taken once from the job's control, so every check in every phase observes the same token.
  const async::CancellationToken token = job->control()->token();
  // A default redaction policy is applied to every URL placed in events and in the source summary.
  const model::RedactionPolicy redaction;
  const auto& limits = request.limits;
  CapturedPage captured;

  // Navigating: 1.-8.
  KESTRANE_CO_TRY(co_await page.apply_credentials(request.credentials, request.url, guard));
  {
    // Copies are made because guard and request are borrowed const references, while the call
    // consumes moved values.
    browser::NetworkGuard guard_copy = guard;
    std::vector<model::credentials::RequestHeader> headers = request.credentials.headers;
    base::Url url_copy = request.url;
    KESTRANE_CO_TRY(co_await page.enable_network_guard(std::move(guard_copy), std::move(headers), std::move(url_copy)));
  }
  // Credentials and the guard are set up before the first status move; a cancel that arrives
  // during that setup is first noticed here.
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::Navigating));
  const Instant navigation_start = now();
  job->emit(event::NavigationStarted{redaction.redact(request.url).str()});
  // The whole navigation, redirects included, is raced against the token; the request's redirect
  // and duration limits go to the browser.
  KESTRANE_CO_TRY_ASSIGN(
      browser::NavigationOutcome navigation,
      co_await cancellable(token,
                           page.navigate_page(request.url, request.readiness.mode, limits.redirects,
                                              base::saturating_millis<std::chrono::milliseconds>(limits.duration))));
  for (const auto& redirect : navigation.redirects) {
    // Redirect ends that do not parse are emitted as the raw text; parsed ones go through the
    // redaction policy before they reach the event.
    auto redact_text = [&](const std::string& text) {
      auto url = base::Url::parse(text);
      return url ? redaction.redact(*url).str() : text;
    };
    job->emit(event::NavigationRedirected{redact_text(redirect.from), redact_text(redirect.to), redirect.status});
  }
  // An empty final URL from the browser keeps the requested URL; a non-empty one that does not
  // parse fails the navigation.
  base::Url final_url = request.url;
  if (!navigation.final_url.empty()) {
    auto parsed = base::Url::parse(navigation.final_url);
    if (!parsed)
      co_return err(KestraneError("kestrane.navigation.failed",
                                  "navigation ended on an invalid URL: " + base::url_error_message(parsed.error())));
    final_url = std::move(*parsed);
  }
  // The address reached after redirects gets the same guard and file-root checks as the request,
  // so redirects cannot end on a refused target; this check counts toward navigation time.
  KESTRANE_CO_TRY(
      co_await cancellable(token, validate_capture_url(guard, final_url, request.content.allowed_file_roots)));
  captured.timings.navigation = since(navigation_start);
  // An error page is captured as the browser shows it, but never passed off as the page asked for.
  std::optional<model::CaptureWarning> document_status = main_document_status_warning(navigation);
  // The event goes out now, but the warning joins the capture's list only once ResourceState
  // exists in the resolving phase.
  if (document_status) job->emit(event::Warning{*document_status});

  // Waiting for readiness: 9.-10.
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::WaitingForReadiness));
  // Runs after the status has moved to WaitingForReadiness and before settle, so any work it
  // starts overlaps the settle wait.
  if (before_readiness) before_readiness();
  const Instant readiness_start = now();
  KESTRANE_CO_TRY(co_await cancellable(token, page.settle(request)));
  captured.timings.readiness = since(readiness_start);
  job->emit(event::ReadinessChanged{std::string(model::policy::to_string(request.readiness.mode)),
                                    captured.timings.readiness});

  // Collecting: 11.-18.
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::Collecting));
  const Instant collection_start = now();
  // Frames are enumerated and checked before freezing, so a refused file frame ends the capture
  // without freeze_attached_frames being called.
  KESTRANE_CO_TRY_ASSIGN(std::vector<browser::AttachedFrame> attached,
                         co_await attached_frames_checked(page, token, request));
  KESTRANE_CO_TRY(co_await page.freeze_attached_frames());
  KESTRANE_CO_TRY_ASSIGN(
      std::vector<FrameDescriptor> descriptors,
      co_await describe_frames(page, navigation.frame_id, std::move(attached), limits.frames, limits.frame_depth));
  // Built from the limits and filled while frames are observed; its frames_used count later seeds
  // ResourceState.
  capture::CaptureBudget budget(limits);
  FrameObservations observations;
  {
    std::vector<ObservationTarget> targets;
    // Observation needs only the session, frame id and depth; the full descriptors stay here for
    // retention and rendering.
    for (const auto& d : descriptors) targets.push_back({d.session_id, d.frame_id, d.depth});
    KESTRANE_CO_TRY(co_await collect_frame_observations(page, *job, request, std::move(targets), budget, observations));
  }
  // Selection scope is checked only after every frame has been observed, and only against the top
  // frame. For example, ranges 0 fails with kestrane.selection.empty, while 1 passes.
  if (request.content.scope == model::policy::CaptureScope::Selection) {
    if (descriptors.empty())
      co_return err(KestraneError("kestrane.frame.collection", "top frame descriptor is missing"));
    // The first descriptor is treated as the top frame here and below.
    auto top = observations.find(descriptors.front().session_id);
    if (top == observations.end() || top->second.selection.ranges == 0)
      co_return err(KestraneError("kestrane.selection.empty", "the top-level document has no active selection"));
  }
  // A page that navigated itself after load was followed by settling: the document taken is the one the
  // collector saw, and its address must pass the same checks as the navigation's.
  if (!descriptors.empty()) {
    auto top = observations.find(descriptors.front().session_id);
    if (top != observations.end() && !top->second.final_url.empty()) {
      auto observed = base::Url::parse(top->second.final_url);
      // Fragments are ignored, so an address that differs only after # neither triggers validation
      // nor replaces final_url; an observed URL that fails to parse is ignored as well.
      if (observed && url_without_fragment(*observed).href() != url_without_fragment(final_url).href()) {
        KESTRANE_CO_TRY(
            co_await cancellable(token, validate_capture_url(guard, *observed, request.content.allowed_file_roots)));
        final_url = std::move(*observed);
      }
    }
  }
  // Frame documents made while rendering are numbered above every described frame, kept or not.
  const std::uint64_t first_inline_frame_id = next_inline_frame_id(descriptors);
  // Frames whose owners were not observed are dropped; the result phase later takes
  // retained.front() as the top frame.
  KESTRANE_CO_TRY_ASSIGN(std::vector<FrameDescriptor> retained,
                         retain_observed_frame_descriptors(std::move(descriptors), observations));
  // Each frame is rendered after its retained children, so embed_child_frames finds their finished
  // text in rendered.
  const std::vector<FrameDescriptor> rendering_order = in_collection_order(retained);
  captured.timings.collection = since(collection_start);

  // Resolving resources: 19.-22.
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::ResolvingResources));
  const Instant resources_start = now();
  // Read here because the budget is moved into ResourceState on the next line.
  const std::uint32_t frames_observed = budget.frames_used();
  KESTRANE_CO_TRY_ASSIGN(ResourceState state,
                         ResourceState::create(std::move(budget), frames_observed, first_inline_frame_id));
  // Pushed straight onto the list without the job, so it sits ahead of every frame warning raised
  // during rendering.
  if (document_status) state.warnings.push_back(std::move(*document_status));
  RenderedFrames rendered;
  for (const auto& frame : rendering_order) {
    auto found = observations.find(frame.session_id);
    if (found == observations.end())
      co_return err(
          KestraneError("kestrane.frame.collection", "collected frame observation disappeared before transformation"));
    const collector_protocol::FrameObservation& observation = found->second;
    // Each retained child of this frame cancels one of this frame's cross-origin warnings. For
    // example, three such warnings and two retained children leave one warning.
    std::size_t retained_children =
        static_cast<std::size_t>(std::count_if(retained.begin(), retained.end(), [&](const FrameDescriptor& d) {
          return d.parent_session_id == frame.session_id;
        }));
    for (const auto& warning : observation.warnings) {
      if (warning.code == "kestrane.frame.cross_origin" && retained_children > 0) {
        --retained_children;
        continue;
      }
      // Other warnings, and cross-origin ones beyond the retained-child count, are tied to this
      // frame's id.
      state.warn(*job, model::CaptureWarning{warning.code, warning.message, model::FrameId{frame.frame_id},
                                             std::nullopt, std::nullopt});
    }
    auto base = base::Url::parse(observation.base_url);
    if (!base)
      co_return err(KestraneError("kestrane.collector.base_url",
                                  "collector returned an invalid base URL: " + base::url_error_message(base.error())));
    // The observed HTML is parsed into a document so retained child frames can be embedded before
    // it is serialized again.
    KESTRANE_CO_TRY_ASSIGN(document::Document doc, observation_document(observation));
    KESTRANE_CO_TRY(embed_child_frames(doc, frame.session_id, retained, rendered));
    base::BufferSink serialized;
    // Only the root's children are written, in order, into one buffer; the root node itself is not
    // serialized.
    for (document::NodeId child : doc.nodes[doc.root].children) {
      if (!document::serialize_node(doc, child, nullptr, serialized))
        co_return err(KestraneError("kestrane.artifact.serialize",
                                    "collected frame could not be serialized: the serializer failed"));
    }
    const RenderContext context{page, frame.session_id, frame.browser_frame_id, guard, request, *job};
    KESTRANE_CO_TRY_ASSIGN(
        std::string text, co_await render_frame_document(std::move(serialized).take(), std::move(*base), context, state,
                                                         frame.frame_id, frame.depth));
    // Stored by session id so a parent rendered later can embed this text.
    rendered.insert_or_assign(frame.session_id, std::move(text));
  }
  captured.timings.resources = since(resources_start);

  // Result: 23.-28.
  if (retained.empty()) co_return err(KestraneError("kestrane.frame.collection", "top frame descriptor is missing"));
  const FrameDescriptor& top = retained.front();
  auto top_observation = observations.find(top.session_id);
  if (top_observation == observations.end())
    co_return err(KestraneError("kestrane.frame.collection", "top frame observation is missing"));
  // The scroll values are copied from the top frame's observation as reported.
  captured.view_state = {top_observation->second.viewport.scroll_x, top_observation->second.viewport.scroll_y};
  auto top_output = rendered.find(top.session_id);
  if (top_output == rendered.end())
    co_return err(KestraneError("kestrane.frame.collection", "top frame output is missing"));
  captured.html = std::move(top_output->second);
  rendered.erase(top_output);
  // The source keeps both the requested URL and final_url, which may have been replaced by the
  // observed top document's address.
  captured.source = model::SourceSummary::create(request.url, final_url, redaction);
  // Runs only after every retained frame has been rendered.
  KESTRANE_CO_TRY(state.validate_complete());
  // The dialog count is read last and uses the singular text for exactly one dialog. For example,
  // 3 gives "The page opened 3 JavaScript dialogs; each was dismissed."
  if (const std::uint32_t dialogs = page.dismissed_dialogs(); dialogs > 0) {
    state.warn(
        *job, model::CaptureWarning{"kestrane.page.dialog_dismissed",
                                    dialogs == 1 ? std::string("The page opened a JavaScript dialog; it was dismissed.")
                                                 : "The page opened " + std::to_string(dialogs) +
                                                       " JavaScript dialogs; each was dismissed.",
                                    model::FrameId{top.frame_id}, std::nullopt, std::nullopt});
  }
  // Records are taken in the map's iteration order; records, warnings and summary leave state,
  // which is not used afterwards.
  for (auto& [id, record] : state.records) captured.resource_records.push_back(std::move(record));
  captured.warnings = std::move(state.warnings);
  captured.resources = state.summary;
  // Observed frames plus template and empty frames counted during rendering. For example, a top
  // frame with two observed children and neither extra count gives 3.
  captured.frames = state.frames_at_start + state.template_frames + state.empty_frames;
  co_return captured;
}

}  // namespace kestrane::core::pipeline
