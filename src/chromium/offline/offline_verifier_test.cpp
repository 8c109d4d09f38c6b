/*
 * Unit tests for the offline verifier's browser-free pieces: the bounded attempted-URL set, the
 * cut and cap on page errors, which CDP events are filed as evidence, how a stability probe answer
 * is read and reported, and the timing of the stability tracker. Each test builds its input by
 * hand and checks the resulting state directly. Events come from the transport test support, and
 * JSON comes from the real reader, so malformed literals fail in `parse` rather than in the code
 * under test. The tracker is driven with made-up instants, so no real time passes.
 */
#include "chromium/offline/offline_verifier.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "chromium/transport/test_support.hpp"

namespace kestrane::chromium::offline {
namespace {

namespace json = base::json;

json::Value parse(const std::string& text) { return json::parse(text).value(); }

TEST(OfflineEvidence, AttemptedUrlsAreBoundedAndDeduplicated) {
  AttemptedUrlEvidence evidence;
  evidence.record("http://b/");
  evidence.record("http://a/");
  evidence.record("http://b/");
  EXPECT_EQ(std::vector<std::string>(evidence.urls.begin(), evidence.urls.end()),
            (std::vector<std::string>{"http://a/", "http://b/"}));
  EXPECT_EQ(evidence.total_bytes, 18u);
  // Fills the set to exactly `kMaximumAttemptedUrls` distinct URLs, which is still within the
  // bound.
  for (int i = 0; evidence.urls.size() < kMaximumAttemptedUrls; ++i) evidence.record("http://x/" + std::to_string(i));
  EXPECT_FALSE(evidence.exceeded);
  evidence.record("http://a/");  // a repeat never overflows
  EXPECT_FALSE(evidence.exceeded);
  // A new URL past the count bound sets `exceeded` and is not stored.
  evidence.record("http://one-more/");
  EXPECT_TRUE(evidence.exceeded);
  EXPECT_EQ(evidence.urls.count("http://one-more/"), 0u);

  AttemptedUrlEvidence huge;
  // A single URL of 262145 bytes is over the byte bound on its own, so it is not kept and
  // `exceeded` is set from the start.
  huge.record(std::string(kMaximumAttemptedUrlBytes + 1, 'h'));
  EXPECT_TRUE(huge.exceeded);
  EXPECT_TRUE(huge.urls.empty());
  // Once `exceeded` is set, even a short new URL is ignored.
  huge.record("http://a/");
  EXPECT_TRUE(huge.urls.empty());
}

TEST(OfflineEvidence, PageErrorsAreCutAtACharacterBoundaryAndBounded) {
  std::vector<std::string> errors;
  push_page_error(errors, std::string(2000, 'e'));
  // 2000 ASCII bytes are cut to exactly 1024.
  EXPECT_EQ(errors.back().size(), 1024u);
  // "é" is two bytes; one straddling byte 1024 is left out whole.
  push_page_error(errors, std::string(1023, 'e') + "\xc3\xa9" + "tail");
  // Only the 1023 leading bytes survive, and the tail after the two-byte character is dropped with
  // it.
  EXPECT_EQ(errors.back(), std::string(1023, 'e'));
  while (errors.size() < kMaximumPageErrors) push_page_error(errors, "x");
  // This would be the 101st entry, so it is dropped and the last kept entry stays "x".
  push_page_error(errors, "dropped");
  EXPECT_EQ(errors.size(), kMaximumPageErrors);
  EXPECT_EQ(errors.back(), "x");
}

TEST(OfflineEvidence, EventsThatCount) {
  struct Case {
    const char* method;
    const char* params;
    const char* error;  // page error recorded, or null
    const char* url;    // attempted URL recorded, or null
  };
  // Log errors count from the javascript and worker sources but not from network. Warnings and
  // malformed entries are ignored. Requests count only for http(s) and ws(s) URLs, with the scheme
  // matched regardless of case and the URL kept exactly as sent. Data, blob and unparsable URLs
  // are skipped.
  const Case cases[] = {
      {"Log.entryAdded", R"({"entry":{"level":"error","source":"javascript","text":"boom"}})", "boom", nullptr},
      {"Log.entryAdded", R"({"entry":{"level":"error","source":"worker","text":"w"}})", "w", nullptr},
      {"Log.entryAdded", R"({"entry":{"level":"error","source":"network","text":"n"}})", nullptr, nullptr},
      {"Log.entryAdded", R"({"entry":{"level":"warning","source":"javascript","text":"x"}})", nullptr, nullptr},
      {"Log.entryAdded", R"({"entry":"error"})", nullptr, nullptr},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{"text":"Uncaught Error"}})", "Uncaught Error", nullptr},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{}})", nullptr, nullptr},
      {"Network.requestWillBeSent", R"({"request":{"url":"HTTPS://Example.test/a b"}})", nullptr,
       "HTTPS://Example.test/a b"},
      {"Network.requestWillBeSent", R"({"request":{"url":"data:text/plain,x"}})", nullptr, nullptr},
      {"Network.requestWillBeSent", R"({"request":{"url":"blob:http://a/1"}})", nullptr, nullptr},
      {"Network.requestWillBeSent", R"({"request":{"url":"::not a url"}})", nullptr, nullptr},
      {"Network.webSocketCreated", R"({"requestId":"1","url":"ws://127.0.0.1:1/feed"})", nullptr,
       "ws://127.0.0.1:1/feed"},
      {"Page.loadEventFired", R"({})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // A fresh state for each case, so each expectation covers a single event.
    OfflineEventState state;
    record_offline_event(state, test::make_event(c.method, parse(c.params)));
    EXPECT_EQ(state.page_errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    EXPECT_EQ(std::vector<std::string>(state.evidence.urls.begin(), state.evidence.urls.end()),
              c.url ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
}

TEST(OfflineStability, ProbeAnswersAndFailures) {
  auto probe = read_stability_probe(parse(
      R"({"ready":false,"documents":2,"mutations":5,"pendingImages":1,"brokenImages":2,"pendingFonts":3,"failedFonts":4,"extra":1})"));
  ASSERT_TRUE(probe) << probe.error();
  // Failures follow a fixed order: readiness, pending images, broken images, pending fonts, failed
  // fonts. Documents and mutations never produce a failure line.
  EXPECT_EQ(probe.value().failures("frame:T"),
            (std::vector<std::string>{
                "frame:T: document readiness did not reach complete", "frame:T: 1 image loads remained pending",
                "frame:T: 2 images failed to decode or load", "frame:T: 3 document font sets remained pending",
                "frame:T: 4 font faces failed to load"}));
  // The array form is positional: ready, documents, mutations, pending images, broken images,
  // pending fonts, failed fonts.
  EXPECT_TRUE(read_stability_probe(parse("[true,1,0,0,0,0,0]")).value().failures("main-frame").empty());
  // Rejected inputs are a missing key, a non-boolean ready, a fractional count, a negative count,
  // a six-element array and null.
  for (
      const char* bad :
      {R"({"ready":true,"documents":1,"mutations":0,"pendingImages":0,"brokenImages":0,"pendingFonts":0})",
       R"({"ready":1,"documents":1,"mutations":0,"pendingImages":0,"brokenImages":0,"pendingFonts":0,"failedFonts":0})",
       R"({"ready":true,"documents":1.5,"mutations":0,"pendingImages":0,"brokenImages":0,"pendingFonts":0,"failedFonts":0})",
       R"({"ready":true,"documents":-1,"mutations":0,"pendingImages":0,"brokenImages":0,"pendingFonts":0,"failedFonts":0})",
       "[true,1,0,0,0,0]", "null"}) {
    EXPECT_FALSE(read_stability_probe(parse(bad))) << bad;
  }
}

TEST(OfflineStability, StableAfterThreeHundredMillisecondsOfSettledIdenticalSamples) {
  using namespace std::chrono_literals;
  const StabilityProbe settled{true, 1, 0, 0, 0, 0, 0};
  StabilityProbe changed = settled;
  changed.mutations = 1;
  const auto t0 = StabilityTracker::Clock::time_point() + 1h;
  StabilityTracker tracker;
  // Trace: quiet starts at the first sample equal to its predecessor. Any difference, including a
  // changed mutation count or an added frame, resets it. The last reset is at 250 ms, and 550 -
  // 250 = 300 ms is the first instant the window is met.
  EXPECT_FALSE(tracker.observe({{"main-frame", settled}}, t0));          // nothing to compare with
  EXPECT_FALSE(tracker.observe({{"main-frame", settled}}, t0 + 50ms));   // quiet from here
  EXPECT_FALSE(tracker.observe({{"main-frame", changed}}, t0 + 100ms));  // a mutation restarts it
  EXPECT_FALSE(tracker.observe({{"main-frame", changed}}, t0 + 150ms));
  EXPECT_FALSE(tracker.observe({{"main-frame", changed}, {"frame:A", settled}}, t0 + 200ms));  // a new frame too
  EXPECT_FALSE(tracker.observe({{"main-frame", changed}, {"frame:A", settled}}, t0 + 250ms));
  EXPECT_FALSE(tracker.observe({{"main-frame", changed}, {"frame:A", settled}}, t0 + 500ms));
  EXPECT_TRUE(tracker.observe({{"main-frame", changed}, {"frame:A", settled}}, t0 + 550ms));

  // A font face in error stays so: once unchanged for the window the page is at rest.
  StabilityProbe refused_font = settled;
  refused_font.failed_fonts = 1;
  StabilityTracker fonts;
  // A failed font does not keep the frame unsettled, so quiet from 50 ms reaches the 300 ms window
  // at 350 ms.
  EXPECT_FALSE(fonts.observe({{"main-frame", refused_font}}, t0));
  EXPECT_FALSE(fonts.observe({{"main-frame", refused_font}}, t0 + 50ms));
  EXPECT_TRUE(fonts.observe({{"main-frame", refused_font}}, t0 + 350ms));

  StabilityProbe broken = settled;
  broken.broken_images = 1;
  StabilityTracker never;
  // Twenty identical samples from 0 to 950 ms never become stable, because a broken image keeps
  // the frame unsettled.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(never.observe({{"main-frame", broken}}, t0 + i * 50ms));
  StabilityOutcome outcome = never.timed_out();
  EXPECT_FALSE(outcome.stable);
  // A timeout reports the last sample's failures followed by the deadline line.
  EXPECT_EQ(outcome.failures,
            (std::vector<std::string>{"main-frame: 1 images failed to decode or load",
                                      "offline verification exceeded its shared stability deadline"}));
  // A tracker that never observed a sample reports only the deadline line.
  EXPECT_EQ(StabilityTracker().timed_out().failures,
            std::vector<std::string>{"offline verification exceeded its shared stability deadline"});
}

}  // namespace
}  // namespace kestrane::chromium::offline
