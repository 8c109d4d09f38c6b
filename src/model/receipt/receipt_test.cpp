/*
 * Tests the compact JSON form of a capture receipt. A receipt holding in-memory bytes is compared
 * with golden text. It is then switched to a file artifact with one warning, to check the
 * artifact's keys and which optional warning fields are written. The stream writer is checked
 * against the string form and against a sink that runs out. A second test covers an empty
 * in-memory artifact, the byte-ordered value form of a verification report, and a negative
 * duration.
 */
#include "model/receipt/receipt.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "model/record_json.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;

// Two digests made of 64 repeated hex characters, so the golden text shows which digest lands in
// which key: kA for the requested URL, kB for the final URL and the artifact.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
// The test relies on from_str accepting the text; value() is taken without a check.
ContentDigest digest(const std::string& hex) { return ContentDigest::from_str(hex).value(); }

// Accepts `budget` bytes, then fails for good.
class ShortSink final : public base::ByteSink {
 public:
  // The budget is the total number of bytes this sink will ever accept.
  explicit ShortSink(std::size_t budget) : budget_(budget) {}
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    // Once a write would go over the remaining budget, the sink fails for good and returns false.
    // It keeps none of that write's bytes, so written_ holds only whole writes.
    if (failed_ || bytes.size() > budget_) return !(failed_ = true);
    budget_ -= bytes.size();
    written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  const std::string& written() const { return written_; }

 private:
  std::size_t budget_;
  bool failed_ = false;
  std::string written_;
};

// The artifact holds 3 bytes {0, 60, 255}, so InMemory::bytes() gives 3, matching the report's
// bytes of 3. The total of 1900 microseconds truncates to 1 ms, which the golden text shows as
// "total":1, and commit is 11.
CaptureReceipt memory_receipt() {
  return CaptureReceipt{
      2,
      CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value(),
      ManifestSource{RedactedUrl("https://a.test/?token=<redacted>"), RedactedUrl("https://a.test/"), digest(kA),
                     digest(kB)},
      ReceiptArtifact{ReceiptArtifact::InMemory{digest(kB), {0, 60, 255}}},
      VerificationReport{2, policy::VerificationMode::Offline, digest(kB), 3, 0},
      ResourceSummary{},
      {},
      CaptureTimings{CaptureTimings::millis(std::chrono::microseconds(1900)), 0, 0, 0, 0, 0, 0, 0, 0, 0, 11},
  };
}

// Keys must come out in the record's order with every key present, including the empty warnings
// list and the zero resource counts.
TEST(CaptureReceiptJson, WritesGoldenBytes) {
  const std::string source = R"("source":{"requestedUrl":"https://a.test/?token=<redacted>","requestedUrlSha256":")" +
                             kA + R"(","finalUrl":"https://a.test/","finalUrlSha256":")" + kB + R"("},)";
  const std::string tail =
      R"("verification":{"schemaVersion":2,"mode":"offline","artifactSha256":")" + kB +
      R"(","bytes":3,"networkRequests":0},"resources":{"discovered":0,"embedded":0,"external":0,"omitted":0,"failed":0,)"
      R"("embeddedBytes":0},"warnings":[],"timings":{"total":1,"validation":0,"browser":0,"navigation":0,)"
      R"("readiness":0,"collection":0,"resources":0,"transform":0,"encoding":0,"verification":0,"commit":11}})";
  auto receipt = memory_receipt();
  EXPECT_EQ(compact_json(receipt), R"({"schemaVersion":2,"captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV",)" + source +
                                       R"("artifact":{"kind":"bytes","bytes":3,"sha256":")" + kB +
                                       R"(","content":[0,60,255]},)" + tail);

  // With a File artifact, "kind" becomes "file" and a path is written instead of the content. The
  // later find for "content" proves the in-memory key is gone.
  receipt.artifact = ReceiptArtifact{ReceiptArtifact::File{PortablePath("out/p.html"), 3, digest(kB)}};
  // The two nullopt fields write nothing: the expected warning object holds only code, message and
  // frameId.
  receipt.warnings.push_back(
      CaptureWarning{"kestrane.resource.failed", "one failed", FrameId{1}, std::nullopt, std::nullopt});
  const std::string file = compact_json(receipt);
  EXPECT_NE(file.find(R"("artifact":{"kind":"file","path":"out/p.html","bytes":3,"sha256":")" + kB + R"("},)"),
            std::string::npos);
  EXPECT_EQ(file.find("content"), std::string::npos);
  EXPECT_NE(file.find(R"("warnings":[{"code":"kestrane.resource.failed","message":"one failed","frameId":1}])"),
            std::string::npos);

  // The stream form gives the same bytes, and a failing stream stops with what it took.
  base::BufferSink whole;
  ASSERT_TRUE(write_compact(whole, receipt));
  EXPECT_EQ(whole.str(), file);
  // A 10-byte budget is far below the receipt's length, so some write fails and write_compact must
  // report false instead of a partial success.
  ShortSink short_sink(10);
  EXPECT_FALSE(write_compact(short_sink, receipt));
}

TEST(CaptureReceiptJson, EmptyContentAndReportValue) {
  // Empty content still writes every key: "bytes" is 0 and "content" is an empty array.
  ReceiptArtifact empty{ReceiptArtifact::InMemory{digest(kA), {}}};
  EXPECT_EQ(compact_json(empty), R"({"kind":"bytes","bytes":0,"sha256":")" + kA + R"(","content":[]})");
  VerificationReport report{2, policy::VerificationMode::Static, digest(kA), 9, 1};
  // to_value orders keys by bytes (artifactSha256, bytes, mode, networkRequests, schemaVersion),
  // unlike write_json, which keeps the record's order.
  EXPECT_EQ(json::to_compact_string(to_value(report)),
            R"({"artifactSha256":")" + kA + R"(","bytes":9,"mode":"static","networkRequests":1,"schemaVersion":2})");
  // duration_cast truncates toward zero, so -5 ns already comes out as 0 ms.
  EXPECT_EQ(CaptureTimings::millis(std::chrono::nanoseconds(-5)), 0u);
}

}  // namespace
}  // namespace kestrane::model
