// Pages whose own content security policy keeps styles or images from applying: the artifact shows what
// the live page showed, refused content left out and allowed content (a nonce, a report-only policy)
// kept as it applied.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "document/artifact/inspect.hpp"
#include "tests/e2e/capture_fixture.hpp"

namespace kestrane::e2e {
namespace {

constexpr const char* kPolicy = "default-src 'self'; style-src 'self' 'nonce-k1'; img-src 'self'";
constexpr const char* kRefusedWarning = "kestrane.csp.refused";

struct PolicyCase {
  std::string name;
  std::string header;  // the header carrying the policy; empty: a meta element in the head carries it
  std::string head;    // markup at the end of the head
  std::string body;    // markup after the paragraph
  std::string paragraph = "<p>Refused styles leave this black</p>";
  bool refused = true;  // the policy refused something, and the capture says so
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kRed = "p{color:red;font-size:48px}";

std::vector<PolicyCase> policy_cases() {
  const std::string enforce = "Content-Security-Policy";
  return {
      {"InlineStyleElement", enforce, std::string("<style>") + kRed + "</style>", ""},
      {"DataStylesheet", enforce, std::string("<link rel=stylesheet href=\"data:text/css,") + kRed + "\">", ""},
      {"CrossOriginStylesheet", enforce, "<link rel=stylesheet href=\"{other}/red.css\">", ""},
      {"ImportInAllowedStylesheet", enforce, "<link rel=stylesheet href=\"/importing.css\">", ""},
      {"DataImage", enforce, "", "<img alt=\"a red square\" width=\"60\" height=\"60\" src=\"{red-png}\">"},
      {"CrossOriginImage", enforce, "",
       "<img alt=\"a red square\" width=\"60\" height=\"60\" src=\"{other}/red.png\">"},
      {"MetaPolicy", "", std::string("<style>") + kRed + "</style>", ""},
      {"NonceAllowedStyle", enforce, std::string("<style nonce=\"k1\">") + kRed + "</style>", "", {}, false},
      {"ReportOnly",
       "Content-Security-Policy-Report-Only",
       std::string("<style>") + kRed + "</style><link rel=stylesheet href=\"{other}/red.css\">",
       "<img alt=\"a red square\" width=\"60\" height=\"60\" src=\"{red-png}\">",
       {},
       false},
  };
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class PagePolicyE2eTest : public CaptureE2eTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PagePolicyE2eTest, ArtifactShowsWhatThePolicyLetTheLivePageShow) {
  const PolicyCase& c = GetParam();
  const std::string red_png = solid_png(60, {255, 0, 0, 255});
  // The same server under another host name is another origin, which 'self' does not allow.
  const std::string other = server.url("", "localhost");
  server.serve("/red.css", kRed, "text/css");
  server.serve("/red.png", red_png, "image/png");
  server.serve("/importing.css", "@import url(\"" + other + "/red.css\");\nbody{margin:20px}", "text/css");
  std::string markup =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>policy</title>" +
      (c.header.empty() ? std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + kPolicy + "\">"
                        : std::string()) +
      "<style nonce=\"k1\">body{font:20px/1.4 \"Liberation Sans\",sans-serif;color:#000}</style>" + c.head +
      "</head><body>" + c.paragraph + c.body + "</body></html>";
  replace_all(markup, "{other}", other);
  replace_all(markup, "{red-png}", "data:image/png;base64," + base::base64_encode(red_png));
  testing::HttpReply reply;
  reply.body = markup;
  if (!c.header.empty()) reply.headers.emplace_back(c.header, kPolicy);
  server.serve("/page.html", reply);

  const fs::path destination = out / "page.html";
  CaptureRequest request = request_for(server.url("/page.html"), "default", destination);
  request.limits.duration = 120000;  // the capture's offline proof included, on a loaded machine
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  auto manifest = document::inspect_html(bytes);
  ASSERT_TRUE(manifest) << manifest.error();
  const auto& codes = manifest->warning_codes;
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kRefusedWarning), c.refused ? 1 : 0);
  EXPECT_EQ(failed_records(*manifest), "");

  ScreenshotOptions shot{kViewportWidth, kViewportHeight, {"--virtual-time-budget=5000"}};
  auto live = screenshot(server.url("/page.html"), shot);
  ASSERT_TRUE(live) << live.error();
  server.stop();
  auto offline = screenshot("file://" + destination.string(), shot);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(differing_pixel_share(*live, *offline, 0), 0.0);
}

std::string case_name(const ::testing::TestParamInfo<PolicyCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Pages, PagePolicyE2eTest, ::testing::ValuesIn(policy_cases()), case_name);

}  // namespace
}  // namespace kestrane::e2e
