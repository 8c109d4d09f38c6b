// The four interfaces through which the engine uses a browser. The Chromium classes implement them in
// production; testing/fake_browser provides a scripted implementation.
//
// Ownership: the backend is shared; a lease, a context and a page are each owned by the caller that
// received them and end with their `close`, after which the object is only destroyed. The runtime closes
// page, context and lease in that order.
//
// Every operation but `PageSession::session_id` and `BrowserLease::info` is awaited. Reference arguments
// must stay alive until the operation completes (await the call directly).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "base/url/url.hpp"
#include "browser/network/network_guard.hpp"
#include "browser/records.hpp"
#include "model/browser/browser_info.hpp"
#include "model/credentials/credentials.hpp"
#include "model/policy/content.hpp"
#include "model/policy/readiness.hpp"
#include "model/report/doctor.hpp"
#include "model/request/browser_spec.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"

namespace kestrane::browser {

template <class T>
using Task = boost::asio::awaitable<model::Result<T>>;

// "kestrane.browser.acquisition_cancelled": acquisition, context creation or page hand-out was cancelled.
model::KestraneError acquisition_cancelled_error();
// "kestrane.browser.context": a context hands out its page once.
model::KestraneError page_already_opened_error();
// "kestrane.frame.limit" with detail "limit": more frames are attached than `bound`.
model::KestraneError frame_limit_error(std::uint32_t bound);

// Thread safety: owned by one caller, which awaits its operations one at a time (each may resume on
// any runtime thread); an implementation guards only what its own background tasks share.
class PageSession {
 public:
  virtual ~PageSession() = default;

  // The page's DevTools target session identifier.
  virtual std::string session_id() const = 0;
  // Installs the credential cookies in the page's context before navigation.
  virtual Task<void> apply_credentials(const model::credentials::CaptureCredentials& credentials,
                                       const base::Url& request_url, const NetworkGuard& guard) = 0;
  // From now on the page's proxy and request interception enforce `guard`.
  virtual Task<void> enable_network_guard(NetworkGuard guard,
                                          std::vector<model::credentials::RequestHeader> credential_headers,
                                          base::Url request_url) = 0;
  virtual Task<NavigationOutcome> navigate_page(const base::Url& url, model::policy::ReadinessMode readiness,
                                                std::uint32_t maximum_redirects, std::chrono::milliseconds timeout) = 0;
  // Waits for readiness and runs the request's settle steps (lazy-load sweep, quiet periods, delay, freeze).
  virtual Task<void> settle(const model::request::CaptureRequest& request) = 0;
  virtual Task<void> freeze_attached_frames() = 0;
  // The attached frames in target_id order; frame_limit_error(bound) when there are more than `bound`.
  virtual Task<std::vector<AttachedFrame>> attached_frames_bounded(std::uint32_t bound) = 0;
  // Index of the owning "iframe"/"frame" element at each nesting level, top document first.
  virtual Task<std::vector<std::uint32_t>> frame_owner_path(const AttachedFrame& frame) = 0;
  virtual Task<ObservedFrame> observe_frame(const std::string& session_id, const model::CaptureId& capture_id,
                                            std::uint64_t frame_id, const model::policy::ContentPolicy& content,
                                            const CollectionBounds& bounds) = 0;
  // PNG bytes of the fallback's on-screen area.
  virtual Task<std::vector<std::uint8_t>> capture_visual_fallback(const std::string& session_id,
                                                                  const collector_protocol::VisualFallback& fallback,
                                                                  std::uint64_t resource_byte_limit) = 0;
  virtual Task<LoadedResource> load_resource_in_session(const std::string& session_id, const std::string& frame_id,
                                                        const base::Url& url_without_fragment,
                                                        std::uint64_t resource_byte_limit) = 0;
  virtual Task<OfflineBrowserObservation> verify_offline_url(const base::Url& url, std::chrono::milliseconds timeout,
                                                             bool print_media) = 0;
  virtual Task<std::vector<std::uint8_t>> print_to_pdf(const base::Url& source_url, bool landscape,
                                                       bool prefer_css_page_size, std::uint64_t maximum_bytes) = 0;
  // Closes the page and its target; the last call on the object.
  virtual Task<void> close() = 0;
  // JavaScript dialogs (alert, confirm, prompt) the page opened so far; each was dismissed.
  virtual std::uint32_t dismissed_dialogs() const { return 0; }

  virtual std::string debug_description() const = 0;
};

// Thread safety: as PageSession (one owner, one operation at a time, any runtime thread).
class BrowserContext {
 public:
  virtual ~BrowserContext() = default;

  // Hands out the context's page, once.
  virtual Task<std::unique_ptr<PageSession>> open_page(const async::CancellationToken& cancel) = 0;
  // Closes the page when it was never handed out; the last call on the object.
  virtual Task<void> close() = 0;

  virtual std::string debug_description() const = 0;
};

// Thread safety: as PageSession (one owner, one operation at a time, any runtime thread); `info` may
// be read from any thread while the lease lives.
class BrowserLease {
 public:
  virtual ~BrowserLease() = default;

  virtual const model::BrowserInfo& info() const = 0;
  // Creates the context and its page at once.
  virtual Task<std::unique_ptr<BrowserContext>> create_context(const BrowserContextRequest& request,
                                                               const async::CancellationToken& cancel) = 0;
  // Ends the lease (the browser stays with the backend); the last call on the object.
  virtual Task<void> close() = 0;

  virtual std::string debug_description() const = 0;
};

// Thread safety: shared by every capture of the engine; every method may be called from any thread,
// concurrently with the others (`close` included).
class BrowserBackend {
 public:
  virtual ~BrowserBackend() = default;

  // A lease on the running browser, starting or attaching one first when none runs.
  virtual Task<std::unique_ptr<BrowserLease>> acquire(const BrowserAcquireRequest& request,
                                                      const async::CancellationToken& cancel) = 0;
  // The complete doctor report for the configured browser selection; problems become part of the report.
  virtual Task<model::BrowserDoctorReport> doctor(const model::request::BrowserSpec& browser) = 0;
  // A copy of the identity of the browser the backend keeps, or none.
  virtual boost::asio::awaitable<std::optional<model::BrowserInfo>> active_browser() = 0;
  // Shuts the running browser down; succeeds at once when none runs.
  virtual Task<void> close() = 0;
  // For an engine about to close after an interruption: kills a browser the backend launched at once
  // (its pending commands then fail) and starts none after; `close` still releases what remains. A
  // browser the backend did not start (a remote one) is left to `close`. Returns at once.
  virtual void kill_launched_browser() {}

  virtual std::string debug_description() const = 0;
};

}  // namespace kestrane::browser
