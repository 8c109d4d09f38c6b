/*
 * Adapts a ChromiumPage to the browser::PageSession interface. Each method first gets the open
 * page from `open_page`, which fails with "kestrane.browser.context" once `close` has taken the
 * page, then awaits the matching page or helper operation. The session id is copied at
 * construction, so it stays readable after close. `settle` is the one method with logic of its
 * own: it settles the current main document, racing a new main-document commit, and follows
 * documents the page moves to by itself within the redirect limit.
 */
#include "chromium/session/page_session.hpp"

#include "async/race.hpp"
#include "base/time.hpp"
#include "chromium/offline/offline_verifier.hpp"
#include "chromium/page/collector_host.hpp"
#include "chromium/page/readiness.hpp"
#include "chromium/page/visual_fallback.hpp"
#include "chromium/pdf/print.hpp"

namespace kestrane::chromium::page {

using model::KestraneError;
using model::Result;

// `page` must not be null, since it is read here. `page_` is declared before `session_id_`, so it
// is already set when the id is copied, and `session_id()` never touches `page_` again.
ChromiumPageSession::ChromiumPageSession(std::unique_ptr<ChromiumPage> page)
    : page_(std::move(page)), session_id_(page_->session_id()) {}

// Returns a borrowed pointer; the session keeps ownership, and the pointer stays valid until
// `close` moves the page out.
Result<const ChromiumPage*> ChromiumPageSession::open_page() const {
  if (!page_) return base::err(KestraneError("kestrane.browser.context", "the page session is already closed"));
  return page_.get();
}

browser::Task<void> ChromiumPageSession::apply_credentials(const model::credentials::CaptureCredentials& credentials,
                                                           const base::Url& request_url,
                                                           const browser::NetworkGuard& guard) {
  // A closed session fails here, before anything is sent to the browser.
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  co_return co_await page->apply_credentials(credentials, guard, request_url);
}

browser::Task<void> ChromiumPageSession::enable_network_guard(
    browser::NetworkGuard guard, std::vector<model::credentials::RequestHeader> credential_headers,
    base::Url request_url) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  co_return co_await page->enable_network_guard(std::move(guard), std::move(credential_headers),
                                                std::move(request_url));
}

browser::Task<browser::NavigationOutcome> ChromiumPageSession::navigate_page(const base::Url& url,
                                                                             model::policy::ReadinessMode readiness,
                                                                             std::uint32_t maximum_redirects,
                                                                             std::chrono::milliseconds timeout) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  // The conversion saturates, so a very large millisecond count clamps instead of overflowing in
  // nanoseconds.
  const auto deadline = base::saturating_duration_cast<std::chrono::nanoseconds>(timeout);
  co_return co_await page->navigate(url, deadline, maximum_redirects, readiness);
}

browser::Task<void> ChromiumPageSession::settle(const model::request::CaptureRequest& request) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  // A page that navigates itself after load (a script, a form, a refresh) replaces the document being
  // settled: the capture follows it to the document it lands on, each hop counted against the redirect
  // limit, and settles that one. Settling stops as soon as the main frame commits another document (its
  // network waits would otherwise wait out a page that keeps reloading); a settle step that failed
  // because its document went away is no failure.
  const std::chrono::nanoseconds navigation_timeout = base::saturating_millis(request.limits.duration);
  // `followed` counts the document hops taken so far. Each pass gets the rest of the budget, e.g.
  // a limit of 5 after 2 hops leaves 3.
  for (std::uint32_t followed = 0;;) {
    // The count taken before settling makes `wait_for_main_document` fire only for a commit that
    // comes after this point.
    const std::uint64_t documents = page->activity().main_documents();
    model::policy::ReadinessPolicy readiness = request.readiness;
    // `settled` holds the settle result when settling finished first, and is empty when a new main
    // document committed first.
    auto settled = co_await async::race_guard(page->activity().wait_for_main_document(documents),
                                              page::settle(*page, std::move(readiness)));
    // Returns how many hops were followed, with 0 when the document was not replaced; an error
    // from following ends `settle` with that error.
    KESTRANE_CO_TRY_ASSIGN(std::uint32_t hops,
                           co_await page->follow_replaced_document(request.readiness.mode, navigation_timeout,
                                                                   request.limits.redirects - followed));
    if (hops == 0) {
      if (!settled) continue;  // the commit was the current document's own: settle it again
      // A settle error counts only when the document stayed. After a hop, the loop settles the new
      // document and ignores the old one's result.
      KESTRANE_CO_TRY(std::move(*settled));
      co_return Result<void>();
    }
    followed += hops;
  }
}

browser::Task<void> ChromiumPageSession::freeze_attached_frames() {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  co_return co_await page::freeze_attached_frames(*page);
}

browser::Task<std::vector<browser::AttachedFrame>> ChromiumPageSession::attached_frames_bounded(std::uint32_t bound) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  co_return co_await page::attached_frames_bounded(*page, bound);
}

browser::Task<std::vector<std::uint32_t>> ChromiumPageSession::frame_owner_path(const browser::AttachedFrame& frame) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  // A copy is moved into the call, leaving the caller's frame untouched.
  browser::AttachedFrame copy = frame;
  co_return co_await page::frame_owner_path(*page, std::move(copy));
}

browser::Task<browser::ObservedFrame> ChromiumPageSession::observe_frame(const std::string& session_id,
                                                                         const model::CaptureId& capture_id,
                                                                         std::uint64_t frame_id,
                                                                         const model::policy::ContentPolicy& content,
                                                                         const browser::CollectionBounds& bounds) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  // The raw frame number is wrapped as a model::FrameId for the page helper.
  const model::FrameId frame{frame_id};
  co_return co_await page::observe_frame(*page, session_id, frame, capture_id, bounds, content);
}

browser::Task<std::vector<std::uint8_t>> ChromiumPageSession::capture_visual_fallback(
    const std::string& session_id, const collector_protocol::VisualFallback& fallback,
    std::uint64_t resource_byte_limit) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  co_return co_await page::capture_visual_fallback(*page, session_id, fallback, resource_byte_limit);
}

browser::Task<browser::LoadedResource> ChromiumPageSession::load_resource_in_session(
    const std::string& session_id, const std::string& frame_id, const base::Url& url_without_fragment,
    std::uint64_t resource_byte_limit) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  co_return co_await page->load_resource_in_session(session_id, frame_id, url_without_fragment, resource_byte_limit);
}

browser::Task<browser::OfflineBrowserObservation> ChromiumPageSession::verify_offline_url(
    const base::Url& url, std::chrono::milliseconds timeout, bool print_media) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  co_return co_await offline::verify_offline_url(*page, url, timeout, print_media);
}

browser::Task<std::vector<std::uint8_t>> ChromiumPageSession::print_to_pdf(const base::Url& source_url, bool landscape,
                                                                           bool prefer_css_page_size,
                                                                           std::uint64_t maximum_bytes) {
  KESTRANE_CO_TRY_ASSIGN(const ChromiumPage* page, open_page());
  // The PDF helper receives the source URL as its href string.
  co_return co_await pdf::print_to_pdf(*page, source_url.href(), landscape, prefer_css_page_size, maximum_bytes);
}

browser::Task<void> ChromiumPageSession::close() {
  // The page is moved out before the await, so the session counts as closed after any close
  // attempt, even a failed one, and a second `close` returns success.
  std::unique_ptr<ChromiumPage> page = std::move(page_);
  if (!page) co_return Result<void>();
  co_return co_await ChromiumPage::close(std::move(page));
}

std::string ChromiumPageSession::debug_description() const {
  // An open session prints as "Some(...)" with the page's own debug string, and a closed one as
  // "None".
  return "ChromiumPageSession { page: " + (page_ ? "Some(" + page_->debug_string() + ")" : std::string("None")) + " }";
}

}  // namespace kestrane::chromium::page
