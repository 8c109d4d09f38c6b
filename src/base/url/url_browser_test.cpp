// Compares the parser with the browser's own `new URL()` on several hundred inputs, evaluated in one
// headless Chromium run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/url/percent_encoding.hpp"
#include "base/url/url.hpp"
#include "base/url/url_test_cases.hpp"
#include "base/utf8.hpp"
#include "testing/dump_dom.hpp"

namespace kestrane::base {
namespace {

// One case. The order in which build_inputs adds cases is the order of the browser's answers.
struct Input {
  std::string input;
  std::string base;  // empty: none
};

// Hosts tried under a special, a non-special and the file scheme.
const char* const kHosts[] = {
    // IPv4 number forms.
    "127.0.0.1",
    "0x7f.1",
    "0x7F.0x0.0.01",
    "2130706433",
    "017700000001",
    "0177.1",
    "127.0.1",
    "1.2.3.4.",
    "1.2.3.4..",
    "0.0.0.0",
    "0x",
    "0x.0x.0",
    "0xffffffff",
    "4294967295",
    "4294967296",
    "0x100000000",
    "1.2.3.256",
    "1.2.3.0x100",
    "256.1",
    "1.16777215",
    "1.16777216",
    "1.2.65535",
    "1.2.65536",
    "00000000000000000000001.2.3.4",
    "1.2.3.4.5",
    "foo.1",
    "foo.0x1",
    "1.foo",
    "09",
    "08.1",
    "0x1g",
    "1e1",
    "0X7F.1",
    "0x7f.1.",
    ".1.2.3.4",
    // IPv6.
    "[::1]",
    "[::]",
    "[0::0]",
    "[::ffff:127.0.0.1]",
    "[::ffff:7f00:1]",
    "[64:ff9b::7f00:1]",
    "[fe80::1%25eth0]",
    "[1:2:3:4:5:6:7:8]",
    "[1:2:3:4:5:6::]",
    "[::2:3:4:5:6:7:8]",
    "[1:0:0:0:0:0:0:0]",
    "[0:0:1:0:0:1:0:0]",
    "[1::1.2.3.4]",
    "[::1.2.3.4.5]",
    "[FFFF::FFFF]",
    "[::0:0:0:0:0:0:1]",
    "[1:2:3:4:5:6:7:8::]",
    "[::1]:0",
    "[::1]:65535",
    "[0001:0002::]",
    "[::1:2:3:4:5]",
    "[1:2::3:4:5:6:7:8]",
    "[::ffff:1.2.3]",
    "[::01.2.3.4]",
    "[::1.2.3.255]",
    "[::1.2.3.256]",
    "[1:2:3:4:5:6:7:1.2.3.4]",
    "[:::]",
    "[::1",
    "::1]",
    "[[::1]]",
    // International and unusual domain names.
    "münchen.de",
    "MÜNCHEN.DE",
    "faß.de",
    "straße.example",
    "xn--mnchen-3ya.de",
    "XN--MNCHEN-3YA.DE",
    "xn--",
    "xn--a",
    "xn--a.xn--nxa",
    "☃.net",
    "💩.la",
    "ａｂｃ.com",
    "例え.テスト",
    "пример.рф",
    "مثال.إختبار",
    "a.b\u200dc",
    "ab\u00ad",
    "\u2168.example",
    "ı.example",
    "İ.example",
    "a\u3002b",
    "a．b",
    "a｡b",
    "xn--ls8h.la",
    "1.2.3.４",
    "０Ｘ７ｆ.1",
    "%E2%98%83.net",
    "%ef%bc%85",
    "a%2Eb",
    "exa%mple",
    "ex%2fample",
    "ex%3Aample",
    "ex%5bample",
    "%00",
    "a\u0300",
    "\u0300a",
    "-.example",
    "a-.example",
    "ab--c.example",
    "_dmarc.example",
    "a*b",
    "a!b",
    "a$b",
    "a&b",
    "a'b",
    "a(b",
    "a+b",
    "a,b",
    "a;b",
    "a=b",
    "a{b",
    "a}b",
    "a~b",
    "a\"b",
    "a`b",
    "a%7Cb",
    "Example.COM.",
    "localhost",
    "LOCALHOST",
    "a..b",
    "..",
    "%2e",
    "\u05d0\u05d1.example",
    "a\u05d0.example",
    "1\u05d0.example",
    "\u0661\u06f1.example",
    "ǅ.example",
    "\u00df\u03c2.example",
};

// Collects the shared parse and failure cases, each host under three schemes, the absolute inputs
// and the relative pairs. The index of each input must match the index of its answer from the
// browser, so nothing may reorder the list once the script is built from it.
std::vector<Input> build_inputs() {
  std::vector<Input> inputs;
  // A null base in the shared cases becomes "", which the rest of the test reads as no base.
  for (const auto& c : url_cases::kParseCases) inputs.push_back({c.input, c.base ? c.base : ""});
  for (const auto& c : url_cases::kFailureCases) inputs.push_back({c.input, c.base ? c.base : ""});
  for (const char* host : kHosts) {
    for (const char* scheme : {"http://", "foo://", "file://"})
      inputs.push_back({std::string(scheme) + host + "/x", ""});
  }
  const char* const absolute[] = {
      // User information.
      "http://user@h/",
      "http://user:pass@h/",
      "http://us:er:pa@h/",
      "http://u%40@h/",
      "http://ü:ñ@h/",
      "http://@h/",
      "http://:@h/",
      "http://a b:c d@h/",
      "http://user:p#ss@h/",
      "http://user:p?ss@h/",
      "http://user:p/ss@h/",
      "http://u\\ser@h/",
      "foo://user:pass@h/",
      "foo://u\\ser@h/",
      "file://user@h/",
      "http://a@b@c@d/",
      "http://%zz@h/",
      "http://u%3Ap@h/",
      "http://user:pass@h:8080/",
      "wss://:@h/",
      "foo://@h/",
      "foo://user@/",
      "http://u\"s<e>r`{}:p@h/",
      // Whitespace and controls.
      " http://h/",
      "\thttp://h/",
      "http://h/ a",
      "http://h/\ta",
      "http://h /",
      "http:// h/",
      "ht\ntp://h/",
      "http://h/#a b",
      "http://h/?a b",
      "http://h/a\x01"
      "b",
      "\x0chttp://h/\x0c",
      "http://h/\u00a0",
      "\u3000http://h/",
      "http://h/ ",
      "http://h/? ",
      "http://h/# ",
      "foo:a ",
      "foo:a b?c d#e f",
      "http://h\x01/",
      "foo://h\x01/",
      // Backslashes.
      "http:\\\\h\\a",
      "http:/\\h/a",
      "http:\\/h/a",
      "https:\\h",
      "http://h\\a\\b?c\\d#e\\f",
      "foo:\\\\h\\a",
      "foo://h\\a",
      "file:\\\\h\\a",
      "file:\\\\\\c:\\a",
      "ws:\\\\h",
      // Dot segments.
      "http://h/a/..",
      "http://h/a/../",
      "http://h/..",
      "http://h/../../a",
      "http://h/a/%2E%2e",
      "http://h/a/.%2e/b",
      "http://h/a/%2e./b",
      "http://h/a/..%2f",
      "http://h/a/%2e%2f..",
      "http://h/./",
      "http://h/a/./b/.",
      "foo://h/a/../b",
      "foo:/a/./b/..",
      "foo:a/../b",
      "http://h/a?b/../c",
      "http://h/a#b/../c",
      "foo:/.//a",
      "foo:/..//a/..",
      "foo://h//a/../..",
      "http://h/a/....",
      // File URLs.
      "file:",
      "file:/",
      "file://",
      "file:///",
      "file:////",
      "file://///x",
      "file:c:",
      "file:/c:",
      "file://c:",
      "file:///c:",
      "file:///c|",
      "file:///c:/../d:/",
      "file:///C:/a/..",
      "file:///C:/a/../..",
      "file:///C:",
      "file://localhost",
      "file://localhost/C:/x",
      "file://localhost:/",
      "file://h/C:/x",
      "file:///x/../C:/y",
      "file:?q",
      "file:#f",
      "file:///a?b#c",
      "file:///a b",
      "file://h/a\\b",
      "file:.",
      "file:..",
      "file:/a/../b",
      "file:///%2e%2e/x",
      "file://h:0/",
      "file:///C%3A/x",
      "file:///C%7C/x",
      "file:///c:/x/../../..",
      "file:/C|/x",
      "file://C|/x",
      "file://ab:/x",
      "file:///a:/",
      "file:///1:/",
      // Schemes.
      "HtTp://h",
      "h-t.t+p://h",
      "1http://h",
      "+http://h",
      "a:",
      "a:/",
      "a://",
      "a:///",
      "http:",
      "https:",
      "ws:",
      "wss://h:443/",
      "ftp://h:21",
      "ws://h:443",
      "javascript:alert(1)",
      "JAVASCRIPT:x",
      "about:blank",
      "blob:https://h/u",
      "data:,",
      "data:text/plain;base64,SGk=",
      "urn:isbn:123",
      "mailto:a@b?subject=x y",
      "tel:+1-555",
      "sc://ñ",
      "sc:\\../",
      "sc::a@example.net",
      "non-spec:/.//",
      "non-spec:/..//",
      "non-spec:/a/..//",
      "non-spec:/.//path",
      // Ports.
      "http://h:0/",
      "http://h:1/",
      "http://h:00000000000000000000080/",
      "http://h:65535/",
      "http://h:65536",
      "http://h: 80/",
      "http://h:+80/",
      "http://h:8080:8080/",
      "foo://h:65536/",
      "foo://h:99999999999999999999999/",
      "https://h:0443/",
      "http://[::1]:80/",
      "ws://h:0080",
      "http://h:80a",
      "foo://h:/",
      "foo://:80/",
      // Queries, fragments and paths.
      "http://h/?'",
      "foo://h/?'",
      "http://h/?\"",
      "http://h/?`{}|^",
      "http://h/#`{}|^",
      "http://h/?%",
      "http://h/?%2",
      "http://h/?é#é",
      "http://h/?\U0001F600",
      "http://h/#a\x01"
      "b",
      "http://h/??##",
      "http://h/?a=1&b=2#c=3",
      "foo:x?y#z",
      "http://h/{}^`|\"<>[]",
      "http://h/%",
      "http://h/e\u0301",
      "http://h/;a=b",
      "http://h/@:",
      "foo:/{}^`|\"<>",
      "foo:{}^`|\"<>",
      "http://h/\x7f?\x7f#\x7f",
  };
  for (const char* input : absolute) inputs.push_back({input, ""});
  // Each pair is parsed through the overload that takes the base as text, so both the base and the
  // input must parse for a success.
  const Input relative[] = {
      {"\\\\h\\a", "http://x/"},     {"\\a", "http://x/b/c"},   {"..\\a", "http://x/b/c/d"},
      {"..\\a", "foo://x/b/c"},      {"x", "file:///a/b"},      {"/x", "file://h/a"},
      {"C:", "file:///D:/x"},        {"c:/y", "file://h/a"},    {"//", "file:///a"},
      {"///x", "file://h/a"},        {"?x", "foo:a"},           {"", "foo:a?b#c"},
      {"#", "http://h/a?b#c"},       {"?", "http://h/a?b#c"},   {"/", "foo://h/a"},
      {"//x", "foo://h/a"},          {"x:", "http://h/"},       {"a:b", "http://h/"},
      {"http:", "http://h/a"},       {"https:", "http://h/a"},  {"file:", "file:///a/b?q"},
      {"file:x", "file:///a/b"},     {"file:/x", "file://h/a"}, {"..", "file://h/"},
      {"/c:/x", "file:///d:/y"},     {"x", "http://h"},         {"./", "http://h/a/b"},
      {"ä", "http://h/a"},           {"%2e/x", "http://h/a/b"}, {"\t ?q \n", "http://h/a"},
      {"x y", "foo:/a/b"},           {"//ü", "http://h/"},      {"//[::1]:8", "https://h/"},
      {"?a'b", "https://h/"},        {"?a'b", "foo://h/"},      {"#x", "data:,y"},
      {"../../../../x", "foo:/a/b"}, {"/..//x", "foo:/a"},      {"x", "sc:/a/b"},
      {"//h:99999/", "http://x/"},
  };
  for (const auto& r : relative) inputs.push_back(r);
  return inputs;
}

// Inputs on which Chromium departs from the URL Standard; the parser follows the standard, and the
// expected value here is the standard's (nullptr: failure).
struct Exclusion {
  const char* input;
  const char* base;
  // The href the URL Standard gives, compared with ours instead of the browser's answer; nullptr
  // means the parse must fail.
  const char* href;
  // Shown in the failure message; one of the shared reason strings below.
  const char* reason;
};

constexpr const char* kPipeInPath = "Chromium escapes \"|\" in paths; it is not in the path percent-encode set";
constexpr const char* kQuoteInQuery =
    "Chromium escapes \"'\" in every query; only special URLs use the special-query set";
constexpr const char* kDriveLetter = "Chromium on Linux has none of the Windows drive letter rules of file URLs";
constexpr const char* kLocalhost = "Chromium keeps \"localhost\" as a file URL's host instead of the empty host";
constexpr const char* kFileSlashes = "Chromium collapses extra slashes after \"file://\" into the empty host";
constexpr const char* kSpaceInHost = "a space is a forbidden host code point; Chromium escapes it as %20";
constexpr const char* kStarInHost = "\"*\" is allowed in a domain; Chromium escapes it as %2A";
constexpr const char* kAceLabel =
    "UTS #46 decodes and validates \"xn--\" labels; Chromium lets ASCII hosts skip IDNA processing";
constexpr const char* kIpv4InIpv6Zero = "a leading zero in an IPv4 part of an IPv6 address fails; Chromium allows it";
constexpr const char* kOpaqueHostUnicode =
    "an opaque host is only percent-encoded; Chromium applies IDNA checks to non-ASCII opaque hosts";
constexpr const char* kBackslashNonSpecial = "\"\\\" separates path segments only in special URLs";

// Matched by find_exclusion on the exact input and base text. An entry only takes effect when that
// pair is among the built inputs. Each matched input is checked against its expected href and left
// out of the compared count.
const Exclusion kExclusions[] = {
    {"http://a/{}`|", "", "http://a/%7B%7D%60|", kPipeInPath},
    {"http://h/{}^`|\"<>[]", "", "http://h/%7B%7D%5E%60|%22%3C%3E[]", kPipeInPath},
    {"foo:/{}^`|\"<>", "", "foo:/%7B%7D%5E%60|%22%3C%3E", kPipeInPath},
    {"foo://a/?q=a'b", "", "foo://a/?q=a'b", kQuoteInQuery},
    {"foo://h/?'", "", "foo://h/?'", kQuoteInQuery},
    {"?a'b", "foo://h/", "foo://h/?a'b", kQuoteInQuery},
    {"file:///C|/x", "", "file:///C:/x", kDriveLetter},
    {"file:/C|/x", "", "file:///C:/x", kDriveLetter},
    {"file://C|/x", "", "file:///C:/x", kDriveLetter},
    {"file://C:/x", "", "file:///C:/x", kDriveLetter},
    {"file://c:", "", "file:///c:", kDriveLetter},
    {"file:///c|", "", "file:///c:", kDriveLetter},
    {"file:///C:/../..", "", "file:///C:/", kDriveLetter},
    {"file:///C:/a/../..", "", "file:///C:/", kDriveLetter},
    {"file:///c:/x/../../..", "", "file:///c:/", kDriveLetter},
    {"file:///c:/../d:/", "", "file:///c:/d:/", kDriveLetter},
    {"/x", "file:///C:/a", "file:///C:/x", kDriveLetter},
    {"C|/x", "file:///D:/a", "file:///C:/x", kDriveLetter},
    {"file://localhost/x", "", "file:///x", kLocalhost},
    {"file://LOCALHOST/x", "", "file:///x", kLocalhost},
    {"file://localhost", "", "file:///", kLocalhost},
    {"FILE://LOCALHOST", "", "file:///", kLocalhost},
    {"file:////", "", "file:////", kFileSlashes},
    {"file:////x", "", "file:////x", kFileSlashes},
    {"file://///x", "", "file://///x", kFileSlashes},
    {"http://a b/", "", nullptr, kSpaceInHost},
    {"http://h /", "", nullptr, kSpaceInHost},
    {"http:// h/", "", nullptr, kSpaceInHost},
    {"http://a*b/x", "", "http://a*b/x", kStarInHost},
    {"file://a*b/x", "", "file://a*b/x", kStarInHost},
    {"http://xn--a/", "", nullptr, kAceLabel},
    {"http://xn--/x", "", nullptr, kAceLabel},
    {"file://xn--/x", "", nullptr, kAceLabel},
    {"http://xn--a/x", "", nullptr, kAceLabel},
    {"file://xn--a/x", "", nullptr, kAceLabel},
    {"http://xn--a.xn--nxa/x", "", nullptr, kAceLabel},
    {"file://xn--a.xn--nxa/x", "", nullptr, kAceLabel},
    {"http://[::1.2.3.04]/", "", nullptr, kIpv4InIpv6Zero},
    {"http://[::01.2.3.4]/x", "", nullptr, kIpv4InIpv6Zero},
    {"foo://[::01.2.3.4]/x", "", nullptr, kIpv4InIpv6Zero},
    {"file://[::01.2.3.4]/x", "", nullptr, kIpv4InIpv6Zero},
    {"foo://пример.рф/x", "", "foo://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/x", kOpaqueHostUnicode},
    {"foo://a.b\u200dc/x", "", "foo://a.b%E2%80%8Dc/x", kOpaqueHostUnicode},
    {"foo://a\u0300/x", "", "foo://a%CC%80/x", kOpaqueHostUnicode},
    {"foo://\u0300a/x", "", "foo://%CC%80a/x", kOpaqueHostUnicode},
    {"..\\a", "foo://x/b/c", "foo://x/b/..\\a", kBackslashNonSpecial},
};

// A JavaScript string literal in plain ASCII: the page's encoding cannot alter it and no "</script>"
// can close the element early.
std::string js_string(std::string_view utf8) {
  std::string out = "\"";
  char buf[16];
  // The loop has no increment of its own; utf8_decode_one must move i past the code point it
  // reads.
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = utf8_decode_one(utf8, i);
    if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
      out.push_back(static_cast<char>(cp));
    } else {
      std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

// The input with controls and non-ASCII shown as escapes, for failure messages.
std::string readable(std::string_view text) {
  std::string js = js_string(text);
  std::string out;
  for (std::size_t i = 0; i < js.size(); ++i) {
    if (js.compare(i, 3, "\\u{") == 0) {
      const std::size_t close = js.find('}', i);
      const unsigned long cp = std::stoul(js.substr(i + 3, close - i - 3), nullptr, 16);
      if (cp > 0x20 && cp < 0x7f) {
        out.push_back(static_cast<char>(cp));
        // Jumping to the "}" lets the loop's own increment step past it.
        i = close;
        continue;
      }
    }
    out.push_back(js[i]);
  }
  return out;
}

// What both sides report: parse success, the href, the host with any port, and the explicit port
// as decimal text, "" when there is none.
struct Outcome {
  bool ok = false;
  std::string href;
  std::string host;
  std::string port;
};

Outcome ours(const Input& in) {
  // An empty base selects the one-argument parse; any other base text is parsed first by the
  // two-argument overload.
  auto url = in.base.empty() ? Url::parse(in.input) : Url::parse(in.input, in.base);
  // A failed parse gives a default Outcome: ok false and empty strings.
  if (!url) return {};
  // port() has no value for a default or missing port, which gives "", as the browser's u.port
  // does.
  return {true, url->href(), url->host(), url->port() ? std::to_string(*url->port()) : ""};
}

std::string describe(const Outcome& o) {
  if (!o.ok) return "failure";
  return o.href + " (host \"" + o.host + "\", port \"" + o.port + "\")";
}

// Always returns at least one part: "" gives [""] and "a,,b" gives ["a", "", "b"]. The separator
// never ends up inside a field.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Linear scan over kExclusions. Both sides use "" for no base, so plain string equality matches
// them.
const Exclusion* find_exclusion(const Input& in) {
  for (const auto& e : kExclusions) {
    if (in.input == e.input && in.base == e.base) return &e;
  }
  return nullptr;
}

TEST(UrlAgainstChromium, AgreesWithTheBrowser) {
  const std::vector<Input> inputs = build_inputs();
  // Guards against a run that compares only a handful of inputs and still passes.
  ASSERT_GE(inputs.size(), 300u);

  std::string script = "const cases = [\n";
  for (const auto& in : inputs) {
    // Each row is a JavaScript array [input, base], with null for no base. js_string keeps any
    // input text from breaking the script.
    script += "[" + js_string(in.input) + "," + (in.base.empty() ? "null" : js_string(in.base)) + "],\n";
  }
  // The page returns one string. For each case it gives the href, host and port, each passed
  // through encodeURIComponent and joined by ",", or "x" when the constructor throws. Cases are
  // joined by ";". encodeURIComponent escapes both separators, so neither can occur inside a
  // field.
  script +=
      "];\n"
      "return cases.map(([input, base]) => {\n"
      "  try {\n"
      "    const u = base === null ? new URL(input) : new URL(input, base);\n"
      "    return [u.href, u.host, u.port].map(encodeURIComponent).join(',');\n"
      "  } catch (e) { return 'x'; }\n"
      "}).join(';');\n";
  auto json = testing::evaluate_in_chromium(script);
  ASSERT_TRUE(json) << json.error();
  // A JSON string holding only the characters encodeURIComponent leaves, so no escapes to undo.
  ASSERT_TRUE(json->size() >= 2 && json->front() == '"' && json->back() == '"');
  // Drops the surrounding quotes and splits into one answer per case, in the order of inputs.
  const std::vector<std::string> answers = split(json->substr(1, json->size() - 2), ';');
  // A count mismatch would pair answers with the wrong inputs, so the test stops here.
  ASSERT_EQ(answers.size(), inputs.size());

  std::size_t compared = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    const Outcome mine = ours(in);
    if (const Exclusion* e = find_exclusion(in)) {
      // An excluded input is compared only with the standard's expected result. The browser's
      // answer is ignored and the case is not counted.
      EXPECT_EQ(mine.ok ? mine.href : "failure", e->href ? e->href : "failure")
          << "input " << readable(in.input) << " (the browser differs: " << e->reason << ")";
      continue;
    }
    // Stays a failure (ok false, empty strings) when the answer is "x", which splits into a single
    // field.
    Outcome theirs;
    if (const std::vector<std::string> fields = split(answers[i], ','); fields.size() == 3) {
      // Each field is decoded once to undo encodeURIComponent. An href holding "%20" arrives as
      // "%2520" and decodes back to "%20", because percent_decode never rescans what it produced.
      theirs = {true, percent_decode(fields[0]), percent_decode(fields[1]), percent_decode(fields[2])};
    }
    ++compared;
    // Two failures compare equal, since both Outcomes then hold false and empty strings. A success
    // must match in href, host and port.
    EXPECT_TRUE(mine.ok == theirs.ok && mine.href == theirs.href && mine.host == theirs.host &&
                mine.port == theirs.port)
        << "input " << readable(in.input) << (in.base.empty() ? "" : " against " + in.base)
        << "\n  ours:    " << describe(mine) << "\n  browser: " << describe(theirs);
  }
  // Excluded inputs do not count, so this floor applies only to inputs checked against the browser
  // itself.
  EXPECT_GE(compared, 300u);
  // Reports the number compared as a property of the test result.
  RecordProperty("compared", static_cast<int>(compared));
}

}  // namespace
}  // namespace kestrane::base
