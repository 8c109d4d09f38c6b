/*
 * Keeps the resource bookkeeping of a capture: identifier counters that refuse to wrap, a record
 * map that takes one terminal outcome per id, and a completeness check. That check compares the
 * discovered count and the outcome counters against the records. Thin helpers forward to the
 * budget, and progress and warnings are emitted through the job.
 */
#include "core/pipeline/resource_state.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace kestrane::core::pipeline {

namespace {}  // namespace

ResourceLoadKey ResourceLoadKey::create(const std::string& session_id, const std::string& frame_id,
                                        const base::Url& url) {
  return ResourceLoadKey{session_id, frame_id, url_without_fragment(url).href()};
}

model::Result<ResourceState> ResourceState::create(capture::CaptureBudget budget, std::uint32_t frames_at_start,
                                                   std::uint64_t next_frame_id) {
  KESTRANE_TRY_ASSIGN(auto store, capture::ContentStore::create());
  return ResourceState(std::move(store), std::move(budget), frames_at_start, next_frame_id);
}

ResourceState::ResourceState(capture::ContentStore store, capture::CaptureBudget initial_budget,
                             std::uint32_t start_frames, std::uint64_t first_frame_id)
    : content_store(std::move(store)),
      budget(std::move(initial_budget)),
      next_frame_id(first_frame_id),
      frames_at_start(start_frames) {}

model::Result<void> ResourceState::record(model::ResourceRecord record) {
  const ResourceId id = record.id.value;
  // try_emplace leaves an existing record in place, so the first outcome for an id stands and a
  // later one is refused.
  if (!records.try_emplace(id, std::move(record)).second) {
    return base::err(model::KestraneError("kestrane.resource.terminal",
                                          fmt::format("resource {} already has a terminal outcome", id)));
  }
  return {};
}

std::uint32_t ResourceState::completed() const {
  return summary.embedded + summary.external + summary.omitted + summary.failed;  // wraps by design
}

model::Result<void> ResourceState::validate_complete() const {
  const std::size_t n = records.size();
  // The size check comes first so the cast to 32 bits cannot truncate.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return base::err(model::KestraneError("kestrane.resource.incomplete",
                                          "resource record count exceeds the supported range: out of range "
                                          "integral type conversion attempted"));
  }
  const auto count = static_cast<std::uint32_t>(n);
  const std::uint32_t outcomes = completed();
  // Both the discovered count and the outcome sum must equal the record count, and the error
  // carries all three numbers.
  if (summary.discovered != count || outcomes != count) {
    return base::err(
        model::KestraneError("kestrane.resource.incomplete", "every discovered resource must have one terminal outcome")
            .with_detail("discovered", summary.discovered)
            .with_detail("records", count)
            .with_detail("outcomes", outcomes));
  }
  return {};
}

model::Result<ResourceId> ResourceState::take_resource_id() {
  // The maximum value itself is never handed out, so the counter never wraps back to reuse id 0.
  if (next_resource_id == std::numeric_limits<ResourceId>::max()) {
    return base::err(model::KestraneError("kestrane.resource.limit", "resource identifiers are exhausted"));
  }
  return next_resource_id++;
}

std::optional<std::uint64_t> ResourceState::take_frame_id() {
  // Same rule for frames: the 64-bit maximum is never returned.
  if (next_frame_id == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return next_frame_id++;
}

model::Result<void> ResourceState::count_resource() { return budget.reserve_resource(); }

model::Result<std::uint64_t> ResourceState::remaining_resources() const {
  const std::uint32_t used = budget.resources_used();
  const std::uint32_t limit = budget.limits().resources;
  // Once used is known not to exceed limit, the subtraction cannot underflow. Example: limit 3
  // with 1 used leaves 2.
  if (used > limit) {
    return base::err(model::KestraneError::limit("kestrane.resource.limit",
                                                 "resource count exceeds the configured limit", used, limit));
  }
  return std::uint64_t{limit} - used;
}

void ResourceState::emit_progress(JobProgress& job) const {
  job.emit(event::ResourceProgress{completed(), summary.discovered, summary.embedded_bytes});
}

void ResourceState::warn(JobProgress& job, model::CaptureWarning warning) {
  // The event is emitted before the warning is moved into the kept list.
  job.emit(event::Warning{warning});
  warnings.push_back(std::move(warning));
}

}  // namespace kestrane::core::pipeline
