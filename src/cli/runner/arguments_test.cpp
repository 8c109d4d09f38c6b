/*
 * Exercises the runner argument helpers together with the capture plan, progress lines and result
 * routing that the capture and diagnostics headers declare. Most tests are tables: each case feeds
 * one text, flag set or event through a single call and compares the returned value, error code
 * and exact message. base_request builds a fresh request for every case, so flags from one case
 * cannot carry into the next. BufferStream collects what would go to stdout or stderr, and one
 * built with zero capacity makes writes fail.
 */
#include "cli/runner/arguments.hpp"

#include <gtest/gtest.h>

#include "storage/memory_writer.hpp"
#include "testing/core/test_support.hpp"

#include "cli/runner/capture.hpp"
#include "cli/runner/diagnostics.hpp"

namespace kestrane::cli::runner {
namespace {

TEST(ParseDurationTest, UnitsAndRefusals) {
  struct Case {
    std::string text;
    std::uint64_t millis;
  };
  // A bare number is seconds ("30" gives 30000 ms), and fractions scale by the unit: "1.5m" is 90
  // s, so 90000 ms.
  for (const auto& c : std::vector<Case>{{"30", 30000}, {"1.5m", 90000}, {"250ms", 250}, {"2h", 7200000}}) {
    auto d = parse_duration("--timeout", c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->to_millis(), c.millis) << c.text;
  }
  // The huge number with unit "x" still gets the unit message, so the too-large check only fires
  // for well-formed text.
  for (std::string bad : {"0", "10 s", "10S", "10sec", "", "18446744073709551616x"}) {
    auto d = parse_duration("--timeout", bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().code, "kestrane.input.duration");
    EXPECT_EQ(d.error().message, "duration `" + bad + "` must use ms, s, m, or h");
    // The stage is Validation although parse_duration builds the error from only a code and a
    // message.
    EXPECT_EQ(d.error().stage, model::ErrorStage::Validation);
  }
}

// A well-formed number past the grammar's bound is not blamed on its unit: the message names the flag and
// the bound.
TEST(ParseDurationTest, TooLargeNamesTheFlagAndTheBound) {
  struct Case {
    std::string flag, text;
  };
  // Each unit is pushed past the bound in turn, and the message names whichever flag the caller
  // passed.
  for (const auto& c : std::vector<Case>{{"--timeout", "18446744073709551616"},
                                         {"--delay", "9999999999999999999999s"},
                                         {"--timeout", "18446744073709551616000ms"},
                                         {"--delay", "5124095576030432h"}}) {
    auto d = parse_duration(c.flag, c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().code, "kestrane.input.duration");
    // The bound in the message is config::kMaxDurationTextSeconds formatted in full.
    EXPECT_EQ(d.error().message,
              "duration `" + c.text + "` for `" + c.flag + "` is too large: at most 18446744073709549568 seconds");
  }
}

TEST(ExportBaseNameTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // "/" and "" have no last component and "dir/.." is cleared, so all three fall back to
  // "capture".
  for (const auto& c : std::vector<Case>{{"-", "capture"},
                                         {"/", "capture"},
                                         {"", "capture"},
                                         {"dir/..", "capture"},
                                         {"out/page.html", "page"},
                                         {"a.b.html", "a.b"},
                                         {".hidden", ".hidden"},
                                         {"bad\xff.html", "capture"}}) {
    // The expectation also goes through portable_file_stem, so the table checks only stem
    // selection, not how names are made portable.
    EXPECT_EQ(export_base_name(c.in), storage::portable_file_stem(c.out == "capture" ? "capture" : c.out)) << c.in;
  }
  // A space survives stem selection; what happens to it is left to portable_file_stem.
  EXPECT_EQ(export_base_name("dir/My Page.html"), storage::portable_file_stem("My Page"));
}

TEST(RequireLocalBrowserTest, RefusesOnlyARemoteEndpoint) {
  config::ResolvedConfig config;
  // A default configuration has no browser selection and is accepted.
  EXPECT_TRUE(require_local_browser(config, "crawl"));
  config.browser_selection = config::BrowserSelection{std::string("/usr/bin/chromium")};
  EXPECT_TRUE(require_local_browser(config, "crawl"));
  // A parsed DevTools URL is the one selection the check refuses.
  config.browser_selection = config::BrowserSelection{*base::Url::parse("http://127.0.0.1:9222/")};
  auto refused = require_local_browser(config, "crawl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.input.browser_selection");
  EXPECT_EQ(refused.error().message,
            "crawl requires a local Chromium-based executable. Set `--browser-path` or remove `browser.cdp_url` from "
            "configuration");
}

// Both the builder result and the built request are dereferenced unchecked, so building from this
// URL must succeed.
model::request::CaptureRequest base_request() {
  auto builder = model::request::CaptureRequest::builder("https://example.com/");
  return std::move(*std::move(*builder).build());
}

TEST(ApplyCaptureArgumentsTest, FlagsOverrideTheConfiguredRequest) {
  using namespace model::policy;
  {
    auto request = base_request();
    // Scale is set to 2 first to show that a `--viewport` flag resets it to 1.
    request.environment.viewport.scale = 2;
    command::CaptureArguments a;
    a.viewport = "800x600";
    a.wait_until = command::WaitUntil::Load;
    a.timeout = "1.5s";
    a.headed = true;
    a.remove_unused_fonts = true;
    a.network_policy = command::NetworkPolicy::Server;
    ASSERT_TRUE(apply_capture_arguments(request, a));
    EXPECT_EQ(request.environment.viewport.width, 800u);
    EXPECT_EQ(request.environment.viewport.height, 600u);
    EXPECT_EQ(request.environment.viewport.scale, 1u);
    EXPECT_EQ(request.readiness.mode, ReadinessMode::Load);
    // Choosing Load also turns off lazy loading, which the RenderIdle block below checks stays on.
    EXPECT_TRUE(request.readiness.lazy_load.is_disabled());
    EXPECT_EQ(request.limits.duration, 1500u);
    EXPECT_EQ(request.headed, std::optional<bool>(true));
    EXPECT_TRUE(request.content.optimizations.remove_unused_fonts);
    EXPECT_EQ(request.network, NetworkPolicy::server());
  }
  {
    auto request = base_request();
    command::CaptureArguments a;
    a.wait_until = command::WaitUntil::RenderIdle;
    ASSERT_TRUE(apply_capture_arguments(request, a));
    EXPECT_FALSE(request.readiness.lazy_load.is_disabled());
  }
  {
    // Scope clears a configured selector; a selector puts the scope back to page.
    auto request = base_request();
    request.content.selector = "main";
    command::CaptureArguments a;
    a.scope = command::ContentScope::Selection;
    ASSERT_TRUE(apply_capture_arguments(request, a));
    EXPECT_EQ(request.content.scope, CaptureScope::Selection);
    EXPECT_FALSE(request.content.selector);
    // The second argument set is applied to the same request, showing a selector undoes the
    // Selection scope set just before.
    command::CaptureArguments b;
    b.selector = "main";
    ASSERT_TRUE(apply_capture_arguments(request, b));
    EXPECT_EQ(request.content.scope, CaptureScope::Page);
    EXPECT_EQ(request.content.selector, std::optional<std::string>("main"));
  }
}

TEST(ApplyCaptureArgumentsTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(command::CaptureArguments&)> set;
    std::string code;
  };
  // An empty code means only the failure is checked, since the error comes from the request's
  // validation.
  const std::vector<Case> cases = {
      {"viewport", [](auto& a) { a.viewport = "800by600"; }, "kestrane.input.viewport"},
      {"timeout", [](auto& a) { a.timeout = "soon"; }, "kestrane.input.duration"},
      {"delay", [](auto& a) { a.delay = "-1"; }, "kestrane.input.duration"},
      // Below one millisecond is 0 ms, which the request's own validation refuses.
      {"sub-millisecond timeout", [](auto& a) { a.timeout = "0.5ms"; }, ""},
  };
  for (const auto& c : cases) {
    auto request = base_request();
    command::CaptureArguments a;
    c.set(a);
    auto out = apply_capture_arguments(request, a);
    ASSERT_FALSE(out) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(out.error().code, c.code) << c.name;
    }
  }
  // Both flags share parse_duration; each message must name the flag it came from.
  for (const bool timeout : {true, false}) {
    auto request = base_request();
    command::CaptureArguments a;
    (timeout ? a.timeout : a.delay) = "18446744073709551616";
    auto out = apply_capture_arguments(request, a);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find(timeout ? "for `--timeout` is too large" : "for `--delay` is too large"),
              std::string::npos)
        << out.error().message;
  }
  auto request = base_request();
  command::CaptureArguments a;
  // Zero width fails the viewport parser itself, before validation runs.
  a.viewport = "0x600";
  auto out = apply_capture_arguments(request, a);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "viewport `0x600` must use WIDTHxHEIGHT with positive integers");
}

// Only the bare "-" becomes an in-memory target capped by artifact_bytes; "./-" is an ordinary
// file path that keeps its conflict policy.
TEST(CapturePlanTest, StdoutIsAnInMemoryTargetBoundedByTheArtifactLimit) {
  auto request = base_request();
  request.limits.artifact_bytes = 1048576;
  CapturePlan{"-", model::policy::ConflictPolicy::Replace}.apply_to_request(request);
  ASSERT_TRUE(std::holds_alternative<model::request::MemoryOutput>(request.output));
  EXPECT_EQ(std::get<model::request::MemoryOutput>(request.output).max_bytes, 1048576u);
  CapturePlan{"./-", model::policy::ConflictPolicy::Uniquify}.apply_to_request(request);
  ASSERT_TRUE(std::holds_alternative<model::request::FileOutput>(request.output));
  EXPECT_EQ(std::get<model::request::FileOutput>(request.output).path.str(), "./-");
  EXPECT_EQ(std::get<model::request::FileOutput>(request.output).conflict, model::policy::ConflictPolicy::Uniquify);
}

// Each event gets a fresh capture id from the current time; the id is not part of any expected
// line.
core::CaptureEvent event(core::CaptureEvent::Kind kind) {
  return core::CaptureEvent{model::CaptureId::generate(std::chrono::system_clock::now()), std::move(kind)};
}

TEST(CaptureProgressTest, LinesPerEventKind) {
  namespace ev = core::event;
  model::CaptureWarning with_ids{"kestrane.resource.status", "resource returned HTTP status 503", model::FrameId{3},
                                 model::ResourceId{9}, model::RedactedUrl("https://a.test/x.png?token=%3Credacted%3E")};
  model::CaptureWarning document_status{"kestrane.navigation.status", "the main document returned HTTP status 404",
                                        std::nullopt, std::nullopt, std::nullopt};
  model::CaptureWarning hostile{"kestrane.frame.x", "frame said \x1b[2J\n", model::FrameId{1}, std::nullopt,
                                model::RedactedUrl("https://a.test/\x07")};
  model::VerificationReport report;
  report.mode = model::policy::VerificationMode::Offline;
  report.network_requests = 2;
  struct Case {
    core::CaptureEvent::Kind kind;
    std::string line;
  };
  // An empty expected line means that kind prints nothing (frame collected, resource discovered,
  // failed). Redirect URLs have their query token redacted, absent frame and resource ids are left
  // out, and control characters in the hostile warning come out as \x escapes.
  const std::vector<Case> cases = {
      {ev::Started{}, "stage: validating\n"},
      {ev::NavigationRedirected{"http://a/?token=1", "https://a/", 301},
       "redirect: 301 http://a/?token=%3Credacted%3E -> https://a/\n"},
      {ev::ReadinessChanged{"load", 42}, "readiness: load after 42 ms\n"},
      {ev::FrameCollected{1, 2}, ""},
      {ev::ResourceDiscovered{1}, ""},
      {ev::TransformStarted{}, "stage: transforming captured document\n"},
      {ev::ArtifactEncoding{1234}, "artifact: encoded 1234 bytes\n"},
      {ev::VerificationStarted{}, "stage: verifying with network denied\n"},
      {ev::Warning{with_ids},
       "warning: kestrane.resource.status frame=3 resource=9: resource returned HTTP status 503 "
       "<https://a.test/x.png?token=%3Credacted%3E>\n"},
      {ev::Warning{document_status},
       "warning: kestrane.navigation.status: the main document returned HTTP status 404\n"},
      {ev::Warning{hostile}, "warning: kestrane.frame.x frame=1: frame said \\x1b[2J\\x0a <https://a.test/\\x07>\n"},
      {ev::Warning{model::CaptureWarning{"kestrane.x", "", std::nullopt, std::nullopt, std::nullopt}},
       "warning: kestrane.x\n"},
      {ev::Succeeded{report}, "verification: Offline, 2 network requests\n"},
      {ev::Failed{model::KestraneError("kestrane.navigation.failed", "x")}, ""},
      {ev::Cancelled{}, "stage: cancelled\n"},
  };
  for (const auto& c : cases) {
    CaptureProgress progress;
    output::BufferStream err;
    ASSERT_TRUE(progress.render(event(c.kind), err));
    EXPECT_EQ(err.str(), c.line);
  }
  // With colour on, only the word "warning" is wrapped in escape codes.
  CaptureProgress coloured{0, true};
  output::BufferStream err;
  ASSERT_TRUE(coloured.render(
      event(ev::Warning{model::CaptureWarning{"w", "", std::nullopt, std::nullopt, std::nullopt}}), err));
  EXPECT_EQ(err.str(), "\x1b[33mwarning\x1b[0m: w\n");
  // A zero-capacity stream makes the write fail, reported as kestrane.output.stderr.
  output::BufferStream broken(0);
  auto failed = CaptureProgress{}.render(event(ev::Started{}), broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "kestrane.output.stderr");
}

// Every count from 0 to 20 prints. After that, 120 and 220 print but 21, 60, 119, 150 and 219 do
// not, and 5 prints again once the count drops.
TEST(CaptureProgressTest, ResourceProgressThrottle) {
  CaptureProgress progress;
  std::vector<std::uint32_t> printed;
  std::vector<std::uint32_t> counts;
  for (std::uint32_t c = 0; c <= 20; ++c) counts.push_back(c);
  for (std::uint32_t c : {21u, 60u, 119u, 120u, 150u, 219u, 220u, 5u}) counts.push_back(c);
  for (std::uint32_t c : counts) {
    output::BufferStream err;
    ASSERT_TRUE(progress.render(event(core::event::ResourceProgress{c, 500, 0}), err));
    if (!err.str().empty()) printed.push_back(c);
  }
  std::vector<std::uint32_t> expected;
  for (std::uint32_t c = 0; c <= 20; ++c) expected.push_back(c);
  for (std::uint32_t c : {120u, 220u, 5u}) expected.push_back(c);
  EXPECT_EQ(printed, expected);
}

// Either a three-byte in-memory artifact or a 345678-byte file, which is why the stdout summary
// reports 3 bytes and the others 345678.
model::CaptureReceipt receipt(bool in_memory) {
  model::CaptureReceipt r = core::test::receipt_for(model::CaptureId::generate(std::chrono::system_clock::now()));
  r.verification.mode = model::policy::VerificationMode::Offline;
  r.resources.embedded = 12;
  if (in_memory) {
    model::ReceiptArtifact::InMemory memory;
    memory.content = {'<', 'p', '>'};
    r.artifact.value = memory;
  } else {
    r.artifact.value = model::ReceiptArtifact::File{model::PortablePath("/out/page.html"), 345678, {}};
  }
  return r;
}

TEST(FinishCaptureTest, WhereTheResultGoes) {
  struct Case {
    const char* name;
    bool in_memory;
    std::string output;
    bool json, quiet, color;
    std::string out, err, error;
  };
  const std::string summary = "verified: Offline, 12 resources, 345678 bytes\n";
  // Quiet drops the summary but still prints the path. A plan and an artifact that disagree
  // (stdout with a file, or a path with memory) write nothing and fail.
  const std::vector<Case> cases = {
      {"path", false, "page.html", false, false, false, "/out/page.html\n", summary, ""},
      {"coloured summary", false, "page.html", false, false, true, "/out/page.html\n",
       "\x1b[32mverified\x1b[0m: Offline, 12 resources, 345678 bytes\n", ""},
      {"quiet", false, "page.html", false, true, false, "/out/page.html\n", "", ""},
      {"stdout", true, "-", false, false, false, "<p>", "verified: Offline, 12 resources, 3 bytes\n", ""},
      {"stdout without memory artifact", false, "-", false, false, false, "", "",
       "stdout capture has no in-memory artifact"},
      {"path without committed file", true, "page.html", false, false, false, "", "",
       "capture result has no committed file path"},
  };
  for (const auto& c : cases) {
    output::BufferStream out, err;
    command::OutputOptions options{c.json, c.quiet, command::ColorOutput::Auto};
    auto done = finish_capture(receipt(c.in_memory), CapturePlan{c.output, {}}, options, out, err, c.color);
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().message, c.error) << c.name;
    }
  }
  output::BufferStream out, err;
  // JSON with quiet sends one document starting with schema version 2 to stdout and nothing to
  // stderr, even with colour forced on.
  ASSERT_TRUE(finish_capture(receipt(false), CapturePlan{"page.html", {}}, {true, true, command::ColorOutput::Always},
                             out, err, true));
  EXPECT_TRUE(out.str().starts_with("{\"schemaVersion\":2,")) << out.str();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kestrane::cli::runner
