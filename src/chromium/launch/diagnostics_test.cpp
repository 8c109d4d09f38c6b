/*
 * Pins down the stderr handling used around browser launches. redact_stderr_line hides the profile
 * path, URLs and whatever follows a sensitive name, drops control characters and collapses white
 * space. BrowserDiagnostics keeps a bounded buffer of recent lines, and with_browser_diagnostics
 * attaches those lines to an error. process_error and map_process_task turn supervisor failures
 * into errors. The cases are tables, so each failing row prints its own input.
 */
#include "chromium/launch/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrane::chromium {
namespace {

// Repeats `s` `n` times; used to build a line of multi-byte characters whose byte length passes
// the 4096-byte cut.
std::string twice(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(RedactStderrLineTest, Cases) {
  // The profile path is passed in explicitly, so every occurrence of this exact string, as a
  // switch value or as a path prefix, becomes the placeholder.
  const std::string profile = "/tmp/kestrane-browser-Ab12Cd";
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"--user-data-dir=" + profile, "--user-data-dir=<browser-profile>"},
      {"opening " + profile + "/Default/Cookies", "opening <browser-profile>/Default/Cookies"},
      {"token=abc123", "token=<redacted>"},
      {"X-Auth-Token:xyz", "X-Auth-Token:<redacted>"},
      {"apiToken=abc", "apiToken=<redacted>"},
      {"DevTools listening on ws://127.0.0.1:9222/devtools/browser/x", "DevTools listening on <url>"},
      {"fetch HTTPS://Example.com/a?b", "fetch <url>"},
      {"a=b", "a=b"},
      {"tokens", "tokens"},
      {"\t  spaced\t\twords  ", "spaced words"},
      {" \x01\x02  \x7f ", ""},
      {"bell\x07here \xC2\x85next", "bellhere next"},  // U+0085 is a control character
      {"nbsp\xC2\xA0split", "nbsp split"},             // U+00A0 is white space
      // After a sensitive keyword or name the rest of the line is hidden, whatever its shape.
      {"Authorization: Bearer s3cr3t", "Authorization: <redacted>"},
      {"Password: hunter2 again", "Password: <redacted>"},
      {"password= value", "password= <redacted>"},
      {"set-cookie:sid=1; Path=/ HttpOnly", "set-cookie:sid=<redacted> <redacted>"},
      {"the secret", "the secret"},
      {"[token] abc", "[token] <redacted>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_stderr_line(c.line, profile), c.expected) << c.line;
  }
}

TEST(BrowserDiagnosticsTest, LinesAreCutOnCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string line;
    std::size_t kept;
  };
  // Each line is cut to at most 4096 bytes, backing off to the start of a character. So 2500
  // two-byte characters (5000 bytes) keep 2048 whole ones, while 4095 ASCII bytes followed by a
  // three-byte character keep only the 4095.
  const std::vector<Case> cases = {
      {"ascii", std::string(5000, 'a'), 4096},
      {"two-byte characters", twice("\xC3\xA9", 2500), 4096},
      {"boundary inside a character", std::string(4095, 'a') + "\xE2\x82\xAC", 4095},
      {"exactly at the limit", std::string(4096, 'a'), 4096},
  };
  for (const auto& c : cases) {
    BrowserDiagnostics d;
    d.push(c.line);
    auto s = d.snapshot();
    ASSERT_EQ(s.lines.size(), 1u) << c.name;
    EXPECT_EQ(s.lines.front(), c.line.substr(0, c.kept)) << c.name;
    // The byte count includes one extra byte per held line, so a 4096-byte line counts 4097.
    EXPECT_EQ(s.bytes, c.kept + 1) << c.name;
  }
}

TEST(BrowserDiagnosticsTest, OldestLinesAreEvicted) {
  BrowserDiagnostics d;
  // Each 4095-byte line counts 4096 and the budget is 16384 bytes, so the fifth push drops the 'a'
  // line and leaves exactly four.
  for (char c = 'a'; c <= 'e'; ++c) d.push(std::string(4095, c));
  auto s = d.snapshot();
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.lines.front()[0], 'b');
  EXPECT_EQ(s.bytes, 16384u);

  d.push("f");
  s = d.snapshot();
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.lines.front()[0], 'c');
  EXPECT_EQ(s.lines.back(), "f");
  // Adding the two-byte "f" would reach 16386, so the oldest line, 'b', goes and the total is
  // three full lines plus 2.
  EXPECT_EQ(s.bytes, 3 * 4096u + 2);

  // Copies share one buffer, so a push through the copy shows up in the original's snapshot.
  BrowserDiagnostics copy = d;  // shares the state
  copy.push("");
  EXPECT_EQ(d.snapshot().lines.back(), "");
}

TEST(BrowserDiagnosticsTest, AttachesHeldLinesToErrors) {
  model::KestraneError base("kestrane.browser.launch", "Chromium exited during startup");
  BrowserDiagnostics d;
  // With no lines held, no browserStderr detail is added at all.
  EXPECT_EQ(with_browser_diagnostics(base, d).detail("browserStderr"), nullptr);
  d.push("a");
  d.push("b");
  // An existing browserStderr detail is replaced by the held lines joined with newlines, not kept
  // or appended to.
  auto with = with_browser_diagnostics(base.with_detail("browserStderr", "old"), d);
  ASSERT_NE(with.detail("browserStderr"), nullptr);
  EXPECT_EQ(*with.detail("browserStderr")->as_string(), "a\nb");
}

TEST(ProcessErrorTest, MapsSupervisionFailures) {
  BrowserDiagnostics d;
  d.push("crash");
  auto spawn_failure = process::SupervisorError::from_errno("spawn /x", 2);

  auto launch = process_error("kestrane.browser.launch", "launch Chromium", spawn_failure);
  EXPECT_EQ(launch.code, "kestrane.browser.launch");
  EXPECT_EQ(launch.message, "failed to launch Chromium: spawn /x: No such file or directory (os error 2)");
  EXPECT_TRUE(launch.retryable);
  // process_error alone attaches no diagnostics; the supervisor error's text is prefixed with
  // "failed to" and the action.
  EXPECT_TRUE(launch.details.empty());

  // A non-zero exit is an outcome, not a failure.
  EXPECT_TRUE(
      map_process_task(
          process::MonitorResult(process::SupervisorResult<process::ExitStatus>(process::ExitStatus{true, 1})), d)
          .has_value());

  // A failure to reap the process becomes a retryable shutdown error that carries the held stderr
  // lines.
  auto reap = map_process_task(
      process::MonitorResult(process::SupervisorResult<process::ExitStatus>(base::err(spawn_failure))), d);
  ASSERT_FALSE(reap.has_value());
  EXPECT_EQ(reap.error().code, "kestrane.browser.shutdown");
  EXPECT_EQ(reap.error().message, "failed to reap Chromium process: spawn /x: No such file or directory (os error 2)");
  EXPECT_TRUE(reap.error().retryable);
  EXPECT_NE(reap.error().detail("browserStderr"), nullptr);

  // A failed monitor task, as opposed to a failed reap, is also classed at the shutdown stage.
  auto task =
      map_process_task(process::MonitorResult(base::err(process::TaskFailure{"monitor task was cancelled"})), d);
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().message, "Chromium process monitor failed: monitor task was cancelled");
  EXPECT_EQ(task.error().stage, model::ErrorStage::Shutdown);
}

}  // namespace
}  // namespace kestrane::chromium
