/*
 * Tests validation of capture credentials and their JSON form. check reduces validate_credentials
 * to "ok" or the error message, while asserting the shared code and empty details; headers and
 * cookie build the inputs. Rule tables pin the boundaries: token characters, browser-controlled
 * names, the 4096-byte limits, cookie scope, and counts checked before entries. The JSON tests
 * show secrets written redacted, both the record and the positional forms read, and that neither
 * read faults nor validation errors quote any credential text.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "model/credentials/credentials.hpp"

namespace kestrane::model::credentials {
namespace {

namespace json = base::json;

constexpr std::string_view kHeaderMessage =
    "request headers contain an invalid, duplicate, or browser-controlled entry";
constexpr std::string_view kCookieMessage = "cookie input contains an invalid name, value, or scope";
constexpr std::string_view kCountMessage = "credential entry count exceeds the supported limit";

// Every failure must carry the one code and no details, so the returned message alone tells the
// cases apart.
std::string check(const CaptureCredentials& c) {
  auto r = validate_credentials(c);
  if (r) return "ok";
  EXPECT_EQ(r.error().code, "kestrane.input.credentials");
  EXPECT_TRUE(r.error().details.empty());
  return r.error().message;
}

// Builds credentials that hold only headers, in the given order, so that repeated names across
// entries can be tested.
CaptureCredentials headers(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  CaptureCredentials c;
  for (auto [name, value] : list) c.headers.push_back({std::string(name), SecretString(value)});
  return c;
}

// By default a cookie has domain example.com and no URL, which passes the scope check; passing
// nullopt for the domain without a URL makes it fail.
BrowserCookie cookie(std::string name, std::string_view value, std::optional<std::string> domain = "example.com",
                     std::optional<std::string_view> url = std::nullopt) {
  BrowserCookie c;
  c.name = std::move(name);
  c.value = SecretString(value);
  c.domain = std::move(domain);
  // The test URLs are all expected to parse; the result is dereferenced without a check.
  if (url) c.url = *base::Url::parse(*url);
  return c;
}

// Copies hold separate buffers (their data pointers differ), a moved-from secret is empty, and
// equality compares the text.
TEST(SecretString, KeepsItsTextInSeparateCopies) {
  SecretString a("token");
  SecretString b = a;
  EXPECT_EQ(b.expose(), "token");
  EXPECT_NE(a.expose().data(), b.expose().data());
  SecretString c(std::move(a));
  EXPECT_EQ(c.expose(), "token");
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from secret is empty
  b = SecretString("");
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c, SecretString("token"));
  EXPECT_NE(c, SecretString("tokeN"));
}

TEST(CredentialValidation, HeaderRules) {
  const struct {
    std::string_view name;
    std::string_view value;
    std::string_view result;
  } cases[] = {
      {"X_Custom.1~", "v", "ok"},
      {"sec", "v", "ok"},
      {"x-sec-token", "v", "ok"},
      {"hostname", "v", "ok"},
      {"X-Tab", "a\tb\xc3\xa9", "ok"},
      {"X-Empty", "", "ok"},
      {"", "v", kHeaderMessage},
      {"X Space", "v", kHeaderMessage},
      {"X:Colon", "v", kHeaderMessage},
      {"X-\xc3\xa9", "v", kHeaderMessage},
      {"Host", "v", kHeaderMessage},
      {"HOST", "v", kHeaderMessage},
      {"Cookie", "v", kHeaderMessage},
      {"Set-Cookie", "v", kHeaderMessage},
      {"Content-Length", "v", kHeaderMessage},
      {"Transfer-Encoding", "v", kHeaderMessage},
      {"Proxy-Authorization", "v", kHeaderMessage},
      {"Connection", "v", kHeaderMessage},
      {"Sec-Fetch-Mode", "v", kHeaderMessage},
      {"sec-", "v", kHeaderMessage},
      {"X-Value", "a\rb", kHeaderMessage},
      {"X-Value", "a\nb", kHeaderMessage},
      {"X-Value", std::string_view("a\0b", 3), kHeaderMessage},
  };
  // Each case runs alone, so only the rule under test can fail it.
  for (const auto& c : cases) EXPECT_EQ(check(headers({{c.name, c.value}})), c.result) << c.name;
  // Names that differ only in case are duplicates, so the second header fails.
  EXPECT_EQ(check(headers({{"X-Trace", "1"}, {"x-trace", "2"}})), kHeaderMessage);
}

TEST(CredentialValidation, CookieRules) {
  // Names and values of 4096 bytes pass, while one more byte fails.
  const std::string long_name(4096, 'n');
  const std::string long_value(4096, 'v');
  const struct {
    std::string_view label;
    BrowserCookie cookie;
    std::string_view result;
  } cases[] = {
      {"name of 4096 bytes", cookie(long_name, "v"), "ok"},
      {"name of 4097 bytes", cookie(long_name + "n", "v"), kCookieMessage},
      {"empty name", cookie("", "v"), kCookieMessage},
      {"value of 4096 bytes", cookie("n", long_value), "ok"},
      {"value of 4097 bytes", cookie("n", long_value + "v"), kCookieMessage},
      {"empty value", cookie("n", ""), "ok"},
      {"space in value", cookie("n", "a b"), "ok"},
      {"space in name", cookie("a b", "v"), kCookieMessage},
      {"semicolon in name", cookie("a;b", "v"), kCookieMessage},
      {"comma in value", cookie("n", "a,b"), kCookieMessage},
      {"byte 127 in name", cookie("a\x7f", "v"), "ok"},
      {"byte 127 in value", cookie("n", "a\x7f"), kCookieMessage},
      {"no url and no domain", cookie("n", "v", std::nullopt), kCookieMessage},
      {"empty domain", cookie("n", "v", ""), kCookieMessage},
      {"empty domain with url", cookie("n", "v", "", "https://example.com/"), kCookieMessage},
      {"https url only", cookie("n", "v", std::nullopt, "https://example.com/"), "ok"},
      {"file url", cookie("n", "v", std::nullopt, "file:///tmp/x"), kCookieMessage},
      {"ws url", cookie("n", "v", std::nullopt, "ws://example.com/"), kCookieMessage},
  };
  // Each cookie is validated alone inside otherwise empty credentials.
  for (const auto& c : cases) {
    CaptureCredentials creds;
    creds.cookies.push_back(c.cookie);
    EXPECT_EQ(check(creds), c.result) << c.label;
  }
}

TEST(CredentialValidation, CountsComeFirst) {
  CaptureCredentials c;
  // Exactly 256 headers and 4096 cookies, the two limits, must still pass.
  for (int i = 0; i < 256; ++i) c.headers.push_back({"X-H" + std::to_string(i), SecretString("v")});
  for (int i = 0; i < 4096; ++i) c.cookies.push_back(cookie("c" + std::to_string(i), "v"));
  EXPECT_EQ(check(c), "ok");
  // One header past the limit trips the count fault.
  c.headers.push_back({"X-Extra", SecretString("v")});
  EXPECT_EQ(check(c), kCountMessage);

  CaptureCredentials invalid;
  // 257 browser-controlled headers still report the count fault, since counts are checked before
  // any entry.
  for (int i = 0; i < 257; ++i) invalid.headers.push_back({"Host", SecretString("v")});
  EXPECT_EQ(check(invalid), kCountMessage);
}

std::string compact(const CaptureCredentials& c) {
  base::BufferSink sink;
  {
    json::Writer w(sink);
    write_json(w, c);
  }
  return sink.str();
}

TEST(CredentialJson, WritesSecretsRedacted) {
  // Empty credentials write {} because both empty lists are left out.
  EXPECT_EQ(compact({}), "{}");
  EXPECT_EQ(compact(headers({{"X-Api-Key", "k3y"}})), R"({"headers":[{"name":"X-Api-Key","value":"[REDACTED]"}]})");

  CaptureCredentials c;
  // A cookie without domain or URL would fail validation, but writing checks no rules and writes
  // just the name and the redacted value.
  c.cookies.push_back(cookie("a", "", std::nullopt));
  BrowserCookie full = cookie("b", "s3cret", "example.com", "HTTPS://Example.com");
  full.path = "/";
  full.secure = false;
  full.http_only = true;
  full.same_site = CookieSameSite::Lax;
  // A negative expiry is written as given; neither the writer nor the reader checks its range.
  full.expires = -1;
  c.cookies.push_back(full);
  EXPECT_EQ(compact(c),
            R"({"cookies":[{"name":"a","value":"[REDACTED]"},)"
            R"({"name":"b","value":"[REDACTED]","url":"https://example.com/","domain":"example.com","path":"/",)"
            R"("secure":false,"httpOnly":true,"sameSite":"lax","expires":-1}]})");
}

// Each input is read and then written back, so the expected text shows what survived: nulls
// dropped, secrets redacted, members in the table's order.
TEST(CredentialJson, ReadsRecordsAndRefusesBadShapes) {
  const struct {
    std::string_view input;
    std::string_view result;  // written back, or the fault message
  } cases[] = {
      {R"({"cookies":[{"value":"v","name":"n","secure":null,"sameSite":null,"expires":-1}]})",
       R"({"cookies":[{"name":"n","value":"[REDACTED]","expires":-1}]})"},
      {R"([[["X-A","v"]],[["n","v",null,"d"]]])",
       R"({"headers":[{"name":"X-A","value":"[REDACTED]"}],"cookies":[{"name":"n","value":"[REDACTED]","domain":"d"}]})"},
      {R"([])", "{}"},
      {R"({"header":[]})", "unknown field `header`, expected `headers` or `cookies`"},
      {R"({"headers":[{"name":"a","value":"b","extra":1}]})", "unknown field `extra`, expected `name` or `value`"},
      {R"({"headers":[["a"]]})", "invalid length 1, expected struct RequestHeader with 2 elements"},
      {R"({"cookies":[{"name":"n","value":"v","SameSite":"lax"}]})",
       "unknown field `SameSite`, expected one of `name`, `value`, `url`, `domain`, `path`, `secure`, `httpOnly`, "
       "`sameSite`, `expires`"},
      {R"({"cookies":[{"name":"n","value":"v","sameSite":"Lax"}]})",
       "unknown variant `Lax`, expected one of `strict`, `lax`, `none`"},
      {R"({"cookies":[{"name":"n"}]})", "missing field `value`"},
      {R"({"cookies":[{"name":"n","value":"v","url":"relative"}]})", "invalid URL: a relative URL needs a base URL"},
  };
  // The positional cookie of four values shows that trailing optional elements may be left off,
  // and an empty array reads as empty credentials.
  for (const auto& c : cases) {
    auto r = json::read_text(c.input, read_capture_credentials);
    const std::string got = r ? compact(*r) : r.error().message();
    // Only the prefix is compared, since the rest of the URL fault comes from the parser.
    if (c.result.starts_with("invalid URL")) {
      EXPECT_TRUE(got.starts_with("invalid URL")) << got;
    } else {
      EXPECT_EQ(got, c.result) << c.input;
    }
  }

  // read_cookie_list takes an already parsed array; an object value is refused.
  auto list = json::parse(R"([{"name":"n","value":"v","domain":"d"}])");
  ASSERT_TRUE(list);
  auto cookies = read_cookie_list(*list);
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].value.expose(), "v");
  EXPECT_FALSE(read_cookie_list(json::Value(json::Object{})));
}

TEST(CredentialJson, FaultsNeverQuoteCredentialTexts) {
  // Each case puts a number that appears only in the input, so any echo of input text in the fault
  // would be found.
  const std::string_view cases[] = {
      R"({"headers":[{"name":"X-A","value":31415926}]})",
      R"({"headers":[{"name":31415926,"value":"v"}]})",
      R"({"cookies":[{"name":"n","value":true,"domain":31415926}]})",
      R"({"cookies":[{"name":"n","value":"v","domain":31415926}]})",
      R"({"cookies":[{"name":"n","value":"v","path":31415926}]})",
      R"({"cookies":[{"name":"n","value":"v","url":"https://u:31415926@[::1"}]})",
  };
  for (auto text : cases) {
    auto r = json::read_text(text, read_capture_credentials);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text().find("31415926"), std::string::npos) << r.error().text();
  }
  // A type fault names the kind found, "integer", and the expected type with the position, but
  // never the value.
  auto r = json::read_text(R"({"headers":[{"name":"X-A","value":31415926}]})", read_capture_credentials);
  EXPECT_EQ(r.error().text(), "invalid type: integer, expected a string at line 1 column 42");

  // A container of the wrong shape: the fault names the kind of what was found, never its text.
  const struct {
    std::string_view input;
    std::string_view message;
  } shapes[] = {
      {R"({"headers":["Authorization: Bearer S3CRET"]})", "invalid type: string, expected struct RequestHeader"},
      {R"({"headers":"Authorization: Bearer S3CRET"})", "invalid type: string, expected a sequence"},
      {R"({"cookies":["sid=S3CRET"]})", "invalid type: string, expected struct BrowserCookie"},
      {R"({"cookies":"sid=S3CRET"})", "invalid type: string, expected a sequence"},
      {R"("Authorization: Bearer S3CRET")", "invalid type: string, expected struct CaptureCredentials"},
      {R"({"cookies":[{"name":"n","value":"v","expires":"S3CRET"}]})", "invalid type: string, expected i64"},
      {R"({"cookies":[{"name":"n","value":"v","expires":1.5}]})", "invalid type: floating point, expected i64"},
      {R"({"cookies":[{"name":"n","value":"v","expires":18446744073709551615}]})",
       "invalid value: integer, expected i64"},
      {R"({"cookies":[{"name":"n","value":"v","secure":"S3CRET"}]})", "invalid type: string, expected a boolean"},
  };
  for (const auto& c : shapes) {
    // The text path and the parsed-value path must give the same message.
    auto text = json::read_text(c.input, read_capture_credentials);
    ASSERT_FALSE(text) << c.input;
    EXPECT_EQ(text.error().message(), c.message) << c.input;
    // The same through a parsed value (the command line's cookie input).
    auto value = json::parse(c.input);
    ASSERT_TRUE(value);
    auto parsed = json::read_from_value(*value, read_capture_credentials);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error().message(), c.message) << c.input;
  }
  // Through read_cookie_list each element is read as a cookie record, so a string element fails
  // the same way.
  auto list = read_cookie_list(*json::parse(R"(["sid=S3CRET"])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "invalid type: string, expected struct BrowserCookie");

  // A failing check names neither the entry nor its value.
  auto bad = validate_credentials(headers({{"X-Secret-Name", "hunter2\r\n"}}));
  ASSERT_FALSE(bad);
  // The whole error is serialised, so neither its message nor any other part may carry the
  // header's name or value.
  const std::string error = bad.error().to_json();
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
  EXPECT_EQ(error.find("X-Secret-Name"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::model::credentials
