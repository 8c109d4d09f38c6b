// A harness for resolving and rendering against a scripted page: request, guard, job with its
// event stream, and the capture's resource state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/capture_service/events.hpp"
#include "core/pipeline/resource_resolver.hpp"
#include "testing/core/pipeline_test_support.hpp"
#include "testing/core/test_support.hpp"

namespace kestrane::core::pipeline::testing_support {

// Members initialise in declaration order, so `job` exists before `events` reads its journal;
// guard, state and context stay empty until start().
struct ResourceHarness {
  ScriptedPage page;
  model::request::CaptureRequest request = core::test::request_for("http://127.0.0.1:8000/");
  std::optional<browser::NetworkGuard> guard;
  std::shared_ptr<JobState> job = new_job();
  CaptureEvents events{job->journal()};
  std::optional<ResourceState> state;
  std::optional<RenderContext> context;

  // Call after adjusting the request.
  void start(std::uint64_t next_frame_id = 2) {
    auto g = browser::NetworkGuard::create(request.network, request.url);
    EXPECT_TRUE(g);
    guard.emplace(std::move(*g));
    // The budget is built from the request's limits as they stand when start() runs, and frame ids
    // handed out begin at next_frame_id.
    auto s = ResourceState::create(capture::CaptureBudget(request.limits), 1, next_frame_id);
    EXPECT_TRUE(s);
    state.emplace(std::move(*s));
    context.emplace(RenderContext{page, "session-1", "frame-1", *guard, request, *job});
  }
  void add(const std::string& url, std::string body, std::optional<std::string> type = std::nullopt,
           std::uint16_t status = 200) {
    // Replaces any earlier entry for the same URL, so a test can change one resource's answer
    // between runs.
    page.resources[url] = ScriptedPage::Resource{std::move(body), status, std::move(type)};
  }
  // Event names in order, with the number each carries (resource or frame id, or completed count).
  std::vector<std::string> drain() {
    // Polls only while an event is Ready, so it returns what is already queued and consumes it; a
    // second call gives only later events. For example: "discovered 3", "progress 1", "frame 2
    // nodes 5". Any kind not listed becomes "other".
    std::vector<std::string> out;
    std::optional<CaptureEvent> event;
    while (events.poll(event) == CaptureEvents::Poll::Ready) {
      std::visit(
          [&out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::ResourceDiscovered>) {
              out.push_back("discovered " + std::to_string(e.resource_id));
            } else if constexpr (std::is_same_v<E, event::ResourceProgress>) {
              out.push_back("progress " + std::to_string(e.completed));
            } else if constexpr (std::is_same_v<E, event::Warning>) {
              out.push_back("warning " + e.warning.code);
            } else if constexpr (std::is_same_v<E, event::FrameCollected>) {
              out.push_back("frame " + std::to_string(e.frame_id) + " nodes " + std::to_string(e.nodes));
            } else {
              out.push_back("other");
            }
          },
          event->kind);
    }
    return out;
  }
  // at() throws for an id with no record rather than inserting an empty one.
  const model::ResourceRecord& record(ResourceId id) const { return state->records.at(id); }
};

// A text that fails to parse is reported as a test failure that names it.
inline base::Url url(const std::string& text) {
  auto u = base::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return std::move(*u);
}

// Null unless the outcome holds a FailedOutcome; otherwise points into the record, so it is valid
// only as long as the record is.
inline const model::ResourceError* failure_of(const model::ResourceRecord& record) {
  auto* failed = std::get_if<model::FailedOutcome>(&record.outcome.value);
  return failed ? &failed->error : nullptr;
}

// Null for any outcome other than embedded, which lets tests check the kind and read its fields in
// one step.
inline const model::EmbeddedOutcome* embedded_of(const model::ResourceRecord& record) {
  return std::get_if<model::EmbeddedOutcome>(&record.outcome.value);
}

}  // namespace kestrane::core::pipeline::testing_support
