#include "chromium/pdf/print.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace kestrane::chromium::pdf {
namespace {

namespace json = base::json;

json::Value reply(const std::string& data, bool base64, bool eof) {
  json::Value value = json::Object{{"data", data}, {"eof", eof}};
  if (base64) value.as_object()->insert_or_assign("base64Encoded", true);
  return value;
}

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

  PdfStreamReader large(1ull << 40);
  EXPECT_EQ(large.request_size(), 65536u);
  PdfStreamReader unlimited(~0ull);
  EXPECT_EQ(unlimited.request_size(), 65536u);
}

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
  EXPECT_TRUE(text.push(json::Object{{"data", "é"}, {"eof", true}, {"base64Encoded", "true"}}).value());
  EXPECT_EQ(text.received(), 2u);
}

TEST(PdfPreparation, SourceUrlIsOneJsonStringLiteral) {
  std::string expression = prepare_pdf_document_expression("https://x.test/a\"b\n</script>");
  EXPECT_EQ(expression.front(), '(');
  EXPECT_NE(expression.find(R"()("https://x.test/a\"b\n</script>"))"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::chromium::pdf
