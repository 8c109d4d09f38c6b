// What frame capture hands the pipeline driver: the rendered document of the whole page and the
// facts about the capture that go into the manifest and the receipt.
//
// Thread safety: a plain value, owned by one task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/manifest/manifest.hpp"
#include "model/receipt/receipt.hpp"
#include "model/resource/resource_record.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::core::pipeline {

struct CapturedPage {
  // The top frame's rendered document with every retained child frame embedded and every resource resolved.
  std::string html;
  model::ManifestSource source;
  // One per resource with a terminal outcome, in ascending identifier order.
  std::vector<model::ResourceRecord> resource_records;
  // In the order raised.
  std::vector<model::CaptureWarning> warnings;
  // The top frame's scroll position as its observation reported it.
  model::ViewState view_state;
  model::ResourceSummary resources;
  // Navigation, readiness, collection and resources; the other phases stay 0.
  model::CaptureTimings timings;
  // Every observed frame plus the frames collected inline inside them, dropped ones included.
  std::uint32_t frames = 0;
};

}  // namespace kestrane::core::pipeline
