/*
 * Tests the request model end to end: the exact text a bare URL yields, the streamed canonical
 * bytes and their SHA-256, redaction of credential values, optional and positional JSON forms,
 * read faults for the request, output and browser records, builder URL checks, and the order of
 * the validation rules. Most checks compare exact strings or error JSON, so key order, string
 * escaping and messages are all pinned. The validation table runs each case through both
 * validate() and the builder's build(), which must agree, and checks that validate() leaves the
 * request unchanged.
 */
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/bytes/sink.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "model/request/request.hpp"

namespace kestrane::model::request {
namespace {

namespace json = base::json;

// Written by hand from the record layouts: the request a bare URL gives.
constexpr std::string_view kDefaultRequest =
    R"({"schemaVersion":2,"url":"https://example.com/","output":{"kind":"memory","maxBytes":67108864},)"
    R"("browser":{"kind":"auto"},)"
    R"("environment":{"viewport":{"width":1440,"height":900,"scale":1},"locale":"en-US","timezone":"UTC",)"
    R"("colorScheme":"light","reducedMotion":"reduce","userAgent":{"kind":"browser-default"}},)"
    R"("readiness":{"mode":"render-idle","networkQuiet":500,"mutationQuiet":300,"delay":0,)"
    R"("lazyLoad":{"kind":"viewport-sweep","options":{"stepPixels":720,"settle":100,"maxSteps":100}}},)"
    R"("content":{"missingResources":"warn","preservePasswordValues":false,"scope":"page",)"
    R"("optimizations":{"removeUnusedCss":false,"removeUnusedFonts":false,"removeHiddenElements":false},)"
    R"("allowedFileRoots":[]},)"
    R"("network":{"kind":"standard"},)"
    R"("limits":{"duration":120000,"redirects":20,"frames":256,"nodes":1000000,"resources":10000,)"
    R"("resourceBytes":67108864,"totalResourceBytes":536870912,"collectorChunkBytes":1048576,)"
    R"("concurrentResources":8,"artifactBytes":67108864,"resourceRecursionDepth":64,"frameDepth":64},)"
    R"("verification":"offline","diagnostics":{}})";
// sha256sum of the text above.
constexpr std::string_view kDefaultRequestSha256 = "192ec81a986c39e4df408d90a6794ce84375f934fc0c52f16e77a7a2f6a7c6a5";

// Returns the builder's request without validating it; EXPECT is used rather than ASSERT because
// gtest's fatal assertions need a function returning void.
CaptureRequest default_request(std::string_view url = "https://example.com/") {
  auto builder = CaptureRequest::builder(url);
  EXPECT_TRUE(builder) << url;
  return builder->request();
}

// A header and a cookie carry the same secret, so two results of this helper differ only in their
// secret text.
credentials::CaptureCredentials secret_credentials(std::string_view secret) {
  credentials::CaptureCredentials c;
  c.headers.push_back({"Authorization", credentials::SecretString(secret)});
  credentials::BrowserCookie cookie;
  cookie.name = "session";
  cookie.value = credentials::SecretString(secret);
  cookie.domain = "example.com";
  c.cookies.push_back(std::move(cookie));
  return c;
}

TEST(CaptureRequestJson, DefaultRequestWritesTheGoldenText) {
  const CaptureRequest request = default_request("HTTPS://Example.COM");
  EXPECT_EQ(request.to_json(), kDefaultRequest);
  base::BufferSink canonical;
  EXPECT_TRUE(request.write_canonical(canonical));
  EXPECT_EQ(canonical.str(), kDefaultRequest);
  // The digest is taken over the same bytes as the text and compared with the precomputed hex.
  EXPECT_EQ(request.canonical_sha256().to_hex(), kDefaultRequestSha256);

  // Reading the text back must give an equal request, and a successful build() shows that the
  // defaults pass validation.
  auto back = capture_request_from_json(kDefaultRequest);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, request);
  EXPECT_TRUE(std::move(CaptureRequestBuilder(request)).build());
}

// A sink that refuses every write after the first `budget` bytes.
class FailingSink final : public base::ByteSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    // A write larger than what is left fails and marks the sink failed, so every later write fails
    // too, even a small one; a zero-length write succeeds as long as the sink has not failed.
    if (failed_ || bytes.size() > budget_) {
      failed_ = true;
      return false;
    }
    budget_ -= bytes.size();
    // Counts only accepted bytes, so a test can check that nothing got through.
    received += bytes.size();
    return true;
  }
  std::size_t received = 0;

 private:
  std::size_t budget_;
  bool failed_ = false;
};

TEST(CaptureRequestJson, CanonicalWriteReportsSinkFailure) {
  // With a zero budget the first non-empty write fails, so write_canonical returns false and no
  // byte is counted.
  FailingSink sink(0);
  EXPECT_FALSE(default_request().write_canonical(sink));
  EXPECT_EQ(sink.received, 0u);
}

TEST(CaptureRequestJson, SecretsNeverReachTheJsonForms) {
  CaptureRequest a = default_request();
  CaptureRequest b = default_request();
  a.credentials = secret_credentials("s3cr3t-one");
  b.credentials = secret_credentials("an0ther-secret");

  const std::string text = a.to_json();
  // The two requests differ only in their secret values, so equal text and equal digests show that
  // the secrets reach neither form.
  EXPECT_EQ(text, b.to_json());
  EXPECT_EQ(a.canonical_sha256(), b.canonical_sha256());
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  // credentials is written after content and before network, following the field table, with each
  // secret as [REDACTED].
  EXPECT_NE(text.find(R"("content":{)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"credentials":{"headers":[{"name":"Authorization","value":"[REDACTED]"}],)"
                      R"("cookies":[{"name":"session","value":"[REDACTED]","domain":"example.com"}]},"network":)"),
            std::string::npos);

  auto back = capture_request_from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  // Reading back keeps the placeholder as the secret value; the original secrets cannot be
  // recovered from the text.
  EXPECT_EQ(back->credentials.headers.at(0).value.expose(), "[REDACTED]");
  EXPECT_EQ(back->credentials.cookies.at(0).value.expose(), "[REDACTED]");
}

TEST(CaptureRequestJson, OptionalMembersAndNormalisation) {
  CaptureRequest r = default_request();
  // Setting headed to false makes it appear right after browser; nullopt would leave it out.
  r.headed = false;
  // The locale holds a control byte, a newline, UTF-8 é, a slash, DEL, a quote and a backslash, to
  // pin string escaping.
  r.environment.locale =
      "a\x1f"
      "b\nc\xc3\xa9/\x7f\"\\";
  const std::string text = r.to_json();
  EXPECT_NE(text.find(R"("browser":{"kind":"auto"},"headed":false,"environment")"), std::string::npos);
  EXPECT_NE(text.find("\"locale\":\"a\\u001fb\\nc\xc3\xa9/\x7f\\\"\\\\\""), std::string::npos);

  std::string with_null = std::string(kDefaultRequest);
  // Explicit nulls for headed and credentials are inserted just before environment.
  with_null.insert(with_null.find(R"(,"environment")"), R"(,"headed":null,"credentials":null)");
  auto read = capture_request_from_json(with_null);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->headed.has_value());
  // A null headed reads as nullopt and null credentials read as empty, and neither is written
  // back, so the original text returns.
  EXPECT_EQ(read->to_json(), kDefaultRequest);
}

TEST(CaptureRequestJson, PositionalForm) {
  // The thirteen values in field order; "headed" and "credentials" must be present (null or a value).
  auto value = json::parse(kDefaultRequest);
  ASSERT_TRUE(value);
  json::Array fields;
  // Relies on the parsed object keeping key order. The expected text has eleven keys, so adding
  // headed after browser and credentials after content gives thirteen values.
  for (const auto& [key, v] : *value->as_object()) {
    fields.push_back(v);
    // headed is true here to show that the positional value is read rather than defaulted.
    if (key == "browser") fields.push_back(json::Value(true));
    // An empty credentials object reads as empty credentials.
    if (key == "content") fields.push_back(json::Value(json::Object{}));
  }
  ASSERT_EQ(fields.size(), 13u);
  const std::string text = json::to_compact_string(json::Value(fields));
  auto r = capture_request_from_json(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->headed, std::optional<bool>(true));
  EXPECT_TRUE(r->credentials.empty());

  // Dropping the last element (diagnostics) leaves twelve values, which is refused with the length
  // error.
  fields.pop_back();
  auto short_form = capture_request_from_json(json::to_compact_string(json::Value(fields)));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().message(), "invalid length 12, expected struct CaptureRequest with 13 elements");
}

TEST(CaptureRequestJson, ReadFaults) {
  auto edit = [](std::string_view from, std::string_view to) {
    // Replaces the first occurrence of from in a copy of the expected text; each from must occur
    // in it.
    std::string s(kDefaultRequest);
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    std::string input;
    std::string_view message;
  } cases[] = {
      {edit(R"("schemaVersion":2)", R"("SchemaVersion":2)"),
       "unknown field `SchemaVersion`, expected one of `schemaVersion`, `url`, `output`, `browser`, `headed`, "
       "`environment`, `readiness`, `content`, `credentials`, `network`, `limits`, `verification`, `diagnostics`"},
      {edit(R"("schemaVersion":2)", R"("schemaVersion":3)"), "ok"},
      {edit(R"("schemaVersion":2)", R"("schemaVersion":-2)"), "invalid value: integer `-2`, expected u32"},
      {edit(R"("url":"https://example.com/","output":{"kind":"memory","maxBytes":67108864},"browser":{"kind":"auto"},)",
            R"("output":{"kind":"memory","maxBytes":67108864},)"),
       "missing field `url`"},
      {edit(R"("url":"https://example.com/")", R"("url":"/relative")"), "invalid URL: a relative URL needs a base URL"},
      {edit(R"("diagnostics":{})", R"("diagnostics":{},"diagnostics":{})"), "duplicate field `diagnostics`"},
      {edit(R"("verification":"offline")", R"("verification":"Offline")"),
       "unknown variant `Offline`, expected `static` or `offline`"},
  };
  // A successful read maps to "ok": schemaVersion 3 reads because reading does not validate, a key
  // in the wrong case is refused because unknown request fields are refused, and when both url and
  // browser are missing the fault names url.
  for (const auto& c : cases) {
    auto r = capture_request_from_json(c.input);
    const std::string got = r ? std::string("ok") : r.error().message();
    // The relative URL fault is compared by prefix only, since the text after it comes from the
    // URL parser.
    if (c.message.starts_with("invalid URL")) {
      EXPECT_TRUE(got.starts_with("invalid URL")) << got;
    } else {
      EXPECT_EQ(got, c.message) << c.input;
    }
  }
}

TEST(CaptureRequestJson, OutputTargetForms) {
  const struct {
    std::string_view input;
    std::string_view result;  // the value written back, or the fault message
  } cases[] = {
      {R"({"path":"out.html","conflict":"replace","kind":"file"})",
       R"({"kind":"file","path":"out.html","conflict":"replace"})"},
      {R"({"kind":"file","path":"","conflict":{"uniquify":{}},"maxBytes":5})",
       R"({"kind":"file","path":"","conflict":"uniquify"})"},
      {R"({"kind":"memory","maxBytes":18446744073709551615,"path":"x","other":1})",
       R"({"kind":"memory","maxBytes":18446744073709551615})"},
      {R"(["memory",1024])", R"({"kind":"memory","maxBytes":1024})"},
      {R"(["file","a.html","fail"])", R"({"kind":"file","path":"a.html","conflict":"fail"})"},
      {R"({"kind":"file","path":"a"})", "missing field `conflict`"},
      {R"({"kind":"file","conflict":"fail"})", "missing field `path`"},
      {R"({"kind":"memory"})", "missing field `maxBytes`"},
      {R"({"maxBytes":1})", "missing field `kind`"},
      {R"({"kind":"File","path":"a","conflict":"fail"})", "unknown variant `File`, expected `file` or `memory`"},
      {R"({"kind":"memory","kind":"memory","maxBytes":1})", "duplicate field `kind`"},
      {R"({"kind":"memory","maxBytes":1,"maxBytes":2})", "duplicate field `maxBytes`"},
      {R"(["file","a.html"])", "invalid length 1, expected struct variant CaptureOutput::File with 2 elements"},
      {R"({"kind":"memory","maxBytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"memory","maxBytes":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"([])", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    // Each target is read on its own. Array forms hold the tag, then the variant's fields in
    // order, so ["file","a.html"] gives one field where File needs two.
    auto r = json::read_text(c.input, read_capture_output);
    std::string got;
    if (r) {
      base::BufferSink sink;
      {
        json::Writer w(sink);
        // On success the target is written back, so the expected text also checks normalisation:
        // kind goes first, {"uniquify":{}} becomes "uniquify", fields of the other variant are
        // dropped, and an empty path still reads because only validate_output refuses it.
        write_json(w, *r);
      }
      got = sink.str();
    } else {
      got = r.error().message();
    }
    EXPECT_EQ(got, c.result) << c.input;
  }
}

TEST(CaptureRequestJson, BrowserSelectionForms) {
  const struct {
    std::string_view input;
    std::string_view result;
  } cases[] = {
      {R"({"value":"/usr/bin/chromium","kind":"executable"})", R"({"kind":"executable","value":"/usr/bin/chromium"})"},
      {R"({"kind":"auto","value":null,"extra":[1,2]})", R"({"kind":"auto"})"},
      {R"({"kind":"remote","value":"WS://127.0.0.1:9222/devtools"})",
       R"({"kind":"remote","value":"ws://127.0.0.1:9222/devtools"})"},
      {R"({"kind":"remote","value":"ftp://host/"})", R"({"kind":"remote","value":"ftp://host/"})"},
      {R"(["executable",""])", R"({"kind":"executable","value":""})"},
      {R"({"kind":"auto","value":"x"})", "invalid type: string \"x\", expected unit"},
      {R"({"kind":"executable"})", "missing field `value`"},
      {R"({"kind":"Auto"})", "unknown variant `Auto`, expected one of `auto`, `executable`, `remote`"},
      {R"(["auto",1])", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    // An auto spec with a null value and an extra key reads as plain auto, WS is lower-cased by
    // the URL parser, and an ftp endpoint and an empty executable path both read, since only
    // validation judges them.
    auto r = json::read_text(c.input, read_browser_spec);
    std::string got;
    if (r) {
      base::BufferSink sink;
      {
        json::Writer w(sink);
        write_json(w, *r);
      }
      got = sink.str();
    } else {
      got = r.error().message();
    }
    EXPECT_EQ(got, c.result) << c.input;
  }
  // A remote value that fails URL parsing is refused; only the failure is checked, not the
  // parser's wording.
  auto bad = json::read_text(R"({"kind":"remote","value":"not a url"})", read_browser_spec);
  EXPECT_FALSE(bad);
}

TEST(CaptureRequestBuilderTest, RefusesTextsThatAreNotAbsoluteUrls) {
  auto r = CaptureRequest::builder("not a url");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "kestrane.input.url");
  EXPECT_TRUE(r.error().message.starts_with("invalid capture URL: ")) << r.error().message;
  // The error text must not echo the rejected input.
  EXPECT_EQ(r.error().message.find("not a url"), std::string::npos);
}

// One table row: a starting URL, an edit to the default request, and the expected error JSON.
struct ValidationCase {
  std::string_view name;
  std::string_view url;
  std::function<void(CaptureRequest&)> change;
  std::string_view error_json;  // empty: passes
};

base::Url parse_url(std::string_view text) {
  auto u = base::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// Replaces the browser with a remote spec; the endpoint text must parse as a URL.
void remote(CaptureRequest& r, std::string_view endpoint) { r.browser = BrowserSpec::remote(parse_url(endpoint)); }

TEST(CaptureRequestValidation, RulesInOrder) {
  const ValidationCase cases[] = {
      {"defaults pass", "https://example.com/", [](CaptureRequest&) {}, ""},
      {"schema version first", "javascript:alert(1)", [](CaptureRequest& r) { r.schema_version = 1; },
       R"({"code":"kestrane.input.schema_version","message":"capture request schema version is incompatible","stage":"validation","retryable":false,"details":{"actual":1,"expected":2}})"},
      {"scheme", "javascript:alert(1)", [](CaptureRequest&) {},
       R"({"code":"kestrane.input.url_scheme","message":"URL scheme `javascript` cannot be captured","stage":"validation","retryable":false})"},
      {"file without roots", "file:///tmp/page.html", [](CaptureRequest&) {},
       R"({"code":"kestrane.input.file_root","message":"file capture requires at least one allowed root","stage":"validation","retryable":false})"},
      {"file with a root", "file:///tmp/page.html",
       [](CaptureRequest& r) { r.content.allowed_file_roots.emplace_back("/tmp"); }, ""},
      {"selector with selection scope", "http://example.com/",
       [](CaptureRequest& r) {
         // The rule tests only that a selector is set, so even empty text conflicts with Selection
         // scope.
         r.content.selector = "";
         r.content.scope = policy::CaptureScope::Selection;
       },
       R"({"code":"kestrane.input.selector_scope","message":"choose either a DOM selector or the active selection capture scope","stage":"validation","retryable":false})"},
      {"selection scope alone", "http://example.com/",
       [](CaptureRequest& r) { r.content.scope = policy::CaptureScope::Selection; }, ""},
      {"remote endpoint scheme before other remote rules", "file:///tmp/x",
       [](CaptureRequest& r) {
         r.content.allowed_file_roots.emplace_back("/tmp");
         // The file-root rule is met and tcp is refused, showing the endpoint scheme is checked
         // before the remote file-URL rule.
         remote(r, "tcp://127.0.0.1:9222");
       },
       R"({"code":"kestrane.input.cdp_url","message":"remote browser endpoint must use http, https, ws, or wss","stage":"validation","retryable":false})"},
      {"remote file capture", "file:///tmp/x",
       [](CaptureRequest& r) {
         r.content.allowed_file_roots.emplace_back("/tmp");
         // A wss endpoint passes the scheme rule, so the remote file-URL rule fires next.
         remote(r, "wss://browser.example/devtools");
       },
       R"({"code":"kestrane.input.remote_file","message":"remote browser capture cannot address the coordinator filesystem","stage":"validation","retryable":false})"},
      {"remote with standard network", "https://example.com/", [](CaptureRequest& r) { remote(r, "wss://b/"); },
       R"({"code":"kestrane.input.remote_network_policy","message":"remote browser capture requires the unrestricted network policy","stage":"validation","retryable":false})"},
      {"remote with offline verification", "https://example.com/",
       [](CaptureRequest& r) {
         remote(r, "wss://b/");
         // With the network rule met, the default Offline verification trips the last remote rule.
         r.network = policy::NetworkPolicy::unrestricted();
       },
       R"({"code":"kestrane.input.remote_verification_policy","message":"remote browser capture requires static verification","stage":"validation","retryable":false})"},
      {"remote fully allowed", "https://example.com/",
       [](CaptureRequest& r) {
         remote(r, "http://127.0.0.1:9222");
         r.network = policy::NetworkPolicy::unrestricted();
         // All three remote rules are met, so the request passes.
         r.verification = policy::VerificationMode::Static;
       },
       ""},
      {"executable with empty path", "https://example.com/",
       [](CaptureRequest& r) { r.browser = BrowserSpec::executable(PortablePath("")); }, ""},
      {"zero redirects", "https://example.com/", [](CaptureRequest& r) { r.limits.redirects = 0; }, ""},
      {"zero frame depth", "https://example.com/", [](CaptureRequest& r) { r.limits.frame_depth = 0; },
       R"({"code":"kestrane.input.limit","message":"capture limits must be greater than zero","stage":"validation","retryable":false})"},
      {"zero duration", "https://example.com/", [](CaptureRequest& r) { r.limits.duration = 0; },
       R"({"code":"kestrane.input.limit","message":"capture limits must be greater than zero","stage":"validation","retryable":false})"},
      {"node limit at the maximum", "https://example.com/", [](CaptureRequest& r) { r.limits.nodes = 1000000; }, ""},
      {"node limit above the maximum", "https://example.com/", [](CaptureRequest& r) { r.limits.nodes = 1000001; },
       R"({"code":"kestrane.input.limit","message":"capture DOM node limit exceeds the supported maximum","stage":"validation","retryable":false,"details":{"attempted":1000001,"limit":1000000}})"},
      {"total equal to one resource", "https://example.com/",
       [](CaptureRequest& r) { r.limits.total_resource_bytes = r.limits.resource_bytes; }, ""},
      {"total below one resource", "https://example.com/",
       [](CaptureRequest& r) { r.limits.total_resource_bytes = r.limits.resource_bytes - 1; },
       R"({"code":"kestrane.input.limit","message":"total resource bytes must be at least the individual resource limit","stage":"validation","retryable":false})"},
      {"empty output path", "https://example.com/",
       [](CaptureRequest& r) {
         // An empty path fails the output rule.
         r.output = FileOutput{PortablePath(""), policy::ConflictPolicy::Fail};
       },
       R"({"code":"kestrane.input.output","message":"output path must contain a file name","stage":"validation","retryable":false})"},
      {"output path of one space", "https://example.com/",
       [](CaptureRequest& r) {
         // A single space is not empty, so it passes; validate_output checks only emptiness.
         r.output = FileOutput{PortablePath(" "), policy::ConflictPolicy::Fail};
       },
       ""},
      {"zero memory cap", "https://example.com/", [](CaptureRequest& r) { r.output = MemoryOutput{0}; },
       R"({"code":"kestrane.input.limit","message":"in-memory artifact limit must be greater than zero","stage":"validation","retryable":false})"},
      {"memory cap above the artifact limit", "https://example.com/",
       [](CaptureRequest& r) { r.output = MemoryOutput{67108865}; },
       R"({"code":"kestrane.input.limit","message":"in-memory artifact target exceeds the capture artifact limit","stage":"validation","retryable":false})"},
      {"invalid credentials", "https://example.com/",
       [](CaptureRequest& r) {
         // The test expects a Host header to be refused by the credentials check.
         r.credentials.headers.push_back({"Host", credentials::SecretString("x")});
       },
       R"({"code":"kestrane.input.credentials","message":"request headers contain an invalid, duplicate, or browser-controlled entry","stage":"validation","retryable":false})"},
      {"output before viewport", "https://example.com/",
       [](CaptureRequest& r) {
         r.environment.viewport.scale = 0;
         // Both the output and viewport rules are broken; the output error is reported because
         // that rule runs first.
         r.output = MemoryOutput{0};
       },
       R"({"code":"kestrane.input.limit","message":"in-memory artifact limit must be greater than zero","stage":"validation","retryable":false})"},
      {"zero viewport scale", "https://example.com/", [](CaptureRequest& r) { r.environment.viewport.scale = 0; },
       R"({"code":"kestrane.input.viewport","message":"viewport width, height, and scale must be greater than zero","stage":"validation","retryable":false})"},
      {"unknown time zone", "https://example.com/", [](CaptureRequest& r) { r.environment.timezone = "Mars/Olympus"; },
       R"({"code":"kestrane.config.value","message":"time zone `Mars/Olympus` is invalid: expected an IANA identifier such as Europe/Paris","stage":"validation","retryable":false})"},
      {"viewport before time zone", "https://example.com/",
       [](CaptureRequest& r) {
         r.environment.viewport.width = 0;
         // The viewport error is reported because the viewport rule runs before the time zone
         // rule.
         r.environment.timezone = "utc";
       },
       R"({"code":"kestrane.input.viewport","message":"viewport width, height, and scale must be greater than zero","stage":"validation","retryable":false})"},
      {"time zone before locale", "https://example.com/",
       [](CaptureRequest& r) {
         r.environment.timezone = "+05:00";
         // Both the time zone and the locale are malformed; the time zone error is reported
         // because it is checked first.
         r.environment.locale = "en-";
       },
       R"({"code":"kestrane.config.value","message":"time zone `+05:00` is invalid: expected an IANA identifier such as Europe/Paris","stage":"validation","retryable":false})"},
      {"malformed locale", "https://example.com/", [](CaptureRequest& r) { r.environment.locale = "en-"; },
       R"({"code":"kestrane.config.value","message":"locale `en-` is invalid: expected a language tag such as en-US","stage":"validation","retryable":false})"},
      {"known zone and locale", "https://example.com/",
       [](CaptureRequest& r) {
         r.environment.timezone = "Europe/Paris";
         // The test expects this underscore-and-encoding locale form to be accepted.
         r.environment.locale = "de_DE.UTF-8";
       },
       ""},
  };
  for (const auto& c : cases) {
    CaptureRequest r = default_request(c.url);
    c.change(r);
    // A copy taken before validating shows that validate() does not change the request.
    const CaptureRequest before = r;
    auto result = r.validate();
    EXPECT_EQ(r, before) << c.name;
    // Errors are compared as their full JSON, including stage, retryable and details; details come
    // out in key order (actual before expected) whatever order with_detail added them.
    EXPECT_EQ(result ? std::string() : result.error().to_json(), c.error_json) << c.name;
    auto built = std::move(CaptureRequestBuilder(r)).build();
    // build() must succeed exactly when the case expects no error.
    EXPECT_EQ(built.has_value(), c.error_json.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kestrane::model::request
