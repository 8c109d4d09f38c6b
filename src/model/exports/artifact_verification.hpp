// The result of one artifact verification as the command line reports it: an HTML artifact checked
// statically or offline, or an exported format checked by its own verifier.
//
//   compact_json(ArtifactVerification::from_report(report))
//   // {"schemaVersion":2,"format":"html","method":"offline","bytes":..,"sha256":"..","networkRequests":0}
#pragma once

#include <cstdint>
#include <string_view>

#include "model/exports/export_format.hpp"
#include "model/id/content_digest.hpp"
#include "model/receipt/receipt.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::exports {

enum class VerificationMethod : std::uint8_t { Static, Offline, FormatSpecific };

// "static", "offline", "format-specific".
std::string_view to_string(VerificationMethod method);

struct ArtifactVerification {
  std::uint32_t schema_version = 2;
  ArtifactFormat format = ArtifactFormat::Html;
  VerificationMethod method = VerificationMethod::Static;
  std::uint64_t bytes = 0;
  ContentDigest sha256;
  std::uint32_t network_requests = 0;
  friend bool operator==(const ArtifactVerification&, const ArtifactVerification&) = default;

  // An HTML verification: format html, the report's mode as the method.
  static ArtifactVerification from_report(const VerificationReport& report);
  // A derived format checked by its own verifier: schema version 2, no network requests.
  static ArtifactVerification from_format(const FormatVerification& verification);
};

// Keys in the order "schemaVersion", "format", "method", "bytes", "sha256", "networkRequests".
void write_json(base::json::Writer& out, const ArtifactVerification& verification);

}  // namespace kestrane::model::exports
