// ChromiumPageSession: a ChromiumPage as the engine's browser::PageSession. Each slot runs the page's
// own operation with the caller's arguments unchanged and hands its result back unchanged; only the
// readiness outcome of `settle` is dropped, since the interface reports success alone.
//
//   std::unique_ptr<browser::PageSession> session = std::make_unique<ChromiumPageSession>(std::move(page));
//   KESTRANE_CO_TRY_ASSIGN(auto outcome, co_await session->navigate_page(url, mode, 20, 30s));
//   KESTRANE_CO_TRY(co_await session->close());
//
// The slots are coroutines: nothing reaches the browser before the returned awaitable is first awaited,
// and dropping it unawaited sends nothing. A session dropped without `close` drops its page, which
// disposes the page's browser context in the background.
//
// Thread safety: as browser::PageSession (one owner, one operation at a time); `session_id` may be read
// from any thread while the session lives, also during another operation.
#pragma once

#include <memory>
#include <string>

#include "browser/interfaces.hpp"
#include "chromium/page/chromium_page.hpp"

namespace kestrane::chromium::page {

class ChromiumPageSession final : public browser::PageSession {
 public:
  explicit ChromiumPageSession(std::unique_ptr<ChromiumPage> page);

  std::string session_id() const override { return session_id_; }
  browser::Task<void> apply_credentials(const model::credentials::CaptureCredentials& credentials,
                                        const base::Url& request_url, const browser::NetworkGuard& guard) override;
  browser::Task<void> enable_network_guard(browser::NetworkGuard guard,
                                           std::vector<model::credentials::RequestHeader> credential_headers,
                                           base::Url request_url) override;
  browser::Task<browser::NavigationOutcome> navigate_page(const base::Url& url, model::policy::ReadinessMode readiness,
                                                          std::uint32_t maximum_redirects,
                                                          std::chrono::milliseconds timeout) override;
  browser::Task<void> settle(const model::request::CaptureRequest& request) override;
  browser::Task<void> freeze_attached_frames() override;
  browser::Task<std::vector<browser::AttachedFrame>> attached_frames_bounded(std::uint32_t bound) override;
  browser::Task<std::vector<std::uint32_t>> frame_owner_path(const browser::AttachedFrame& frame) override;
  browser::Task<browser::ObservedFrame> observe_frame(const std::string& session_id, const model::CaptureId& capture_id,
                                                      std::uint64_t frame_id,
                                                      const model::policy::ContentPolicy& content,
                                                      const browser::CollectionBounds& bounds) override;
  browser::Task<std::vector<std::uint8_t>> capture_visual_fallback(const std::string& session_id,
                                                                   const collector_protocol::VisualFallback& fallback,
                                                                   std::uint64_t resource_byte_limit) override;
  browser::Task<browser::LoadedResource> load_resource_in_session(const std::string& session_id,
                                                                  const std::string& frame_id,
                                                                  const base::Url& url_without_fragment,
                                                                  std::uint64_t resource_byte_limit) override;
  browser::Task<browser::OfflineBrowserObservation> verify_offline_url(const base::Url& url,
                                                                       std::chrono::milliseconds timeout,
                                                                       bool print_media) override;
  browser::Task<std::vector<std::uint8_t>> print_to_pdf(const base::Url& source_url, bool landscape,
                                                        bool prefer_css_page_size,
                                                        std::uint64_t maximum_bytes) override;
  // Runs ChromiumPage::close; the page is gone afterwards whatever the result.
  browser::Task<void> close() override;
  std::uint32_t dismissed_dialogs() const override { return page_ ? page_->dismissed_dialogs() : 0; }

  std::string debug_description() const override;

  // The wrapped page (null once closed); for checks that need the page's own view.
  const ChromiumPage* page() const { return page_.get(); }

 private:
  // The open page, or "kestrane.browser.context" once the session was closed.
  model::Result<const ChromiumPage*> open_page() const;

  std::unique_ptr<ChromiumPage> page_;
  const std::string session_id_;
};

}  // namespace kestrane::chromium::page
