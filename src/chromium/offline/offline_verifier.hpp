// The offline proof of a staged artifact: the page's network is closed (its proxy denies everything,
// every session blocks requests), the artifact is loaded, every frame is sampled until it is stable,
// and what the page still tried to reach or threw is handed back.
//
//   KESTRANE_CO_TRY_ASSIGN(browser::OfflineBrowserObservation seen,
//                          co_await verify_offline_url(page, file_url, 10s, /*print=*/false));
//
// Evidence: every "Network.requestWillBeSent" with an http(s) or ws(s) URL, every WebSocket the page
// opens ("Network.webSocketCreated": not stopped by the blocked-URL patterns) and every connection the
// denying proxy refused counts as an attempted request.
//
// Thread safety: an OfflineVerifier serves one verification on the caller's task; its event task runs
// beside it and alone owns the OfflineEventState until `finish` joins it. The pure functions below have
// no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "browser/records.hpp"
#include "chromium/transport/event_bus.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::page {
class ChromiumPage;
}

namespace kestrane::chromium::offline {

inline constexpr std::size_t kMaximumPageErrors = 100;
inline constexpr std::size_t kMaximumPageErrorBytes = 1024;
inline constexpr std::size_t kMaximumAttemptedUrls = 1024;
inline constexpr std::uint64_t kMaximumAttemptedUrlBytes = 262144;
// Attempt of a connection the denying proxy refused before it sent a request head.
inline constexpr std::string_view kHeadlessProxyAttempt = "proxy connection without a request head";

struct AttemptedUrlEvidence {
  std::set<std::string, std::less<>> urls;  // ascending bytes
  std::uint64_t total_bytes = 0;
  bool exceeded = false;  // once set, nothing more is recorded

  void record(std::string_view url);
};

struct OfflineEventState {
  std::vector<std::string> page_errors;  // arrival order, bounded
  AttemptedUrlEvidence evidence;
};

// Appends `text` cut to 1024 bytes at a character boundary, unless 100 entries are already there.
void push_page_error(std::vector<std::string>& errors, std::string_view text);
// Files one event of the page's offline route; events without the pieces they need are ignored.
void record_offline_event(OfflineEventState& state, const CdpEvent& event);

struct StabilityProbe {
  bool ready = false;
  std::uint64_t documents = 0;
  std::uint64_t mutations = 0;
  std::uint64_t pending_images = 0;
  std::uint64_t broken_images = 0;
  std::uint64_t pending_fonts = 0;
  std::uint64_t failed_fonts = 0;

  // "{label}: ..." for each condition that keeps the frame unsettled, in a fixed order.
  std::vector<std::string> failures(std::string_view label) const;
  // A font face in error is at rest: it never loads later, and its text shows in the fallback font, as on
  // the live page whose policy refused the source. It still counts in the sample's comparison.
  bool settled() const { return ready && pending_images == 0 && broken_images == 0 && pending_fonts == 0; }
  friend bool operator==(const StabilityProbe&, const StabilityProbe&) = default;
};

// The seven keys as an object (others ignored) or a positional array; a failure is the reader's text.
base::Result<StabilityProbe, std::string> read_stability_probe(const base::json::Value& value);
// "(" + the probe function + ")(true|false)".
std::string stability_probe_expression(bool print);

using StabilitySample = std::map<std::string, StabilityProbe>;  // by label, ascending bytes

struct StabilityOutcome {
  bool stable = false;
  std::vector<std::string> failures;
};

// The loop of the stability check without the browser: fed one sample at a time with its start instant,
// it says when the frames have been settled and unchanged for 300 ms.
class StabilityTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuietWindow{300};
  // How long a loaded artifact may take to come to rest: a page that has not by then is stalled, and the
  // check ends with what keeps it unsettled rather than running on to the capture's own deadline.
  static constexpr std::chrono::seconds kStabilityLimit{20};

  // True once stable.
  bool observe(StabilitySample sample, Clock::time_point now);
  const std::vector<std::string>& failures() const { return failures_; }
  // The outcome when the deadline passed first.
  StabilityOutcome timed_out() const;

 private:
  std::optional<StabilitySample> previous_;
  std::vector<std::string> failures_;
  std::optional<Clock::time_point> quiet_since_;
};

class OfflineVerifier;

// The offline event task; dropping the stream cancels it.
class OfflineEventStream {
 public:
  OfflineEventStream(async::CancellationToken token,
                     std::optional<async::JoinHandle<model::Result<OfflineEventState>>> task)
      : token_(std::move(token)), task_(std::move(task)) {}
  OfflineEventStream(OfflineEventStream&& other) noexcept
      : token_(other.token_), task_(std::move(other.task_)), armed_(std::exchange(other.armed_, false)) {}
  OfflineEventStream& operator=(OfflineEventStream&&) = delete;
  ~OfflineEventStream() {
    if (armed_) token_.cancel();
  }

 private:
  friend class OfflineVerifier;
  async::CancellationToken token_;
  std::optional<async::JoinHandle<model::Result<OfflineEventState>>> task_;
  bool armed_ = true;
};

class OfflineVerifier {
 public:
  using Clock = std::chrono::steady_clock;

  OfflineVerifier(const page::ChromiumPage& page, bool print);

  // Subscribes to the page's offline route and starts the event task. Must run inside a runtime.
  boost::asio::awaitable<OfflineEventStream> subscribe() const;
  // Blocks the network in every attached frame (now and later), then in the page's own session.
  boost::asio::awaitable<model::Result<void>> block_network() const;
  boost::asio::awaitable<model::Result<StabilitySample>> sample(Clock::time_point deadline) const;
  boost::asio::awaitable<model::Result<StabilityOutcome>> wait_for_stability(Clock::time_point deadline) const;
  // Stops the event task and judges what it recorded, with the proxy's refused connections.
  boost::asio::awaitable<model::Result<browser::OfflineBrowserObservation>> finish(OfflineEventStream stream,
                                                                                   StabilityOutcome stability) const;

 private:
  boost::asio::awaitable<model::Result<std::pair<std::string, StabilityProbe>>> probe(std::string label,
                                                                                      std::string session_id,
                                                                                      Clock::time_point deadline) const;
  const page::ChromiumPage& page_;
  bool print_;
  std::shared_ptr<async::Mutex> emulated_mutex_;
  std::shared_ptr<std::set<std::string, std::less<>>> emulated_sessions_;  // guarded by emulated_mutex_
};

boost::asio::awaitable<model::Result<browser::OfflineBrowserObservation>> verify_offline_url(
    const page::ChromiumPage& page, base::Url url, std::chrono::milliseconds timeout, bool print);

}  // namespace kestrane::chromium::offline
