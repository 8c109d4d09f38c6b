#include "cli/output/render.hpp"

#include <gtest/gtest.h>

#include "cli/output/text.hpp"

namespace kestrane::cli::output {
namespace {

TEST(TerminalTextTest, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Chromium 120.0", "Chromium 120.0"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // printable UTF-8 stays
      {"a\x1b[2Jb", "a\\x1b[2Jb"},                               // ESC
      {"line\nbreak\ttab\x7f", "line\\x0abreak\\x09tab\\x7f"},   // C0 and DEL
      {"csi\xc2\x9b"
       "31m",
       "csi\\u{9b}31m"},  // C1 as a code point
      {"raw\x9b"
       "31m",
       "raw\\x9b31m"},                   // a lone C1 byte (not UTF-8)
      {"cut\xe2\x9c", "cut\\xe2\\x9c"},  // a truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
  EXPECT_EQ(display_url("https://u:p@example.com/?token=1&q=2"),
            "https://%3Credacted%3E:%3Credacted%3E@example.com/?token=%3Credacted%3E&q=2");
  EXPECT_EQ(labelled_line("verified", kGreen, true, "x"), "\x1b[32mverified\x1b[0m: x\n");
  EXPECT_EQ(labelled_line("verified", kGreen, false, "x"), "verified: x\n");
}

model::BrowserDoctorReport doctor_report() {
  model::BrowserDoctorReport report;
  report.collector = {true, "1.5", std::nullopt, {}, {}};
  report.output = {"/work", true, true, false, std::nullopt};
  report.network = {"standard", true, false, true};
  return report;
}

TEST(DoctorRenderTest, HumanLines) {
  model::BrowserDoctorReport report = doctor_report();
  {
    BufferStream out;
    ASSERT_TRUE(render_json_or_doctor(report, false, out));
    EXPECT_EQ(out.str(),
              "ready: false\n"
              "collector: compatible=true host=1.5 missing=\n"
              "output: /work writable=true create=true replace=false\n"
              "network: standard loopback=true private=false redirects=true\n");
  }
  model::BrowserInfo browser;
  browser.product = model::BrowserProduct::Chrome;
  browser.version = "120\x1b]0;x\x07";
  browser.source = model::BrowserSource::Remote;
  report.selected = browser;
  report.ready = true;
  report.collector.missing_capabilities = {"a", "b"};
  report.recovery = {{"kestrane.browser.install", "Install it.", "", {}},
                     {"kestrane.browser.install", "", "kestrane", {"browser", "install"}},
                     {"kestrane.x", "", "kestrane", {}}};
  BufferStream out;
  ASSERT_TRUE(render_json_or_doctor(report, false, out));
  EXPECT_EQ(out.str(),
            "ready: true\n"
            "browser: Chrome 120\\x1b]0;x\\x07 (Remote)\n"
            "collector: compatible=true host=1.5 missing=a,b\n"
            "output: /work writable=true create=true replace=false\n"
            "network: standard loopback=true private=false redirects=true\n"
            "recovery: kestrane.browser.install: Install it.\n"
            "recovery: kestrane browser install\n"
            "recovery: kestrane \n");
}

TEST(DoctorRenderTest, JsonIsOneLineAndWriteFailuresAreStdoutErrors) {
  BufferStream out;
  ASSERT_TRUE(render_json_or_doctor(doctor_report(), true, out));
  EXPECT_TRUE(out.str().starts_with("{\"schemaVersion\":2,\"ready\":false,")) << out.str();
  EXPECT_EQ(out.str().find('\n'), out.str().size() - 1);

  // A writer failing on the second line keeps the first.
  BufferStream second(1);
  auto failed = render_json_or_doctor(doctor_report(), false, second);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.output.stdout");
  EXPECT_EQ(failed.error().message, "failed to write stdout: injected write failure");
  EXPECT_EQ(second.str(), "ready: false\n");

  BufferStream none(0);
  auto json_failed = render_json_or_doctor(doctor_report(), true, none);
  ASSERT_FALSE(json_failed);
  EXPECT_EQ(json_failed.error().message, "failed to write JSON output: injected write failure");
}

TEST(BrowserRenderTest, OperationLinesAndJson) {
  model::BrowserOperationResult result;
  result.cache_dir = "/cache";
  result.action = model::BrowserAction::Install;
  struct Case {
    model::BrowserAction action;
    std::optional<std::string> revision;
    std::string line;
  };
  for (const auto& c :
       std::vector<Case>{{model::BrowserAction::Install, "1654411", "installed managed Chromium revision 1654411\n"},
                         {model::BrowserAction::Install, std::nullopt, "installed managed Chromium cache /cache\n"},
                         {model::BrowserAction::Remove, "7", "removed managed Chromium revision 7\n"}}) {
    result.action = c.action;
    result.revision = c.revision;
    BufferStream out;
    ASSERT_TRUE(render_browser_operation(result, false, out));
    EXPECT_EQ(out.str(), c.line);
  }
  BufferStream json;
  result.action = model::BrowserAction::List;
  result.revision.reset();
  ASSERT_TRUE(render_browser_operation(result, true, json));
  EXPECT_EQ(json.str(), "{\"schemaVersion\":2,\"action\":\"list\",\"cacheDir\":\"/cache\"}\n");

  model::BrowserInfo remote;
  remote.product = model::BrowserProduct::Chrome;
  remote.version = "120";
  remote.source = model::BrowserSource::Remote;
  model::BrowserInfo local;
  local.version = "156";
  local.executable_path = model::PortablePath("/usr/bin/chromium");
  result.candidates = {{remote, model::BrowserCandidateState::Selected, "kestrane.browser.remote", 0, 0},
                       {local, model::BrowserCandidateState::Shadowed, "", 1, 2}};
  BufferStream table;
  ASSERT_TRUE(render_browser_operation(result, false, table));
  EXPECT_EQ(table.str(),
            "0\tSelected\tChrome 120\t<remote>\t0 leases\tkestrane.browser.remote\n"
            "1\tShadowed\tChromium 156\t/usr/bin/chromium\t2 leases\t\n");
  BufferStream listing;
  ASSERT_TRUE(render_browser_list(result, listing));
  EXPECT_EQ(listing.str(), "Selected Chrome 120 <remote>\nShadowed Chromium 156 /usr/bin/chromium\n");
}

TEST(ManifestRenderTest, HumanSummary) {
  model::ArtifactManifest m;
  m.generator = {"kestrane", "0.0.6"};
  m.source.final_url = model::RedactedUrl("https://example.com/?token=%3Credacted%3E");
  m.captured_at = *base::UtcTime::from_unix(1700000000, 250000000);
  m.browser.version = "156.0";
  m.browser.protocol_version = "1.3";
  m.environment.viewport = {800, 600, 2};
  m.frames = 3;
  m.resources = {5, 4, 1, 0, 0, 1234};
  m.verification_mode = model::policy::VerificationMode::Offline;
  BufferStream out;
  ASSERT_TRUE(render_artifact_manifest(out, m));
  const std::string zeros(64, '0');
  EXPECT_EQ(out.str(),
            "format: Kestrane HTML v2 (schema 2)\n"
            "source: https://example.com/?token=%3Credacted%3E\n"
            "captured: 2023-11-14T22:13:20.250+00:00\n"
            "generator: kestrane 0.0.6\n"
            "browser: Chromium 156.0 (System, CDP 1.3)\n"
            "environment: 800x600@2, en-US, UTC, Light, Reduce\n"
            "policy sha256: " +
                zeros +
                "\n"
                "frames: 3\n"
                "resources: 5 discovered, 4 embedded (1234 bytes), 1 external, 0 omitted, 0 failed\n"
                "warnings: none\n"
                "structural repair: applied=false\n"
                "verification mode: Offline\n");
  m.captured_at = *base::UtcTime::from_unix(1700000000, 1000);
  m.warning_codes = {"a", "b"};
  m.structural_repair = {true, model::ContentDigest()};
  BufferStream second;
  ASSERT_TRUE(render_artifact_manifest(second, m));
  EXPECT_NE(second.str().find("captured: 2023-11-14T22:13:20.000001+00:00\n"), std::string::npos);
  EXPECT_NE(second.str().find("warnings: a, b\n"), std::string::npos);
  EXPECT_NE(second.str().find("structural repair: applied=true sha256:" + zeros + "\n"), std::string::npos);
}

TEST(WriteJsonTest, AFailedLineFeedIsAStdoutWriteError) {
  model::BrowserOperationResult result;
  // One write per JSON token run, then the line feed: fail exactly at the line feed.
  BufferStream probe;
  ASSERT_TRUE(write_json(probe, result));
  std::size_t writes = 0;
  for (;; ++writes) {
    BufferStream attempt(writes);
    if (write_json(attempt, result)) break;
  }
  BufferStream at_newline(writes - 1);
  auto failed = write_json(at_newline, result);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.output.stdout");
  EXPECT_EQ(failed.error().message, "failed to write stdout: injected write failure");
  EXPECT_EQ(at_newline.str() + "\n", probe.str());
}

}  // namespace
}  // namespace kestrane::cli::output
