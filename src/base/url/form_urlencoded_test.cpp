/*
 * Tests form parsing and serialisation, including a round trip. It also tests percent-decoding and
 * the output of each percent-encode set over one shared string of ASCII punctuation, two control
 * bytes and non-ASCII bytes.
 */
#include "base/url/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include "base/url/percent_encoding.hpp"

namespace kestrane::base {
namespace {

TEST(FormUrlencoded, Parses) {
  // The cases cover empty pieces, a piece without '=', an empty name, a second '=' kept in the
  // value, and '+' both literal and escaped. They also cover malformed escapes left as they are,
  // an ill-formed byte replaced, and repeated names kept in order.
  const std::pair<const char*, std::vector<FormPair>> cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=b&c=d=e&", {{"a", ""}, {"", "b"}, {"c", "d=e"}}},
      {"a+b=c%20d+", {{"a b", "c d "}}},
      {"%zz=%41%2", {{"%zz", "A%2"}}},
      {"x=%FF%C3%A9", {{"x", "\xEF\xBF\xBD\xC3\xA9"}}},
      {"%2B=%26", {{"+", "&"}}},
      {"token=a&token=b", {{"token", "a"}, {"token", "b"}}},
  };
  for (const auto& [input, pairs] : cases) EXPECT_EQ(form_urlencoded_parse(input), pairs) << input;
}

TEST(FormUrlencoded, Serialises) {
  EXPECT_EQ(form_urlencoded_serialize({}), "");
  // In the form set, '~' and '!' are escaped while "*-._" stay, and an empty value still gets its
  // '='.
  EXPECT_EQ(form_urlencoded_serialize({{"a b", "c&d"}, {"é", "*-._~!"}, {"flag", ""}}),
            "a+b=c%26d&%C3%A9=*-._%7E%21&flag=");
  EXPECT_EQ(form_urlencoded_serialize({{"token", "<redacted>"}, {"q", "b c"}}), "token=%3Credacted%3E&q=b+c");
  // Round trip through parse.
  EXPECT_EQ(form_urlencoded_serialize(form_urlencoded_parse("token=a&q=b%20c&flag")), "token=a&q=b+c&flag=");
}

TEST(PercentEncoding, EachSetEscapesItsCharacters) {
  const std::string printable = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x01\x7f\xc3\xa9";
  const std::pair<PercentEncodeSet, const char*> cases[] = {
      {PercentEncodeSet::C0Control, " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%01%7F%C3%A9"},
      {PercentEncodeSet::Fragment, "%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~%01%7F%C3%A9"},
      {PercentEncodeSet::Query, "%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~%01%7F%C3%A9"},
      {PercentEncodeSet::SpecialQuery, "%20!%22%23$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~%01%7F%C3%A9"},
      {PercentEncodeSet::Path, "%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]%5E_%60%7B|%7D~%01%7F%C3%A9"},
      {PercentEncodeSet::Userinfo,
       "%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%01%7F%C3%A9"},
      {PercentEncodeSet::Component,
       "%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%01%7F%C3%A9"},
      {PercentEncodeSet::FormUrlencoded,
       "%20%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D%7E%01%7F%C3%A9"},
  };
  for (const auto& [set, expected] : cases) {
    EXPECT_EQ(percent_encode(printable, set), expected) << static_cast<int>(set);
  }
  // The final true argument writes a space as '+' instead of %20.
  EXPECT_EQ(percent_encode("a b", PercentEncodeSet::FormUrlencoded, true), "a+b");
  EXPECT_EQ(percent_encode("azAZ09", PercentEncodeSet::FormUrlencoded), "azAZ09");
}

TEST(PercentEncoding, DecodesOnlyWellFormedEscapes) {
  // Upper- and lower-case hex both decode, and a lone '%' at the end stays literal.
  EXPECT_EQ(percent_decode("%41%4a%4A%"), "AJJ%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1%%41"), "%g1%A");
  // An escaped zero byte decodes to a real NUL inside the string.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace kestrane::base
