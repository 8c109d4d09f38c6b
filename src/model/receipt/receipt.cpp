/*
 * Writes the capture receipt and its parts as JSON through a json::Writer, field by field in a
 * fixed key order. It also builds a dynamic json::Value for the verification report. The receipt's
 * writer calls each part's writer in turn, so the receipt's layout is the nesting of these
 * routines. The dynamic report lists its keys in byte order, unlike the writer, which follows
 * field order.
 */
#include "model/receipt/receipt.hpp"

#include "base/json/writer.hpp"

namespace kestrane::model {

namespace json = base::json;

void write_json(json::Writer& out, const VerificationReport& report) {
  out.begin_object();
  // The key order here is the order of the bytes written, so reordering these lines changes the
  // output text.
  out.key("schemaVersion").uint_value(report.schema_version);
  out.key("mode");
  policy::write_json(out, report.mode);
  out.key("artifactSha256");
  write_json(out, report.artifact_sha256);
  out.key("bytes").uint_value(report.bytes);
  out.key("networkRequests").uint_value(report.network_requests);
  out.end_object();
}

json::Value to_value(const VerificationReport& report) {
  json::Object object;
  // Keys are pushed in byte order, from "artifactSha256" to "schemaVersion". The digest goes in as
  // its hex text and the mode as its word, not through their writers.
  object.push_back("artifactSha256", report.artifact_sha256.to_hex());
  object.push_back("bytes", report.bytes);
  object.push_back("mode", policy::to_string(report.mode));
  object.push_back("networkRequests", report.network_requests);
  object.push_back("schemaVersion", report.schema_version);
  return object;
}

// Every timing is written as an unsigned integer, with total first and then each stage in this
// fixed order.
void write_json(json::Writer& out, const CaptureTimings& t) {
  out.begin_object();
  out.key("total").uint_value(t.total);
  out.key("validation").uint_value(t.validation);
  out.key("browser").uint_value(t.browser);
  out.key("navigation").uint_value(t.navigation);
  out.key("readiness").uint_value(t.readiness);
  out.key("collection").uint_value(t.collection);
  out.key("resources").uint_value(t.resources);
  out.key("transform").uint_value(t.transform);
  out.key("encoding").uint_value(t.encoding);
  out.key("verification").uint_value(t.verification);
  out.key("commit").uint_value(t.commit);
  out.end_object();
}

void write_json(json::Writer& out, const ReceiptArtifact& artifact) {
  out.begin_object();
  // The artifact is either a file on disk or bytes held in memory; "kind" records which, as "file"
  // or "bytes".
  if (const auto* file = std::get_if<ReceiptArtifact::File>(&artifact.value)) {
    out.key("kind").string_value("file");
    out.key("path");
    write_json(out, file->path);
    out.key("bytes").uint_value(file->bytes);
    out.key("sha256");
    write_json(out, file->sha256);
  } else {
    const auto& memory = std::get<ReceiptArtifact::InMemory>(artifact.value);
    out.key("kind").string_value("bytes");
    // The byte count comes from memory.bytes(), and the bytes themselves follow under "content".
    out.key("bytes").uint_value(memory.bytes());
    out.key("sha256");
    write_json(out, memory.sha256);
    // One decimal number per byte.
    out.key("content").begin_array();
    // Each byte becomes a number from 0 to 255 in a JSON array, so the bytes 104, 105 and 10 are
    // written as [104,105,10].
    for (std::uint8_t byte : memory.content) out.uint_value(byte);
    out.end_array();
  }
  out.end_object();
}

void write_json(json::Writer& out, const CaptureReceipt& receipt) {
  out.begin_object();
  out.key("schemaVersion").uint_value(receipt.schema_version);
  out.key("captureId");
  write_json(out, receipt.capture_id);
  out.key("source");
  write_json(out, receipt.source);
  out.key("artifact");
  write_json(out, receipt.artifact);
  out.key("verification");
  write_json(out, receipt.verification);
  out.key("resources");
  write_json(out, receipt.resources);
  out.key("warnings");
  // The warnings vector is viewed as a span so that the span overload of write_json writes it.
  write_json(out, std::span<const CaptureWarning>(receipt.warnings));
  out.key("timings");
  write_json(out, receipt.timings);
  out.end_object();
}

}  // namespace kestrane::model
