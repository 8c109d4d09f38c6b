/*
 * Checks the exact compact JSON and key order for a verification built from an HTML report and one
 * built from a format verification.
 */
#include "model/exports/artifact_verification.hpp"

#include <gtest/gtest.h>

#include "model/record_json.hpp"

namespace kestrane::model::exports {
namespace {

TEST(ArtifactVerificationJson, KeysInOrderForBothKindsOfVerification) {
  // The digest is parsed from 64 uppercase hex digits, and the expected output has lowercase
  // digits, so the written form is normalized.
  const ContentDigest digest = ContentDigest::from_str(std::string(64, 'A')).value();
  VerificationReport report;
  report.schema_version = 2;
  report.mode = policy::VerificationMode::Offline;
  report.artifact_sha256 = digest;
  report.bytes = 1234;
  // A nonzero count set here shows that from_report carries the report's network requests through
  // to the output.
  report.network_requests = 3;
  EXPECT_EQ(compact_json(ArtifactVerification::from_report(report)),
            "{\"schemaVersion\":2,\"format\":\"html\",\"method\":\"offline\",\"bytes\":1234,\"sha256\":\"" +
                std::string(64, 'a') + "\",\"networkRequests\":3}");
  report.mode = policy::VerificationMode::Static;
  EXPECT_EQ(ArtifactVerification::from_report(report).method, VerificationMethod::Static);

  // The fields are format, bytes and digest. from_format still writes "networkRequests":0 and
  // method "format-specific".
  const FormatVerification zip{ArtifactFormat::SelfExtractingHtml, 99, digest};
  EXPECT_EQ(compact_json(ArtifactVerification::from_format(zip)),
            "{\"schemaVersion\":2,\"format\":\"self-extracting-html\",\"method\":\"format-specific\",\"bytes\":99,"
            "\"sha256\":\"" +
                std::string(64, 'a') + "\",\"networkRequests\":0}");
}

}  // namespace
}  // namespace kestrane::model::exports
