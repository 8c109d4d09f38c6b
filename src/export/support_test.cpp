/*
 * These tests check the shared export helpers. They cover the verdict that `ensure_verified`
 * builds from a format and its two findings, the three I/O and serialization error mappings, and
 * which byte forms of a manifest `manifest_encoding_matches` accepts.
 */
#include "export/support.hpp"

#include <gtest/gtest.h>

#include "export/test_support.hpp"

namespace kestrane::exports {
namespace {

// When both findings are true, the result holds a `FormatCheck` that repeats them. Any false
// finding gives a "kestrane.export.verify" error that is not retryable. That error names the
// format and carries exactly two details, and `test::flags_of` reads them back as "s,c".
TEST(ExportSupport, VerdictNamesTheFormatAndBothFindings) {
  auto ok = ensure_verified(ArtifactFormat::Zip, true, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (FormatCheck{true, true, ArtifactFormat::Zip}));

  struct Case {
    ArtifactFormat format;
    bool structure;
    bool content;
    std::string message;
    std::string flags;
  };
  // Each case has at least one false finding, and together they cover structure-only, content-only
  // and both failing. Each format name in the message is its enumerator's name as written in the
  // code.
  const Case cases[] = {
      {ArtifactFormat::Zip, true, false, "Zip output failed format-specific verification", "true,false"},
      {ArtifactFormat::SelfExtractingHtml, false, false,
       "SelfExtractingHtml output failed format-specific verification", "false,false"},
      {ArtifactFormat::Mhtml, false, true, "Mhtml output failed format-specific verification", "false,true"},
  };
  for (const auto& c : cases) {
    auto failed = ensure_verified(c.format, c.structure, c.content);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "kestrane.export.verify");
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(test::flags_of(failed.error()), c.flags);
    EXPECT_EQ(failed.error().stage, model::ErrorStage::Verification);
    EXPECT_FALSE(failed.error().retryable);
    EXPECT_EQ(failed.error().details.size(), 2u);
  }
}

// The encode and serialize mappings share one code and differ only in message prefix. The verify
// mapping alone moves to the verification code and stage.
TEST(ExportSupport, ErrorMappingsDifferOnlyInCodeAndPrefix) {
  auto encode = export_io_error("disk full");
  auto verify = export_verify_io_error("disk full");
  auto serialize = export_serialize_error("bad");
  EXPECT_EQ(encode.code, "kestrane.export.encode");
  EXPECT_EQ(encode.message, "artifact format I/O failed: disk full");
  EXPECT_EQ(encode.stage, model::ErrorStage::Encoding);
  EXPECT_EQ(verify.code, "kestrane.export.verify");
  EXPECT_EQ(verify.message, "artifact format verification I/O failed: disk full");
  EXPECT_EQ(verify.stage, model::ErrorStage::Verification);
  EXPECT_EQ(serialize.code, "kestrane.export.encode");
  EXPECT_EQ(serialize.message, "artifact format metadata could not be serialized: bad");
  // None of the three mappings is retryable, and none attaches details, unlike the verdict error
  // above.
  for (const auto* e : {&encode, &verify, &serialize}) {
    EXPECT_FALSE(e->retryable);
    EXPECT_TRUE(e->details.empty());
  }
}

// The readable two-space form is the only accepted encoding. The boolean asks for exactly one
// trailing "\n" when true and none when false.
TEST(ExportSupport, OnlyTheCanonicalManifestEncodingMatches) {
  const auto manifest = document::test::sample_manifest();
  base::BufferSink pretty;
  ASSERT_TRUE(model::write_artifact_manifest_readable(manifest, pretty));
  const std::string text = pretty.str();
  ASSERT_NE(text.find("\n  \""), std::string::npos);  // two-space indentation

  // True requires the newline and false forbids it, so each text matches under one flag only.
  EXPECT_TRUE(manifest_encoding_matches(text + "\n", manifest, true));
  EXPECT_TRUE(manifest_encoding_matches(text, manifest, false));
  EXPECT_FALSE(manifest_encoding_matches(text + "\n", manifest, false));
  EXPECT_FALSE(manifest_encoding_matches(text, manifest, true));
  // A CRLF ending counts as a different encoding, not as a newline.
  EXPECT_FALSE(manifest_encoding_matches(text + "\r\n", manifest, true));
  // The compact encoding of the same manifest is refused even with the newline flag off, so the
  // match compares bytes rather than parsed values.
  EXPECT_FALSE(manifest_encoding_matches(model::write_artifact_manifest(manifest), manifest, false));
  auto other = manifest;
  // Changing a single field breaks the match even though the text is still readable JSON.
  other.frames = 2;
  EXPECT_FALSE(manifest_encoding_matches(text, other, false));
}

}  // namespace
}  // namespace kestrane::exports
