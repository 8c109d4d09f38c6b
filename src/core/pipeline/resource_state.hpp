// The resource bookkeeping of one capture, shared in turn by every frame rendering and resolver:
// the content store and budget, the running summary, one record per resource with a terminal
// outcome, the first error of every failed load, the warnings, and the identifier counters.
//
// Thread safety: owned by frame capture and lent exclusively to one rendering or resolution at a
// time on the job's task; never used by two threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/url/url.hpp"
#include "capture/budget.hpp"
#include "capture/content_store.hpp"
#include "core/capture_service/progress.hpp"
#include "core/pipeline/resource_materialization.hpp"
#include "model/resource/resource_record.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

// The identity of one load attempt: the frame's session and browser frame, and the URL without its
// fragment. Ordered by the three texts in that order.
struct ResourceLoadKey {
  std::string session_id;
  std::string frame_id;
  std::string url;

  static ResourceLoadKey create(const std::string& session_id, const std::string& frame_id, const base::Url& url);
  friend auto operator<=>(const ResourceLoadKey&, const ResourceLoadKey&) = default;
  friend bool operator==(const ResourceLoadKey&, const ResourceLoadKey&) = default;
};

class ResourceState {
 public:
  // Creates the capture's content store (its error is returned unchanged). `next_frame_id` is the first
  // identifier for frame documents made while rendering: next_inline_frame_id (frame_tree.hpp) of the
  // described frames.
  static model::Result<ResourceState> create(capture::CaptureBudget budget, std::uint32_t frames_at_start,
                                             std::uint64_t next_frame_id);
  // The same with a store already made (tests).
  ResourceState(capture::ContentStore store, capture::CaptureBudget budget, std::uint32_t frames_at_start,
                std::uint64_t next_frame_id);

  // "kestrane.resource.terminal" when `record.id` already has one.
  model::Result<void> record(model::ResourceRecord record);
  // Every discovered resource has exactly one record, and the outcome counters agree.
  model::Result<void> validate_complete() const;
  // The next identifier; "kestrane.resource.limit" once the 32-bit maximum is reached.
  model::Result<ResourceId> take_resource_id();
  // The next frame identifier, or nothing at the 64-bit maximum.
  std::optional<std::uint64_t> take_frame_id();
  // Counts one more resource against the budget's resources limit ("Resources budget exceeded").
  model::Result<void> count_resource();
  // "kestrane.resource.limit" when more resources are counted than allowed; else how many more may be.
  model::Result<std::uint64_t> remaining_resources() const;
  // The 32-bit wrapping sum of the four outcome counters.
  std::uint32_t completed() const;
  // Emits "resource.progress" with the current counters.
  void emit_progress(JobProgress& job) const;
  // Emits the warning and keeps it.
  void warn(JobProgress& job, model::CaptureWarning warning);

  std::vector<model::CaptureWarning> warnings;
  capture::ContentStore content_store;
  capture::CaptureBudget budget;
  model::ResourceSummary summary;
  std::map<ResourceId, model::ResourceRecord> records;
  std::map<ResourceLoadKey, model::KestraneError> failed_loads;
  std::set<model::ContentDigest> embedded_digests;
  std::uint64_t next_frame_id = 0;
  ResourceId next_resource_id = 0;
  std::uint32_t frames_at_start = 0;
  // Frame elements inside a page's own template contents: the collector never counts them (they are inert
  // and never load) but frame rendering embeds them and the artifact holds them, so the manifest counts them.
  std::uint32_t template_frames = 0;
  // Frames that produced no document, embedded empty.
  std::uint32_t empty_frames = 0;
};

// Saturating 32-bit increment.
inline void bump(std::uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

}  // namespace kestrane::core::pipeline
