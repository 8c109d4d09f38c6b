// A scripted browser behind the browser interfaces, for the tests of components above them (runtime,
// pipeline, artifact service). It keeps the rules every implementation keeps (cancellation refusals, one
// page per context, the frame bound, close order) and records every call in order.
//
//   testing::FakeBrowserScript script;
//   script.observations[0] = observed_main_frame;
//   script.resources["https://a.test/s.css"] = {.body = "p{}", .media_type = "text/css"};
//   auto backend = std::make_shared<testing::FakeBrowserBackend>(script);
//   ... run the component ...
//   EXPECT_EQ(backend->calls(), (std::vector<std::string>{"acquire", "create_context", ...}));
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/interfaces.hpp"

namespace kestrane::testing {

struct FakeResource {
  std::string body;
  std::uint16_t status = 200;
  std::optional<std::string> media_type;
  std::vector<std::string> redirects;
  model::ResourceRetrievalSource source = model::ResourceRetrievalSource::ObservedResponse;
  // The body is handed out in chunks of this size (at least one chunk, possibly empty).
  std::size_t chunk_bytes = 65536;
  // An error item after the body's chunks (a connection lost mid-body).
  std::optional<model::KestraneError> body_error;
};

struct FakeBrowserScript {
  model::BrowserInfo info;
  std::string page_session_id = "fake-page-session";
  // Navigation outcome; an empty final URL stands for the URL navigated to.
  browser::NavigationOutcome navigation{"fake-main-frame", "", {}, std::nullopt};
  // Kept in target_id order when handed out.
  std::vector<browser::AttachedFrame> attached_frames;
  // The frame-target manager's stored failure: every attached_frames_bounded returns it.
  std::optional<model::KestraneError> frame_manager_error;
  std::map<std::string, std::vector<std::uint32_t>> owner_paths;     // by target_id
  std::map<std::uint64_t, browser::ObservedFrame> observations;      // by collector frame id
  std::map<std::string, FakeResource> resources;                     // by URL without fragment
  std::map<std::string, std::vector<std::uint8_t>> fallback_images;  // by visual fallback id
  browser::OfflineBrowserObservation offline{{}, {}, true};
  std::vector<std::uint8_t> pdf = {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'};
  // The report every doctor call answers with.
  model::BrowserDoctorReport doctor_report;
};

// Thread safety: every operation and accessor may be called from any thread; `script()` must be
// changed only while no operation runs.
class FakeBrowserBackend final : public browser::BrowserBackend {
 public:
  explicit FakeBrowserBackend(FakeBrowserScript script = {});
  ~FakeBrowserBackend() override;

  // Makes the next call of `operation` (its name as in calls(), without arguments) fail with `error`.
  // Several failures for one operation are used in order.
  void fail_next(const std::string& operation, model::KestraneError error);
  // Makes the next call of `operation` hang until its awaiter is cancelled (a browser that stopped
  // answering); a scripted failure still applies after the wait, should it end.
  void stall_next(const std::string& operation);
  // Calls hanging in a stall now (their awaiter has not been cancelled, or not yet unwound).
  int stalled_calls() const;
  // Every call, in order: "acquire", "create_context", "open_page", "apply_credentials",
  // "enable_network_guard", "navigate_page <url>", "settle", "freeze_attached_frames",
  // "attached_frames_bounded <bound>", "frame_owner_path <target>", "observe_frame <frame id>",
  // "capture_visual_fallback <id>", "load_resource_in_session <url>", "verify_offline_url <url>",
  // "print_to_pdf <url>", "page.close", "context.close", "lease.close", "backend.doctor", "backend.close".
  std::vector<std::string> calls() const;
  FakeBrowserScript& script();
  // The guard the page enforces once enable_network_guard ran.
  std::optional<browser::NetworkGuard> enforced_guard() const;
  // Leases, contexts and pages handed out and not closed yet.
  int open_leases() const;
  int open_contexts() const;
  int open_pages() const;
  bool browser_running() const;

  browser::Task<std::unique_ptr<browser::BrowserLease>> acquire(const browser::BrowserAcquireRequest& request,
                                                                const async::CancellationToken& cancel) override;
  browser::Task<model::BrowserDoctorReport> doctor(const model::request::BrowserSpec& browser) override;
  boost::asio::awaitable<std::optional<model::BrowserInfo>> active_browser() override;
  browser::Task<void> close() override;
  std::string debug_description() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrane::testing
