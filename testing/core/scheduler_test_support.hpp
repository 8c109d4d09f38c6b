// Scripted capture pipelines for the scheduler's tests: each job's behaviour is chosen by its URL's
// path, file outputs are really written, and the order and overlap of captures are recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "base/bytes/sha256.hpp"
#include "core/engine/kestrane.hpp"
#include "testing/core/test_support.hpp"

namespace kestrane::core::scheduler::test {

// Paths: "/fail..." fails; "/hang..." waits for its cancellation (while `hold`); "/slow..." takes 50 ms; "/commit..."
// claims its commit and holds it while `hold_commit`, then succeeds whatever happened meanwhile; "/gone..." succeeds
// with the warning that its main document answered 404; anything else succeeds. A success writes `body(url)` to a file
// output and returns a receipt for it.
struct Site {
  std::mutex mutex;
  std::vector<std::string> started;  // URLs in start order
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> hold{true};         // "/hang" waits for its cancellation only while set
  std::atomic<bool> hold_commit{true};  // "/commit" holds its claimed commit while set
  std::function<void(const std::string& url)> on_finish = [](const std::string&) {};
  std::function<std::string(const std::string& url)> body = [](const std::string& url) {
    return "<!doctype html><p>" + url + "</p>";
  };

  std::vector<std::string> starts() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::size_t start_count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
};

// Whether `done` holds within `limit`, looked at every 5 ms.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

inline boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<JobState> job) {
  try {
    co_await job->control()->token().cancelled();
  } catch (...) {
  }
}

inline boost::asio::awaitable<CaptureResult> scripted(std::shared_ptr<Site> site, std::shared_ptr<JobState> job,
                                                      model::request::CaptureRequest request) {
  using model::CaptureStatus;
  const std::string url = request.url.href();
  const std::string path = request.url.pathname();
  {
    std::lock_guard lock(site->mutex);
    site->started.push_back(url);
  }
  const int now = ++site->running;
  for (int seen = site->peak.load(); now > seen && !site->peak.compare_exchange_weak(seen, now);) {
  }
  struct Leave {
    Site& s;
    ~Leave() { --s.running; }
  } leave{*site};
  EXPECT_TRUE(job->transition(CaptureStatus::Validating));
  job->emit(event::Started{});
  if (path.starts_with("/fail")) co_return base::err(core::test::pipeline_error());
  if (path.starts_with("/hang") && site->hold) {
    co_await wait_cancelled(job);
    co_return base::err(core::test::pipeline_error("stopped at a cancellation point"));
  }
  if (path.starts_with("/slow")) co_await async::sleep_for(std::chrono::milliseconds(50));
  if (auto claimed = job->claim_commit(); !claimed) co_return base::err(std::move(claimed).error());
  while (path.starts_with("/commit") && site->hold_commit) co_await async::sleep_for(std::chrono::milliseconds(5));
  for (auto s : {CaptureStatus::WaitingForBrowser, CaptureStatus::Navigating, CaptureStatus::WaitingForReadiness,
                 CaptureStatus::Collecting, CaptureStatus::ResolvingResources, CaptureStatus::Transforming,
                 CaptureStatus::Encoding, CaptureStatus::Verifying, CaptureStatus::Committing}) {
    EXPECT_TRUE(job->transition(s));
  }
  site->on_finish(url);
  model::CaptureReceipt receipt = core::test::receipt_for(job->id());
  if (path.starts_with("/gone")) {
    receipt.warnings.push_back(model::CaptureWarning{std::string(model::kMainDocumentStatusWarning),
                                                     "the main document returned HTTP status 404", std::nullopt,
                                                     std::nullopt, std::nullopt});
  }
  const std::string body = site->body(url);
  const auto digest = model::ContentDigest::sha256(body);
  if (const auto* file = std::get_if<model::request::FileOutput>(&request.output)) {
    std::ofstream(file->path.str(), std::ios::binary | std::ios::trunc) << body;
    receipt.artifact.value = model::ReceiptArtifact::File{file->path, body.size(), digest};
  } else {
    receipt.artifact.value =
        model::ReceiptArtifact::InMemory{digest, std::vector<std::uint8_t>(body.begin(), body.end())};
  }
  co_return receipt;
}

inline CapturePipeline pipeline_of(std::shared_ptr<Site> site) {
  return [site](std::shared_ptr<RuntimeState>, std::shared_ptr<JobState> job, model::request::CaptureRequest request) {
    return scripted(site, std::move(job), std::move(request));
  };
}

}  // namespace kestrane::core::scheduler::test
