#include "model/url_value/redaction.hpp"

#include <gtest/gtest.h>

#include "base/bytes/sink.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/url/url.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;

base::Url parse(std::string_view text) {
  auto url = base::Url::parse(text);
  EXPECT_TRUE(url) << text;
  return std::move(url).value();
}

struct RedactionCase {
  std::string_view url;
  std::string_view redacted;
};
constexpr RedactionCase kRedactionCases[] = {
    {"data:text/html,<p>secret</p>", "data:[redacted]"},
    {"DATA:;base64,AAAA#frag", "data:[redacted]"},
    {"https://user:pass@example.com:8443/p/a?q=1#frag",
     "https://%3Credacted%3E:%3Credacted%3E@example.com:8443/p/a?q=1#frag"},
    {"https://user@example.com/", "https://%3Credacted%3E@example.com/"},
    {"https://:pass@example.com/", "https://:%3Credacted%3E@example.com/"},
    {"https://a.test/?token=a&q=b%20c&flag", "https://a.test/?token=%3Credacted%3E&q=b+c&flag="},
    {"https://a.test/?TOKEN=x", "https://a.test/?TOKEN=%3Credacted%3E"},
    {"https://a.test/p?", "https://a.test/p?"},
    {"https://a.test/p?&&token", "https://a.test/p?token=%3Credacted%3E"},
    // A query with nothing to hide keeps its text.
    {"https://a.test/p?&&", "https://a.test/p?&&"},
    {"https://a.test/?q=b%20c+d&flag&x=%7e", "https://a.test/?q=b%20c+d&flag&x=%7e"},
    {"https://a.test/p", "https://a.test/p"},
    {"https://a.test/?%74oken=x", "https://a.test/?token=%3Credacted%3E"},
    {"https://a.test/?q=a+b&sig=1&sig=2", "https://a.test/?q=a+b&sig=%3Credacted%3E&sig=%3Credacted%3E"},
    {"https://a.test/?na%C3%AFve_key=1", "https://a.test/?na%C3%AFve_key=%3Credacted%3E"},
    {"file:///tmp/a.html?password=x", "file:///tmp/a.html?password=%3Credacted%3E"},
    // Fragments made of name=value pairs get the query's rule; every other byte stays as it was.
    {"https://a.test/cb#access_token=x&state=%20y+z", "https://a.test/cb#access_token=%3Credacted%3E&state=%20y+z"},
    {"https://a.test/cb#state=1&&Id_Token=abc&", "https://a.test/cb#state=1&&Id_Token=%3Credacted%3E&"},
    {"https://a.test/cb#token=x&flag", "https://a.test/cb#token=x&flag"},
    {"https://a.test/cb#/route/token", "https://a.test/cb#/route/token"},
    {"https://a.test/cb#q=1", "https://a.test/cb#q=1"},
    {"https://a.test/cb#", "https://a.test/cb#"},
    {"https://a.test/?q=1#token=a=b", "https://a.test/?q=1#token=%3Credacted%3E"},
};

TEST(Redaction, RedactsCredentialsQueryValuesAndPairFragments) {
  const RedactionPolicy policy;
  for (const auto& c : kRedactionCases) {
    const base::Url url = parse(c.url);
    const std::string before = url.href();
    EXPECT_EQ(policy.redact(url).str(), c.redacted) << c.url;
    EXPECT_EQ(url.href(), before);
  }
}

TEST(Redaction, RecordedUrlAgreesWithTheDigestOfItsUnredactedText) {
  const RedactionPolicy policy;
  for (const auto& c : kRedactionCases) {
    const base::Url url = parse(c.url);
    EXPECT_TRUE(agrees_with_unredacted_digest(policy.redact(url), ContentDigest::sha256(url.href()))) << c.url;
  }
  struct Case {
    std::string_view recorded;
    std::string_view digested;
    bool agrees;
  };
  const Case cases[] = {
      {"https://a.test/q", "https://a.test/p", false},
      {"https://a.test/p#frag2", "https://a.test/p#frag", false},
      {"data:text/plain,x", "data:text/plain,y", false},
      {"http//a.test/p", "http://a.test/p", false},        // no URL at all
      {"https://user@a.test/", "https://a.test/", false},  // a credential redaction would have replaced
      // Only a query that shows a redacted sensitive value may differ from the digested text.
      {"https://a.test/p?q=2", "https://a.test/p?q=1", false},
      {"https://a.test/p?q=1&x=1", "https://a.test/p?q=1", false},
      {"https://b.test/p?q=1&x=%3Credacted%3E", "https://a.test/p?q=1", false},  // x is not a sensitive name
      {"https://b.test/p?q=b+c&Api-Key=%3Credacted%3E", "https://a.test/p?q=b%20c&api-key=k", true},
      {"https://b.test/p?q=1&%74oken=%3Credacted%3E", "https://a.test/p?token=k", true},
      {"https://b.test/cb#state=%3Credacted%3E", "https://a.test/cb#state=x", false},
      {"https://%3Credacted%3E@b.test/", "https://u@a.test/", true},
      {"https://:%3Credacted%3E@b.test/", "https://:p@a.test/", true},
      {"https://b.test/cb#token=%3Credacted%3E", "https://a.test/cb#token=x", true},
      {"data:[redacted]", "data:text/plain,y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agrees_with_unredacted_digest(RedactedUrl(std::string(c.recorded)), ContentDigest::sha256(c.digested)),
              c.agrees)
        << c.recorded;
  }
}

TEST(Redaction, SensitiveNames) {
  const RedactionPolicy policy;
  const std::string_view sensitive[] = {
      "X-Amz-Signature",
      "X-Amz-Credential",
      "X-Amz-Security-Token",
      "X-Goog-Signature",
      "AWSAccessKeyId",
      "Key-Pair-Id",
      "Policy",
      "Signature",
      "sig",
      "api-key",
      "client_secret",
      "oauth_token",
      "id_token",
      "clientsecret",
      "accesstoken",
      "dbpassword",
      "proxyauthorization",
      "xapikey",
      "KEY",
      "a.b.auth",
      "caf\xC3\xA9-key",
      "caf\xC3\xA9key",  // a non-ASCII character separates pieces too
  };
  const std::string_view plain[] = {"Expires", "q", "keyword", "monkey", "signed", "", "tokens", "authx"};
  for (const auto name : sensitive) EXPECT_TRUE(policy.is_sensitive(name)) << name;
  for (const auto name : plain) EXPECT_FALSE(policy.is_sensitive(name)) << name;

  const RedactionPolicy empty(std::vector<std::string>{});
  EXPECT_TRUE(empty.is_sensitive("usertoken"));
  EXPECT_TRUE(empty.is_sensitive("DBPassword"));
  EXPECT_FALSE(empty.is_sensitive("key"));
  EXPECT_FALSE(empty.is_sensitive("sig"));
  EXPECT_EQ(empty.redact(parse("https://a.test/?key=1&usertoken=2")).str(),
            "https://a.test/?key=1&usertoken=%3Credacted%3E");
}

TEST(Redaction, PolicySetIsLowerCasedSortedAndUnique) {
  EXPECT_EQ(RedactionPolicy().names(),
            (std::vector<std::string>{"access_token", "api_key", "apikey", "auth", "authorization", "awsaccesskeyid",
                                      "credential", "key", "key-pair-id", "password", "policy", "secret", "sig",
                                      "signature", "token"}));
  const RedactionPolicy custom({"Session", "session", "ID"});
  EXPECT_EQ(custom.names(), (std::vector<std::string>{"id", "session"}));
  EXPECT_TRUE(custom.is_sensitive("X-Session"));
  EXPECT_FALSE(custom.is_sensitive("key"));
}

TEST(SourceSummary, DigestsCoverTheUnredactedTextsAndJsonKeepsKeyOrder) {
  const base::Url requested = parse("https://u:p@a.test/?token=t");
  const base::Url final_url = parse("https://a.test/done");
  const SourceSummary s = SourceSummary::create(requested, final_url, RedactionPolicy());
  EXPECT_EQ(s.requested_url.str(), "https://%3Credacted%3E:%3Credacted%3E@a.test/?token=%3Credacted%3E");
  EXPECT_EQ(s.requested_url_sha256, ContentDigest::sha256("https://u:p@a.test/?token=t"));
  EXPECT_EQ(s.final_url_sha256, ContentDigest::sha256("https://a.test/done"));
  const SourceSummary same = SourceSummary::create(requested, requested, RedactionPolicy());
  EXPECT_EQ(same.requested_url_sha256, same.final_url_sha256);

  base::BufferSink out;
  json::Writer writer(out);
  write_json(writer, s);
  ASSERT_TRUE(writer.ok());
  const std::string text = out.str();
  EXPECT_EQ(text, R"({"requestedUrl":"https://%3Credacted%3E:%3Credacted%3E@a.test/?token=%3Credacted%3E",)"
                  R"("requestedUrlSha256":")" +
                      s.requested_url_sha256.to_hex() + R"(","finalUrl":"https://a.test/done","finalUrlSha256":")" +
                      s.final_url_sha256.to_hex() + R"("})");
  auto back = json::read_text(text, read_source_summary);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(SourceSummary, ReadFailures) {
  const std::string d(64, 'a');
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"requestedUrl":"x","requestedUrlSha256":")" + d + R"(","finalUrl":"y"})", "missing field `finalUrlSha256`"},
      {R"({"requestedUrl":"x","requestedUrlSha256":")" + d + R"(","finalUrl":"y","finalUrlSha256":")" + d +
           R"(","extra":1})",
       "unknown field `extra`"},
      {R"({"requestedUrl":"x","requestedUrlSha256":"abc","finalUrl":"y","finalUrlSha256":")" + d + R"("})",
       "SHA-256 digest must contain 64 hexadecimal characters"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text(c.text, read_source_summary);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().text();
  }
}

TEST(RedactedUrl, ListsReadStringsUnchanged) {
  auto one = json::read_text(R"(["https://u:p@x/?token=1"])", read_redacted_url_list);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].str(), "https://u:p@x/?token=1");
  EXPECT_FALSE(json::read_text(R"(["a", 1])", read_redacted_url_list));
  EXPECT_FALSE(json::read_text(R"("a")", read_redacted_url_list));
  EXPECT_EQ(debug_string(RedactedUrl("a\"b")), "RedactedUrl(\"a\\\"b\")");
}

}  // namespace
}  // namespace kestrane::model
