/*
 * Runs data: URLs through processing and body decoding. The tests check the serialised media type,
 * detection of the base64 marker, the fragment cut, and the no-comma error, which is kept apart
 * from a bad base64 character. They also check the byte limit for base64 and plain bodies.
 */
#include "base/url/data_url.hpp"

#include <gtest/gtest.h>

namespace kestrane::base {
namespace {

TEST(DataUrl, ProcessesMediaTypeAndBody) {
  struct Case {
    const char* url;
    const char* mime;
    const char* body;
  };
  // Each case gives the URL, the expected serialised MIME type and the expected body; the quoted
  // charset shows a backslash escape being removed, and x=2 losing to x=1.
  const Case cases[] = {
      {"data:,hello", "text/plain;charset=US-ASCII", "hello"},
      {"data:text/html,%3Cp%3Ex", "text/html", "<p>x"},
      {"data:IMAGE/SVG+XML;base64,PHN2Zy8+", "image/svg+xml", "<svg/>"},
      {"data:text/css ; BASE64 ,YQ", "text/css", "a"},      // forgiving: missing padding
      {"data:text/css;  base64,Y Q = =", "text/css", "a"},  // spaces inside the body are skipped
      {"data:;base64,YQ==", "text/plain;charset=US-ASCII", "a"},
      {"data:text/plain;charset=\"utf\\-8\";x=1;x=2,a", "text/plain;charset=utf-8;x=1", "a"},
      {"data:text/html;charset=\"a b\",a", "text/html;charset=\"a b\"", "a"},
      {"data:nonsense,a", "text/plain;charset=US-ASCII", "a"},
      {"data:text/css;base64x,YQ", "text/css", "YQ"},      // not the base64 marker
      {"data:text/plain,a#frag,ment", "text/plain", "a"},  // the fragment is dropped first
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    auto parts = process_data_url(*url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->mime_type, c.mime) << c.url;
    auto body = decode_data_url_body(std::move(*parts));
    ASSERT_TRUE(body) << c.url << ": " << body.error().message();
    EXPECT_EQ(*body, c.body) << c.url;
  }
}

TEST(DataUrl, NoCommaIsMalformedAndABadBodyIsReportedApart) {
  auto no_comma = process_data_url(*Url::parse("data:text/plain;base64"));
  ASSERT_FALSE(no_comma);
  EXPECT_EQ(no_comma.error(), "data URL has no comma");
  EXPECT_FALSE(process_data_url(*Url::parse("data:text/plain#a,b")));  // the comma was in the fragment

  // The '!' passes processing, which does not look at the body, and fails only in the base64
  // decoder.
  auto parts = process_data_url(*Url::parse("data:image/png;base64,iVBO!w=="));
  ASSERT_TRUE(parts);
  auto body = decode_data_url_body(std::move(*parts));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, Base64Error::Kind::kCharacter);
}

TEST(DataUrl, BodiesAreDecodedWithinAByteLimit) {
  struct Case {
    const char* url;
    std::size_t limit;
    bool fits;
  };
  // A limit equal to the decoded size fits and one byte less fails; the percent-encoded plain body
  // is measured after decoding, so nine characters count as three bytes.
  const Case cases[] = {
      {"data:image/png;base64,YWJj", 3, true},
      {"data:image/png;base64,YWJj", 2, false},
      {"data:,abc", 3, true},
      {"data:,abc", 2, false},
      {"data:,%61%62%63", 3, true},
      {"data:image/png;base64,YWJj!!!", 2, false},
  };
  for (const Case& c : cases) {
    auto parts = process_data_url(std::string_view(c.url));
    ASSERT_TRUE(parts) << c.url;
    auto body = decode_data_url_body(std::move(*parts), c.limit);
    ASSERT_EQ(body.has_value(), c.fits) << c.url;
    // Even for the body with invalid characters after an over-limit prefix, the expected kind is
    // the limit.
    if (!c.fits) {
      EXPECT_EQ(body.error().kind, Base64Error::Kind::kOutputLimit) << c.url;
    }
  }
}

}  // namespace
}  // namespace kestrane::base
