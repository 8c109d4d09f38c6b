/*
 * Unit tests for the PDF export pieces that need no real browser. They check PdfStreamReader's
 * request sizes and inclusive byte limit, including zero and unlimited limits and malformed
 * replies, and that the source URL is embedded as one escaped JSON literal. They also check the
 * page estimate and the deadline built on it, then run print_to_pdf_owned against a scripted peer
 * whose printing outlasts the command timeout.
 */
#include "chromium/pdf/print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/json/reader.hpp"
#include "testing/chromium/scripted_peer.hpp"

namespace kestrane::chromium::pdf {
namespace {

namespace json = base::json;

// The base64Encoded flag is added only when requested, so the false case exercises a reply with no
// flag at all.
json::Value reply(const std::string& data, bool base64, bool eof) {
  json::Value value = json::Object{{"data", data}, {"eof", eof}};
  if (base64) value.as_object()->insert_or_assign("base64Encoded", true);
  return value;
}

// Trace with limit 8: the first request is 9, and after the 5 bytes of "%PDF-" it is 4. "1.7"
// brings the total to exactly 8, which is accepted, while "1.7x" would make 9 and fail.
TEST(PdfStreamReader, LimitIsExactAndNeverReadsMoreThanOneByteBeyondIt) {
  PdfStreamReader exact(8);
  EXPECT_EQ(exact.request_size(), 9u);
  EXPECT_FALSE(exact.push(reply("%PDF-", false, false)).value());
  EXPECT_EQ(exact.request_size(), 4u);
  EXPECT_TRUE(exact.push(reply("1.7", false, true)).value());
  EXPECT_EQ(std::move(exact).take().size(), 8u);

  PdfStreamReader over(8);
  ASSERT_FALSE(over.push(reply("%PDF-", false, false)).value());
  auto failed = over.push(reply("1.7x", false, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code.str(), "kestrane.artifact.size");
  EXPECT_EQ(failed.error().message, "PDF output exceeds the configured byte limit");
  EXPECT_EQ(*failed.error().detail("attempted"), json::Value(9));
  EXPECT_EQ(*failed.error().detail("limit"), json::Value(8));

  // Large limits are capped at the 65536 chunk. For ~0, saturation keeps limit + 1 from wrapping
  // to zero.
  PdfStreamReader large(1ull << 40);
  EXPECT_EQ(large.request_size(), 65536u);
  PdfStreamReader unlimited(~0ull);
  EXPECT_EQ(unlimited.request_size(), 65536u);
}

// With a zero limit a request still asks for one byte; an empty final chunk is accepted, while one
// decoded byte fails with attempted 1.
TEST(PdfStreamReader, ZeroLimit) {
  PdfStreamReader empty(0);
  EXPECT_EQ(empty.request_size(), 1u);
  EXPECT_TRUE(empty.push(reply("", false, true)).value());
  EXPECT_EQ(empty.received(), 0u);
  PdfStreamReader one(0);
  auto failed = one.push(reply("QQ==", true, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().detail("attempted"), json::Value(1));
}

TEST(PdfStreamReader, MalformedReplies) {
  struct Case {
    json::Value reply;
    std::string error;
  };
  // The cases are end of file without data, numeric data, an empty chunk before end of file, and
  // two malformed Base64 strings.
  const Case cases[] = {
      {json::Object{{"eof", true}}, "kestrane.export.pdf: PDF stream returned no data field"},
      {json::Object{{"data", 3}}, "kestrane.export.pdf: PDF stream returned no data field"},
      {reply("", true, false), "kestrane.export.pdf: PDF stream made no progress before end of file"},
      {reply("QQ", true, false), "kestrane.export.pdf: PDF stream contains invalid base64: "},
      {reply("QR==", true, false), "kestrane.export.pdf: PDF stream contains invalid base64: "},
  };
  for (const Case& c : cases) {
    PdfStreamReader reader(100);
    auto pushed = reader.push(c.reply);
    ASSERT_FALSE(pushed) << c.error;
    EXPECT_EQ(pushed.error().to_string().substr(0, c.error.size()), c.error);
  }
  // Text chunks without the Base64 flag are taken as their UTF-8 bytes.
  PdfStreamReader text(100);
  // The flag here is the string "true", not a boolean, so the chunk stays raw and its two UTF-8
  // bytes are kept.
  EXPECT_TRUE(text.push(json::Object{{"data", "é"}, {"eof", true}, {"base64Encoded", "true"}}).value());
  EXPECT_EQ(text.received(), 2u);
}

TEST(PdfPreparation, SourceUrlIsOneJsonStringLiteral) {
  // The URL holds a quote, a newline and "</script>", and each must appear escaped right after
  // ")(".
  std::string expression = prepare_pdf_document_expression("https://x.test/a\"b\n</script>");
  EXPECT_EQ(expression.front(), '(');
  EXPECT_NE(expression.find(R"()("https://x.test/a\"b\n</script>"))"), std::string::npos);
}

TEST(PrintDeadline, GrowsWithTheDocumentAndStaysBounded) {
  using std::chrono::seconds;
  struct Case {
    DocumentExtent extent;
    std::uint64_t pages;
  };
  // 979.2 CSS pixels, the printable page height.
  const double page_height = kPrintablePageArea / kPrintablePageWidth;
  // Traces: 1.01 page heights rounds up to 2 pages. Width -5 or NaN counts as 0, is raised to the
  // page width, and 1e6 / 979.2 ≈ 1021.2 rounds up to 1022. A negative height gives 1 page. 1e300
  // squared overflows to infinity and is capped. An infinite width counts as 0, leaving a single
  // short page.
  const Case cases[] = {
      {{0, 0}, 1},
      {{kPrintablePageWidth, page_height}, 1},
      {{kPrintablePageWidth, page_height * 1.01}, 2},
      {{kPrintablePageWidth, page_height * 200}, 200},
      {{kPrintablePageWidth * 2, page_height * 100}, 200},
      {{300, page_height * 150}, 150},
      {{-5, 1e6}, 1022},
      {{std::nan(""), 1e6}, 1022},
      {{1000, -1}, 1},
      {{1e300, 1e300}, 1'000'000},
      {{std::numeric_limits<double>::infinity(), 10}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimated_pages(c.extent), c.pages) << c.extent.width << "x" << c.extent.height;
    // With kPrintTimePerPage of one second, the deadline is 30 seconds plus one second per
    // estimated page.
    EXPECT_EQ(print_deadline(seconds(30), c.extent), seconds(30) + kPrintTimePerPage * c.pages);
  }
  EXPECT_EQ(read_document_extent(json::parse("[800, 1200.5]").value()).height, 1200.5);
  // None of these yields a numeric pair, so each is an empty extent and estimates one page.
  for (const char* odd : {"null", "[1]", "[1,2,3]", "{\"0\":1}", "[\"800\",\"600\"]"}) {
    const DocumentExtent extent = read_document_extent(json::parse(odd).value());
    EXPECT_EQ(estimated_pages(extent), 1u) << odd;
  }
}

// Printing takes as long as the document is long: a document of some 200 pages whose printing outlasts
// the connection's command deadline is still printed.
TEST(PrintToPdf, ALongDocumentMayTakeLongerToPrintThanACommand) {
  TransportSettings settings;
  // The peer sleeps 3 seconds on the print command, past this 1-second timeout. The measured 1280
  // by 113000 is about 200 pages, so the print deadline becomes 1 + 200 seconds.
  settings.command_timeout = std::chrono::seconds(1);
  resources::test::ScriptedPeer peer([&](const std::string& method, const json::Value&) -> std::optional<std::string> {
    if (method == "Runtime.evaluate") return R"({"result":{"type":"object","value":[1280,113000]}})";
    if (method == "Page.printToPDF") {
      std::this_thread::sleep_for(3 * settings.command_timeout);
      return R"({"stream":"s1"})";
    }
    // One read returns the whole document with end of file.
    if (method == "IO.read") return R"({"data":"JVBERi0=","base64Encoded":true,"eof":true})";
    return "{}";
  });
  boost::asio::io_context io;
  CdpClient client = peer.connect(io, settings);
  auto printed = kestrane::testing::run_awaitable(io, print_to_pdf_owned(client, "S", 1 << 20, false, false));
  ASSERT_TRUE(printed) << printed.error().to_string();
  EXPECT_EQ(std::string(printed.value().begin(), printed.value().end()), "%PDF-");
  // The stream is closed exactly once after a successful read.
  EXPECT_EQ(peer.count("IO.close"), 1u);
}

}  // namespace
}  // namespace kestrane::chromium::pdf
