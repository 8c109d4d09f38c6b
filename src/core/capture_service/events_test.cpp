/*
 * Exercises events and the journal through their public calls: the JSON and diagnostic forms of
 * single events, then streams that open late, fall behind the broadcast or resume after draining,
 * the diagnostics recorder's bounded event ring, and concurrent emitters. The journal tests call
 * emit_with directly and read through a non-waiting helper that polls until the stream reports
 * Pending or Ended, so only the concurrency test needs a runtime.
 */
#include "core/capture_service/events.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "core/diagnostics/diagnostics.hpp"
#include "testing/core/test_support.hpp"

namespace kestrane::core {
namespace {

// Every event built here carries this one capture id, which is why each expected JSON string
// repeats it.
model::CaptureId id() { return *model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV"); }
CaptureEvent ev(CaptureEvent::Kind kind) { return CaptureEvent{id(), std::move(kind)}; }

// Everything a stream yields without waiting, as (type, distinguishing number).
std::vector<std::pair<std::string, std::uint64_t>> drain(CaptureEvents& events, bool* ended = nullptr) {
  // The number is the resource id for resource.discovered, the completed count for
  // resource.progress and 0 for every other kind; tests use it to tell retained events apart.
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::optional<CaptureEvent> e;
  for (;;) {
    auto p = events.poll(e);
    if (p == CaptureEvents::Poll::Ready) {
      std::uint64_t n = 0;
      if (auto* d = std::get_if<event::ResourceDiscovered>(&e->kind)) n = d->resource_id;
      if (auto* r = std::get_if<event::ResourceProgress>(&e->kind)) n = r->completed;
      out.emplace_back(std::string(e->type()), n);
      continue;
    }
    // Set only on the final non-Ready poll, so a caller learns whether the stream ended after its
    // terminal event or merely has nothing yet.
    if (ended) *ended = p == CaptureEvents::Poll::Ended;
    return out;
  }
}

// Each expected string has "type" and "captureId" first, then the kind's fields in declaration
// order, e.g. NavigationRedirected gives from, to, status.
TEST(CaptureEventTest, JsonFormsOfTheKinds) {
  model::CaptureWarning w{"kestrane.resource.missing", "image went away", std::nullopt, model::ResourceId{7},
                          std::nullopt};
  struct Case {
    CaptureEvent::Kind kind;
    const char* json;
  };
  const Case cases[] = {
      {event::Started{}, R"({"type":"capture.started","captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {event::NavigationRedirected{"https://a/", "https://b/", 302},
       R"({"type":"navigation.redirected","captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV","from":"https://a/","to":"https://b/","status":302})"},
      {event::ResourceProgress{1, 2, 3},
       R"({"type":"resource.progress","captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV","completed":1,"discovered":2,"bytes":3})"},
      {event::ReadinessChanged{"load", 15},
       R"({"type":"readiness.changed","captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV","milestone":"load","elapsed":15})"},
      {event::Cancelled{}, R"({"type":"capture.cancelled","captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ev(c.kind).to_json(), c.json);

  // The warning keeps its message in the stream, but not in the diagnostic record.
  auto warning = ev(event::Warning{w});
  EXPECT_NE(warning.to_json().find("image went away"), std::string::npos);
  // With bytewise key order, "captureId" sorts before "type"; the warning keeps code, frameId
  // (null here) and resourceId but not its message.
  EXPECT_EQ(
      base::json::to_compact_string(warning.diagnostic_record(), base::json::KeyOrder::bytewise),
      R"({"captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV","type":"warning","warning":{"code":"kestrane.resource.missing","frameId":null,"resourceId":7}})");
  // The failure's detail text must not reach the diagnostic record, while its code still appears
  // in the error chain.
  auto failed = ev(event::Failed{test::pipeline_error("secret detail")});
  auto record = base::json::to_compact_string(failed.diagnostic_record(), base::json::KeyOrder::bytewise);
  EXPECT_EQ(record.find("secret"), std::string::npos);
  EXPECT_NE(record.find(R"("chain":[{"code":"kestrane.navigation.failed")"), std::string::npos);
}

TEST(EventJournalTest, LateStreamReplaysRetainedHistoryInOrder) {
  EventJournal journal;
  journal.emit_with(ev(event::Started{}), nullptr);
  for (std::uint32_t i = 0; i < 20000; ++i) journal.emit_with(ev(event::ResourceDiscovered{i}), nullptr);
  for (std::uint32_t i = 0; i < 50; ++i) journal.emit_with(ev(event::ResourceProgress{i, 0, 0}), nullptr);
  journal.emit_with(ev(event::TransformStarted{}), nullptr);
  journal.emit_with(ev(event::Cancelled{}), nullptr);

  // The aliasing constructor with an empty owner gives a non-owning pointer to the stack journal,
  // which therefore must outlive the stream.
  CaptureEvents late(std::shared_ptr<EventJournal>(std::shared_ptr<EventJournal>(), &journal));
  bool ended = false;
  auto got = drain(late, &ended);
  EXPECT_TRUE(ended);
  // Worked count: Started, transform.started and capture.cancelled are milestones (3), the bounded
  // ring keeps the newest 16,384 of 20,000 discoveries, and of 50 progress events only the last
  // survives: 1 + 16384 + 1 + 2 = 16388.
  ASSERT_EQ(got.size(), 1u + 16384u + 1u + 2u);
  EXPECT_EQ(got.front().first, "capture.started");
  // The oldest kept discovery is 20000 - 16384 = 3616; ids 0 to 3615 are gone from retention.
  EXPECT_EQ(got[1], (std::pair<std::string, std::uint64_t>{"resource.discovered", 20000 - 16384}));
  EXPECT_EQ(got[16384], (std::pair<std::string, std::uint64_t>{"resource.discovered", 19999}));
  EXPECT_EQ(got[16385], (std::pair<std::string, std::uint64_t>{"resource.progress", 49}));
  EXPECT_EQ(got[16386].first, "transform.started");
  EXPECT_EQ(got.back().first, "capture.cancelled");
}

TEST(EventJournalTest, LaggingStreamRepairsFromRetentionWithoutDuplicates) {
  auto journal = std::make_shared<EventJournal>();
  // Both streams subscribe before anything is emitted; twin stays unpolled until the end.
  CaptureEvents early(journal);
  CaptureEvents twin(journal);
  journal->emit_with(ev(event::Started{}), nullptr);
  // early has now delivered Started, so its later repair must not yield it again.
  EXPECT_EQ(drain(early).size(), 1u);
  // More than the broadcast keeps while the consumer does not poll.
  for (std::uint32_t i = 0; i < 20000; ++i) journal->emit_with(ev(event::ResourceDiscovered{i}), nullptr);
  journal->emit_with(ev(event::ResourceProgress{5, 5, 5}), nullptr);
  journal->emit_with(ev(event::Failed{test::pipeline_error()}), nullptr);
  bool ended = false;
  // The 20,000 discoveries overrun the 16,384-slot broadcast, so the stream lags and refills from
  // retention: ids 3616 to 19999 arrive once each, then progress and the failure; ids below 3616
  // are in neither the broadcast nor the journal.
  auto got = drain(early, &ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 16384u + 2u);
  for (std::size_t i = 0; i < 16384; ++i) ASSERT_EQ(got[i].second, 20000 - 16384 + i);
  EXPECT_EQ(got[16384].first, "resource.progress");
  EXPECT_EQ(got.back().first, "capture.failed");

  // A second stream on the same job yields the same sequence (with the start it saw replayed).
  auto twin_got = drain(twin);
  ASSERT_EQ(twin_got.size(), got.size() + 1);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), twin_got.begin() + 1));
}

TEST(EventJournalTest, LiveGapIsFilledFromRetention) {
  auto journal = std::make_shared<EventJournal>();
  CaptureEvents stream(journal);
  journal->emit_with(ev(event::Started{}), nullptr);
  journal->emit_with(ev(event::ResourceDiscovered{1}), nullptr);
  EXPECT_EQ(drain(stream).size(), 2u);
  journal->emit_with(ev(event::ResourceDiscovered{2}), nullptr);
  journal->emit_with(ev(event::Succeeded{}), nullptr);
  bool ended = false;
  // After a Pending drain the stream resumes: only discovery 2 and the success arrive, none of the
  // first two again, and the terminal event ends it.
  auto got = drain(stream, &ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, 2u);
  EXPECT_EQ(got[1].first, "capture.succeeded");
}

TEST(EventJournalTest, DiagnosticRingKeepsTheNewestAndCountsTheDropped) {
  EventJournal journal;
  // The recorder only collects records in memory here; nothing is read back from its directory.
  DiagnosticsRecorder recorder(model::PortablePath("/tmp"), base::json::Object{});
  for (std::uint32_t i = 0; i < 5000; ++i) journal.emit_with(ev(event::ResourceDiscovered{i}), &recorder);
  auto events = recorder.events();
  // Of 5000 records the ring keeps 4096, so 5000 - 4096 = 904 are dropped and the oldest kept is
  // id 904.
  ASSERT_EQ(events.size(), 4096u);
  EXPECT_EQ(recorder.dropped_events(), 904u);
  EXPECT_EQ(events.front()["resourceId"].as_u64(), 904u);
  EXPECT_EQ(events.back()["resourceId"].as_u64(), 4999u);
}

TEST(EventJournalTest, ConcurrentEmittersKeepSequenceOrder) {
  async::Runtime rt({.worker_threads = 4});
  auto journal = std::make_shared<EventJournal>();
  CaptureEvents stream(journal);
  std::vector<async::JoinHandle<void>> emitters;
  for (int t = 0; t < 4; ++t) {
    // Journal and index are coroutine parameters, copied into the frame; captures would live in
    // the temporary lambda, which is gone once the spawn expression ends.
    emitters.push_back(rt.spawn([](std::shared_ptr<EventJournal> j, int emitter) -> boost::asio::awaitable<void> {
      // Ids are emitter * 10000 + i with i below 2000, so dividing by 10000 recovers the emitter
      // and the ranges never overlap.
      for (std::uint32_t i = 0; i < 2000; ++i)
        j->emit_with(ev(event::ResourceDiscovered{emitter * 10000 + i}), nullptr);
      co_return;
    }(journal, t)));
  }
  // Cancelled is emitted only after every emitter finished, so it comes last, and 4 × 2000 + 1 =
  // 8001 events stay under the broadcast capacity.
  for (auto& e : emitters) e.wait_blocking();
  journal->emit_with(ev(event::Cancelled{}), nullptr);
  auto got = drain(stream);
  ASSERT_EQ(got.size(), 8001u);
  // Each emitter's events arrive in its own order.
  std::vector<std::uint64_t> last(4, 0);
  // The terminal event (number 0) is skipped; each emitter's ids must not decrease, though
  // emitters interleave freely.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    const auto t = got[i].second / 10000;
    EXPECT_LE(last[t], got[i].second);
    last[t] = got[i].second;
  }
}

}  // namespace
}  // namespace kestrane::core
