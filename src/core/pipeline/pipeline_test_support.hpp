// Test helpers of the pipeline's resource side: a page session of the scripted fake browser, and
// jobs with their event journals.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "core/capture_service/job.hpp"
#include "testing/fake_browser.hpp"

namespace kestrane::core::pipeline::testing_support {

// A page of the fake browser together with what it was opened through.
struct FakePage {
  std::shared_ptr<testing::FakeBrowserBackend> backend;
  std::unique_ptr<browser::BrowserLease> lease;
  std::unique_ptr<browser::BrowserContext> context;
  std::unique_ptr<browser::PageSession> page;
};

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

inline std::shared_ptr<JobState> new_job() {
  auto control = std::make_shared<JobControl>(async::CancellationToken());
  return std::make_shared<JobState>(model::CaptureId::generate(std::chrono::system_clock::now()), control, nullptr);
}

}  // namespace kestrane::core::pipeline::testing_support
