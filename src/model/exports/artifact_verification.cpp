/*
 * Builds the command line's verification result from either an HTML verification report or a
 * format-specific verification, then writes it as a JSON object with a fixed key order.
 */
#include "model/exports/artifact_verification.hpp"

#include <array>

#include "base/json/writer.hpp"
#include "model/enum_words.hpp"

namespace kestrane::model::exports {

namespace {
// Listed in the order Static, Offline, FormatSpecific of VerificationMethod, which gives the
// spelling of each method.
constexpr std::array<std::string_view, 3> kMethods = {"static", "offline", "format-specific"};
}  // namespace

std::string_view to_string(VerificationMethod method) { return enum_word(kMethods, method); }

ArtifactVerification ArtifactVerification::from_report(const VerificationReport& report) {
  ArtifactVerification out;
  out.schema_version = report.schema_version;
  // A report carries no format of its own, so the result is always HTML.
  out.format = ArtifactFormat::Html;
  // Only the Offline mode maps to Offline; every other mode becomes Static.
  out.method =
      report.mode == policy::VerificationMode::Offline ? VerificationMethod::Offline : VerificationMethod::Static;
  out.bytes = report.bytes;
  out.sha256 = report.artifact_sha256;
  out.network_requests = report.network_requests;
  return out;
}

ArtifactVerification ArtifactVerification::from_format(const FormatVerification& verification) {
  ArtifactVerification out;
  // Fixed values, whatever the input: schema version 2 and zero network requests.
  out.schema_version = 2;
  out.format = verification.format;
  out.method = VerificationMethod::FormatSpecific;
  out.bytes = verification.bytes;
  out.sha256 = verification.sha256;
  out.network_requests = 0;
  return out;
}

void write_json(base::json::Writer& out, const ArtifactVerification& verification) {
  out.begin_object();
  out.key("schemaVersion").uint_value(verification.schema_version);
  // Writes the "format" member, for example "html" or "self-extracting-html", between
  // "schemaVersion" and "method".
  write_format_member(out, verification.format);
  out.key("method").string_value(to_string(verification.method));
  out.key("bytes").uint_value(verification.bytes);
  out.key("sha256");
  // The digest writes itself; the test shows uppercase input hex coming out lowercase.
  write_json(out, verification.sha256);
  out.key("networkRequests").uint_value(verification.network_requests);
  out.end_object();
}

}  // namespace kestrane::model::exports
