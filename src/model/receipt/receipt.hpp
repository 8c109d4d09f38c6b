// The result of one successful capture: the capture, its page, where the artifact went, how it was
// verified, its resources, warnings and stage durations. Written, never read back.
//
//   CaptureReceipt receipt{2, id, source, ReceiptArtifact{ReceiptArtifact::InMemory{sha, bytes}}, report, ...};
//   compact_json(receipt)   // ...,"artifact":{"kind":"bytes","bytes":3,"sha256":"...","content":[60,33,62]},...
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "model/id/capture_id.hpp"
#include "model/id/content_digest.hpp"
#include "model/path/portable_path.hpp"
#include "model/policy/content.hpp"
#include "model/resource/resource_record.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

struct VerificationReport {
  std::uint32_t schema_version = 2;
  policy::VerificationMode mode = policy::VerificationMode::Static;
  ContentDigest artifact_sha256;
  std::uint64_t bytes = 0;
  std::uint32_t network_requests = 0;
  friend bool operator==(const VerificationReport&, const VerificationReport&) = default;
};

// Whole milliseconds per stage.
struct CaptureTimings {
  std::uint64_t total = 0;
  std::uint64_t validation = 0;
  std::uint64_t browser = 0;
  std::uint64_t navigation = 0;
  std::uint64_t readiness = 0;
  std::uint64_t collection = 0;
  std::uint64_t resources = 0;
  std::uint64_t transform = 0;
  std::uint64_t encoding = 0;
  std::uint64_t verification = 0;
  std::uint64_t commit = 0;

  // A duration truncated to whole milliseconds (1.9 ms gives 1); negative durations give 0.
  template <class Rep, class Period>
  static std::uint64_t millis(std::chrono::duration<Rep, Period> d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  friend bool operator==(const CaptureTimings&, const CaptureTimings&) = default;
};

struct ReceiptArtifact {
  // Committed to a file.
  struct File {
    PortablePath path;
    std::uint64_t bytes = 0;
    ContentDigest sha256;
    friend bool operator==(const File&, const File&) = default;
  };
  // Returned in memory; the length written is the content's, so the two cannot disagree.
  struct InMemory {
    ContentDigest sha256;
    std::vector<std::uint8_t> content;
    std::uint64_t bytes() const { return content.size(); }
    friend bool operator==(const InMemory&, const InMemory&) = default;
  };
  std::variant<File, InMemory> value;
  friend bool operator==(const ReceiptArtifact&, const ReceiptArtifact&) = default;
};

struct CaptureReceipt {
  std::uint32_t schema_version = 2;
  CaptureId capture_id;
  ManifestSource source;
  ReceiptArtifact artifact;
  VerificationReport verification;
  ResourceSummary resources;
  std::vector<CaptureWarning> warnings;
  CaptureTimings timings;
  friend bool operator==(const CaptureReceipt&, const CaptureReceipt&) = default;
};

void write_json(base::json::Writer& out, const VerificationReport& report);
void write_json(base::json::Writer& out, const CaptureTimings& timings);
void write_json(base::json::Writer& out, const ReceiptArtifact& artifact);
// Every key always written, in the record's order.
void write_json(base::json::Writer& out, const CaptureReceipt& receipt);
// The report as an object whose keys are in byte order (for dynamic event payloads).
base::json::Value to_value(const VerificationReport& report);

}  // namespace kestrane::model
