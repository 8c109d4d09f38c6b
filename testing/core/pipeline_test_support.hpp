// Test helpers of the pipeline's resource side: a page session of the scripted fake browser, and
// jobs with their event journals.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancellation.hpp"
#include "core/capture_service/job.hpp"
#include "testing/fake_browser.hpp"

namespace kestrane::core::pipeline::testing_support {

// A page of the fake browser together with what it was opened through.
struct FakePage {
  // Members are destroyed in reverse declaration order, so the page goes before its context, the
  // context before the lease, and the lease before the backend's last reference here.
  std::shared_ptr<testing::FakeBrowserBackend> backend;
  std::unique_ptr<browser::BrowserLease> lease;
  std::unique_ptr<browser::BrowserContext> context;
  std::unique_ptr<browser::PageSession> page;
};

// Acquires a lease, creates a context and opens one page, in that order, with one token that
// nothing here cancels. Each step is unwrapped with value(), so a refusal by the fake is not
// returned as an error result.
inline boost::asio::awaitable<FakePage> open_fake_page(testing::FakeBrowserScript script) {
  FakePage out;
  out.backend = std::make_shared<testing::FakeBrowserBackend>(std::move(script));
  async::CancellationToken token;
  browser::BrowserAcquireRequest acquire;
  auto lease = co_await out.backend->acquire(acquire, token);
  out.lease = std::move(lease).value();
  browser::BrowserContextRequest context_request;
  context_request.maximum_frames = 256;
  auto context = co_await out.lease->create_context(context_request, token);
  out.context = std::move(context).value();
  auto page = co_await out.context->open_page(token);
  out.page = std::move(page).value();
  co_return out;
}

// A page that only loads resources, from a table, each load yielding a few times so that loads
// started together overlap. Records every load and the most that were in flight at once.
class ScriptedPage final : public browser::PageSession {
 public:
  // Status defaults to 200; media_type stays absent unless the test gives one.
  struct Resource {
    std::string body;
    std::uint16_t status = 200;
    std::optional<std::string> media_type;
  };
  std::map<std::string, Resource> resources;  // by URL without fragment
  std::vector<std::string> loads;
  // Plain ints rather than atomics: the counts hold only while every load runs on a
  // single-threaded executor.
  int in_flight = 0;
  int max_in_flight = 0;
  // Called at the start of every load (to look at the capture's state).
  std::function<void(const std::string&)> on_load;

  std::string session_id() const override { return "page-session"; }
  // Records the URL, calls on_load before counting, then raises in_flight and its peak. Yielding
  // three times lets loads started together overlap: when A and B start at once, A counts 1 and
  // yields, B counts 2, so max_in_flight becomes 2. in_flight drops before the table lookup, so
  // found and missing URLs both balance the count.
  browser::Task<browser::LoadedResource> load_resource_in_session(const std::string&, const std::string&,
                                                                  const base::Url& url, std::uint64_t) override {
    loads.push_back(url.href());
    if (on_load) on_load(url.href());
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    for (int i = 0; i < 3; ++i) {
      // Each post reschedules this coroutine on its own executor, letting any other ready
      // coroutine run before it continues.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    --in_flight;
    auto found = resources.find(url.href());
    if (found == resources.end()) {
      // A URL absent from the table fails like an unreachable resource instead of answering with
      // an empty body.
      co_return base::err(model::KestraneError("kestrane.resource.load", "the resource could not be loaded"));
    }
    browser::LoadedResource out;
    out.url = url.href();
    out.status = found->second.status;
    out.media_type = found->second.media_type;
    out.source = model::ResourceRetrievalSource::BrowserContextFetch;
    // The whole body is pushed as one chunk into a buffered stream.
    auto body = std::make_unique<browser::BufferedBodyStream>();
    body->push(browser::ByteChunk(found->second.body.begin(), found->second.body.end()));
    out.body = std::move(body);
    co_return out;
  }

  // Nothing else is used by rendering and resolution.
  browser::Task<void> apply_credentials(const model::credentials::CaptureCredentials&, const base::Url&,
                                        const browser::NetworkGuard&) override {
    // Every unscripted method fails with a panic error at once, so a test that reaches one sees a
    // failure rather than a hang.
    co_return unused();
  }
  browser::Task<void> enable_network_guard(browser::NetworkGuard, std::vector<model::credentials::RequestHeader>,
                                           base::Url) override {
    co_return unused();
  }
  browser::Task<browser::NavigationOutcome> navigate_page(const base::Url&, model::policy::ReadinessMode, std::uint32_t,
                                                          std::chrono::milliseconds) override {
    co_return unused();
  }
  browser::Task<void> settle(const model::request::CaptureRequest&) override { co_return unused(); }
  browser::Task<void> freeze_attached_frames() override { co_return unused(); }
  browser::Task<std::vector<browser::AttachedFrame>> attached_frames_bounded(std::uint32_t) override {
    co_return unused();
  }
  browser::Task<std::vector<std::uint32_t>> frame_owner_path(const browser::AttachedFrame&) override {
    co_return unused();
  }
  browser::Task<browser::ObservedFrame> observe_frame(const std::string&, const model::CaptureId&, std::uint64_t,
                                                      const model::policy::ContentPolicy&,
                                                      const browser::CollectionBounds&) override {
    co_return unused();
  }
  browser::Task<std::vector<std::uint8_t>> capture_visual_fallback(const std::string&,
                                                                   const collector_protocol::VisualFallback&,
                                                                   std::uint64_t) override {
    co_return unused();
  }
  browser::Task<browser::OfflineBrowserObservation> verify_offline_url(const base::Url&, std::chrono::milliseconds,
                                                                       bool) override {
    co_return unused();
  }
  browser::Task<std::vector<std::uint8_t>> print_to_pdf(const base::Url&, bool, bool, std::uint64_t) override {
    co_return unused();
  }
  // Closing is the one other method that succeeds, so releasing the page during teardown does not
  // fail.
  browser::Task<void> close() override { co_return model::Result<void>{}; }
  std::string debug_description() const override { return "scripted page"; }

 private:
  static base::Err<model::KestraneError> unused() {
    return base::err(model::KestraneError("kestrane.internal.panic", "not scripted"));
  }
};

// Each job gets its own control and token and an id generated from the current time; the third
// argument is null.
inline std::shared_ptr<JobState> new_job() {
  auto control = std::make_shared<JobControl>(async::CancellationToken());
  return std::make_shared<JobState>(model::CaptureId::generate(std::chrono::system_clock::now()), control, nullptr);
}

}  // namespace kestrane::core::pipeline::testing_support
