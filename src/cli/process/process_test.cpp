// The built executable: argument handling, exit statuses, failure reports and their colour, and the
// commands that need no browser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/process/child_test_support.hpp"
#include "export/test_support.hpp"
#include "export/zip.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::cli::test {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  // Spawns the built executable with a fresh ChildOptions. clean_env is built from the temporary
  // directory, then each extra_env entry is assigned over it, so a test can replace a variable as
  // well as add one. That same directory is the working directory, so relative operands such as
  // "page.html" resolve inside it. pty puts standard error on a terminal, which is what the
  // automatic colour choice looks at. close_stdin hands the child a closed standard input, and
  // stdin_data is fed to it otherwise.
  ChildOutcome run(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}, bool pty = false,
                   bool close_stdin = false, std::string stdin_data = {}) {
    ChildOptions options;
    options.close_stdin = close_stdin;
    options.stdin_data = std::move(stdin_data);
    options.env = clean_env(home_.path().string());
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.stderr_on_pty = pty;
    options.working_directory = home_.path().string();
    return run_kestrane(args, options);
  }
  // A fresh temporary directory for each test. It is passed to clean_env and used as the child's
  // working directory, so files the tests write or expect are looked up here.
  kestrane::testing::TempDir home_;
};

// Exit status 0 means help or version output went to stdout with nothing on stderr. Status 2 means
// stdout stayed empty and stderr begins with the expected prefix: plain "error: " text, the usage
// text, or a one-line JSON object.
TEST_F(ProcessTest, HelpVersionAndArgumentErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool out_empty;
    std::string err_prefix;
  };
  // --help wins even after other words. "--json=1" does not switch to JSON errors, but a bare
  // --json does, even where it is consumed as the value of -o.
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, false, ""},
      {"version", {"--version"}, 0, false, ""},
      {"help despite --json", {"doctor", "--json", "--help"}, 0, false, ""},
      {"no command", {}, 2, true, "Capture rendered web pages"},
      {"missing operands", {"capture"}, 2, true, "error: "},
      {"--json=value is not a JSON request", {"capture", "--json=1"}, 2, true, "error: "},
      {"missing operands with --json", {"capture", "--json"}, 2, true, "{\"code\":\"kestrane.input.arguments\","},
      {"--json as an option's value", {"capture", "-o", "--json"}, 2, true, "{\"code\":\"kestrane.input.arguments\","},
      {"unknown word", {"capture", "https://example.com/", "-o", "x", "--wait-until", "soon"}, 2, true, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOutcome r = run(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out.empty(), c.out_empty) << r.out;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    }
  }
  // The exact version line is checked apart from the table, which only asserts that stdout is
  // non-empty.
  ChildOutcome version = run({"--version"});
  EXPECT_EQ(version.out, "kestrane 0.0.6\n");
  ChildOutcome json = run({"capture", "--json"});
  // The only newline is the final character, so the JSON failure is a single line.
  EXPECT_EQ(json.err.find('\n'), json.err.size() - 1) << json.err;
  EXPECT_NE(json.err.find("\"stage\":\"validation\",\"retryable\":false}"), std::string::npos) << json.err;
  // No ESC byte appears anywhere in it, so JSON failures carry no colour codes.
  EXPECT_EQ(json.err.find('\x1b'), std::string::npos);
}

// Each case fails during validation or configuration with status 2. stdout stays empty and stderr
// holds exactly one line beginning with the expected text.
TEST_F(ProcessTest, CommandFailuresMapToTheirStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  // Some entries are a whole line ending in a newline, others only a prefix. The newline count
  // checked below still requires a single line in both cases.
  const std::vector<Case> cases = {
      {"json with stdout output",
       {"capture", "https://example.com/", "-o", "-", "--json"},
       {},
       2,
       "{\"code\":\"kestrane.input.output\",\"message\":\"`--json` cannot be combined with `--output -`\","
       "\"stage\":\"validation\",\"retryable\":false}\n"},
      {"bad viewport",
       {"capture", "https://example.com/", "-o", "x.html", "--viewport", "wide"},
       {},
       2,
       "error: kestrane.input.viewport: viewport `wide` must use WIDTHxHEIGHT with positive integers\n"},
      {"remote endpoint with offline verification",
       {"capture", "https://example.com/", "-o", "x.html", "--cdp-url", "http://127.0.0.1:9/", "--verification",
        "offline", "--network-policy", "unrestricted"},
       {},
       2,
       "error: kestrane.input.remote_verification_policy: "},
      {"doctor with a bad endpoint scheme",
       {"doctor", "--cdp-url", "ftp://127.0.0.1/"},
       {},
       2,
       "error: kestrane.config.value: configuration remote browser endpoint is invalid\n"},
      {"unknown KESTRANE_ variable, even for completion",
       {"completion", "bash"},
       {{"KESTRANE_BOGUS", "1"}},
       2,
       "error: kestrane.config.field: "},
      {"unknown KESTRANE_ variable as JSON",
       {"doctor", "--json"},
       {{"KESTRANE_BOGUS", "1"}},
       2,
       "{\"code\":\"kestrane.config.field\","},
      // A time zone or locale the browser would refuse is the user's input error, from any layer.
      {"unknown time zone flag",
       {"capture", "https://example.com/", "-o", "x.html", "--timezone", "Mars/Base"},
       {},
       2,
       "error: kestrane.config.value: time zone `Mars/Base` is invalid: expected an IANA identifier such as "
       "Europe/Paris\n"},
      {"time zone in the wrong case from the environment",
       {"capture", "https://example.com/", "-o", "x.html"},
       {{"KESTRANE_TIMEZONE", "europe/paris"}},
       2,
       "error: kestrane.config.value: time zone `europe/paris` is invalid"},
      {"malformed locale flag",
       {"capture", "https://example.com/", "-o", "x.html", "--locale", "en-"},
       {},
       2,
       "error: kestrane.config.value: locale `en-` is invalid: expected a language tag such as en-US\n"},
      {"crawl with a configured remote browser",
       {"crawl", "https://example.com/", "-o", "site"},
       {{"KESTRANE_CDP_URL", "http://127.0.0.1:9/"}},
       2,
       "error: kestrane.input.browser_selection: crawl requires a local Chromium-based executable. Set "
       "`--browser-path` or remove `browser.cdp_url` from configuration\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOutcome r = run(c.args, c.env);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // Exactly one newline on stderr, so a failure never adds a second line such as a hint or a
    // trace.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Every case is refused with status 2 and empty stdout. This holds whether the problem is the kind
// of file, its size, or its JSON, and happens before any page work.
TEST_F(ProcessTest, BatchRequestsRefusedBeforeAnyEngine) {
  namespace fs = std::filesystem;
  const fs::path home = home_.path();
  // A well-formed request with schema version 2 and no jobs. It is the baseline the symlink and
  // /dev/stdin cases point at, so only their path kind is at fault.
  const std::string valid = R"({"schemaVersion":2,"jobs":[]})";
  // The file name ends in a hyphen so that the final check can show that only a bare "-" means
  // standard input.
  std::ofstream(home / "request-") << valid;
  // The link's target is the valid request, yet the link itself is refused as not directly
  // addressed.
  fs::create_symlink(home / "request-", home / "link.json");
  fs::create_directory(home / "directory");
  // A named pipe with mode 0600 serves as the non-regular file; the test stops here if it cannot
  // be created.
  ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
  std::ofstream(home / "over.json") << "";
  // Extends the empty file to 16,777,217 bytes, one more than 16 MiB, which is reported as over
  // the limit. The same count is sent on stdin in the second case.
  fs::resize_file(home / "over.json", 16777217);
  std::ofstream(home / "unknown.json") << R"({"schemaVersion":2,"jobs":[],"job":[]})";
  // Both duplicate keys are named jobs. The error must report the duplicate and its column rather
  // than letting the last value win.
  std::ofstream(home / "twice.json") << R"({"schemaVersion":2,"jobs":[],"jobs":[]})";
  std::ofstream(home / "empty.json") << "";
  // An unparsable configuration file, used to show that the request's own error is reported first.
  std::ofstream(home / "broken.toml") << "[";
  const std::string not_regular =
      "error: kestrane.input.json: batch request must be a directly addressed regular file\n";
  const std::string not_json = "error: kestrane.input.json: batch request is not valid Kestrane JSON: ";
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string err;  // a prefix of the error stream's text
  };
  const std::vector<Case> cases = {
      {{"batch", "over.json"}, {}, "error: kestrane.input.json: batch request exceeds the supported byte limit\n"},
      {{"batch", "-"},
       std::string(16777217, ' '),
       "error: kestrane.input.json: batch request exceeds the supported byte limit\n"},
      {{"batch", "link.json"}, {}, not_regular},
      {{"batch", "directory"}, {}, not_regular},
      {{"batch", "pipe"}, {}, not_regular},
      // Only "-" reads the standard input: its alias is a path like any other (and not a regular file).
      {{"batch", "/dev/stdin"}, valid, not_regular},
      {{"batch", "unknown.json"}, {}, not_json + "unknown field `job`, expected one of `schemaVersion`, `jobs`"},
      {{"batch", "twice.json"}, {}, not_json + "duplicate field `jobs` at line 1 column 35\n"},
      {{"batch", "empty.json"}, {}, not_json + "EOF while parsing a value at line 1 column 0\n"},
      {{"batch", "-"}, " ", not_json + "EOF while parsing a value at line 1 column 1\n"},
      // The request is read before the configuration: its fault is the one reported.
      {{"batch", "empty.json", "--config", "broken.toml"}, {}, not_json},
  };
  for (const auto& c : cases) {
    // The path operand labels each case; "-" and empty.json each appear in more than one case.
    SCOPED_TRACE(c.args[1]);
    // stdin_data is only used by the "-" and /dev/stdin cases; the others pass an empty string.
    ChildOutcome r = run(c.args, {}, false, false, c.stdin_data);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // A path that merely ends in a hyphen is a file; with nothing to run, the batch is empty.
  ChildOutcome relative = run({"batch", "request-"});
  // A scheduler error rather than an input or configuration one shows the request passed every
  // check above.
  EXPECT_TRUE(relative.err.starts_with("error: kestrane.scheduler.")) << relative.err;
}

TEST_F(ProcessTest, ClosedStandardInput) {
  // Header input from a closed standard input reads nothing; the command fails cleanly.
  ChildOutcome r = run({"capture", "https://example.com/", "-o", "x.html", "--headers", "-"}, {}, false, true);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("error: kestrane.input.")) << r.err;
  // Commands that never read stdin are unaffected by it being closed.
  EXPECT_EQ(run({"--version"}, {}, false, true).out, "kestrane 0.0.6\n");
}

// The call is made directly rather than through run, so that close_stdout can be set.
TEST_F(ProcessTest, ArtifactForAClosedStandardOutputFailsBeforeAnyWork) {
  ChildOptions options;
  options.env = clean_env(home_.path().string());
  options.working_directory = home_.path().string();
  options.close_stdout = true;
  // The URL is never visited: nothing listens there, and the failure comes before any browser.
  ChildOutcome r = run_kestrane({"capture", "http://127.0.0.1:9/", "-o", "-"}, options);
  // Status 1, not 2: the fault is in output, not in the arguments.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(
      r.err,
      "error: kestrane.output.stdout: failed to write stdout: standard output was closed when kestrane started\n");
  // Output that is not the artifact still finds /dev/null in the closed descriptor's place.
  EXPECT_EQ(run_kestrane({"--version"}, options).exit_status, 0);
}

TEST_F(ProcessTest, ColourOfTheFailureLine) {
  // A viewport value that always fails validation, so each colour check sees the same single
  // failure line.
  const std::vector<std::string> failing = {"capture", "https://example.com/", "-o", "x.html", "--viewport", "wide"};
  // Copies the failing arguments and appends the extra flags, leaving the base vector untouched.
  auto with = [&](std::vector<std::string> extra) {
    auto args = failing;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // always colours a redirected stream; auto does not.
  EXPECT_TRUE(run(with({"--color", "always"})).err.starts_with("\x1b[31merror\x1b[0m: kestrane.input.viewport: "));
  EXPECT_TRUE(run(with({})).err.starts_with("error: kestrane.input.viewport: "));
  // auto colours a terminal; never does not; JSON is never coloured.
  EXPECT_TRUE(run(with({}), {}, true).err.starts_with("\x1b[31merror\x1b[0m: ")) << run(with({}), {}, true).err;
  EXPECT_TRUE(run(with({"--color", "never"}), {}, true).err.starts_with("error: "));
  // With a terminal and --color always, JSON output still starts with the raw object, not an
  // escape sequence.
  EXPECT_TRUE(run(with({"--json", "--color", "always"}), {}, true).err.starts_with("{\"code\":"));
  // completion's failure is never coloured.
  EXPECT_TRUE(run({"completion", "bash"}, {{"KESTRANE_BOGUS", "1"}}, true).err.starts_with("error: "));
}

TEST_F(ProcessTest, BashCompletionScriptRunsInBash) {
  ChildOutcome script = run({"completion", "bash"});
  ASSERT_EQ(script.exit_status, 0) << script.err;
  const std::string path = (home_.path() / "kestrane.bash").string();
  {
    // The script is written byte for byte so that bash sources exactly what the executable
    // printed.
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(script.out.data(), 1, script.out.size(), f);
    std::fclose(f);
  }
  // The executable's own script, sourced by bash, completes a command and an option's value word.
  const std::string probe = "source " + path +
                            "\nCOMP_WORDS=(kestrane br); COMP_CWORD=1; _kestrane kestrane br kestrane"
                            "; echo \"${COMPREPLY[*]}\""
                            "\nCOMP_WORDS=(kestrane capture u --wait-until n); COMP_CWORD=4"
                            "; _kestrane kestrane n --wait-until; echo \"${COMPREPLY[*]}\"\n";
  const std::string probe_path = (home_.path() / "probe.sh").string();
  {
    FILE* f = std::fopen(probe_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(probe.data(), 1, probe.size(), f);
    std::fclose(f);
  }
  // --norc and --noprofile keep the user's shell setup out of the run. 2>&1 merges bash's errors
  // into the captured text, so any error breaks the equality below.
  FILE* out = ::popen(("/bin/bash --norc --noprofile " + probe_path + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  // pclose returns bash's wait status, so 0 means the probe script itself exited successfully.
  EXPECT_EQ(::pclose(out), 0) << text;
  EXPECT_EQ(text, "browser\nnetwork-idle\n");
}

namespace fs = std::filesystem;

class ArtifactProcessTest : public ProcessTest {
 protected:
  // Each artifact test starts with the sample artifact's HTML written to page.html in the
  // temporary directory.
  void SetUp() override {
    sample_ = exports::test::sample_artifact();
    artifact_ = path("page.html");
    write(artifact_, sample_.html);
  }
  std::string path(const std::string& name) const { return (home_.path() / name).string(); }
  // Binary mode and truncation keep the bytes exact, which matters for the size and digest checks.
  static void write(const std::string& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Writes unparsable TOML at config/kestrane/config.toml under the temporary directory. Commands
  // that load configuration then fail with a kestrane.config code.
  void break_user_configuration() {
    fs::create_directories(home_.path() / "config" / "kestrane");
    write((home_.path() / "config" / "kestrane" / "config.toml").string(), "this is = = not toml\n");
  }
  exports::test::Sample sample_;
  std::string artifact_;
};

TEST_F(ArtifactProcessTest, VerifyInspectAndFormatVerificationWithoutABrowser) {
  // The expected digest and byte count come from the same sample bytes, so the success line can be
  // compared exactly.
  const std::string hex = model::ContentDigest::sha256(sample_.html).to_hex();
  const std::string bytes = std::to_string(sample_.html.size());
  ChildOutcome line = run({"artifact", "verify", "page.html", "--verification", "static", "--quiet"});
  EXPECT_EQ(line.exit_status, 0) << line.err;
  EXPECT_EQ(line.out,
            "verified Static artifact page.html (" + bytes + " bytes, sha256:" + hex + ") with 0 network requests\n");
  EXPECT_EQ(line.err, "");
  // "-" verifies bytes fed on stdin. The JSON result repeats the byte count and digest computed
  // above.
  ChildOutcome json =
      run({"artifact", "verify", "-", "--verification", "static", "--json"}, {}, false, false, sample_.html);
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"schemaVersion\":2,\"format\":\"html\",\"method\":\"static\",\"bytes\":" + bytes +
                          ",\"sha256\":\"" + hex + "\",\"networkRequests\":0}\n");

  const std::string zip = path("page.zip");
  // Packs the same HTML and manifest into a zip archive; value() assumes the encoding succeeds.
  write(zip, exports::encode_zip(sample_.html, sample_.manifest).value());
  // Neither inspect nor format verification reads the configuration.
  break_user_configuration();
  ChildOutcome zip_line = run({"artifact", "verify", zip, "--format", "zip"});
  EXPECT_EQ(zip_line.exit_status, 0) << zip_line.err;
  EXPECT_TRUE(zip_line.out.starts_with("verified Zip artifact " + zip + " (")) << zip_line.out;
  // A format-verified zip line does not mention network requests, unlike the static HTML line.
  EXPECT_EQ(zip_line.out.find("network"), std::string::npos);
  ChildOutcome inspected = run({"artifact", "inspect", "page.html", "--json"});
  EXPECT_EQ(inspected.exit_status, 0) << inspected.err;
  EXPECT_TRUE(inspected.out.starts_with("{\"schemaVersion\":")) << inspected.out;
  EXPECT_EQ(inspected.out.find('\n'), inspected.out.size() - 1);
  // The same static verification that succeeded at the start now fails with status 2. It does read
  // the configuration.
  ChildOutcome verified = run({"artifact", "verify", "page.html", "--verification", "static"});
  EXPECT_EQ(verified.exit_status, 2);
  EXPECT_TRUE(verified.err.starts_with("error: kestrane.config.")) << verified.err;
}

TEST_F(ArtifactProcessTest, InspectEscapesControlCharactersFromTheManifest) {
  model::ArtifactManifest manifest = document::test::sample_manifest();
  // The generator version embeds ESC, BEL and the two-byte UTF-8 form of U+009B. All three must
  // reach the terminal only as escaped text.
  manifest.generator.version =
      "1.0\x1b]0;owned\x07\xc2\x9b"
      "2J";
  const std::string hostile = path("hostile.html");
  write(hostile, document::test::encode_html(
                     "<!doctype html><html><head><title>t</title></head><body><p>x</p></body></html>", manifest));
  ChildOutcome r = run({"artifact", "inspect", hostile});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("generator: kestrane 1.0\\x1b]0;owned\\x07\\u{9b}2J\n"), std::string::npos) << r.out;
  // Neither the raw ESC byte nor the raw U+009B bytes survive anywhere in the output.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);

  // Without a manifest: a verification-stage failure, which inspect reports with 1.
  write(path("plain.html"), "<!doctype html><p>plain</p>");
  ChildOutcome plain = run({"artifact", "inspect", "plain.html"});
  EXPECT_EQ(plain.exit_status, 1);
  EXPECT_TRUE(plain.err.starts_with("error: kestrane.verification.manifest: ")) << plain.err;
}

// Each case must produce exactly this stderr, empty stdout and its status. Option conflicts are
// status 2; a diagnostics destination that is a regular file is status 1.
TEST_F(ArtifactProcessTest, BadInputIsRefusedWithItsCodeAndStatus) {
  // A regular file named "file", used as the diagnostics destination in the third case.
  write(path("file"), "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"malformed timeout",
       {"artifact", "verify", "page.html", "--timeout", "30x", "--diagnostics", "never"},
       {},
       2,
       "error: kestrane.input.duration: duration `30x` must use ms, s, m, or h\n"},
      {"static verification with a browser",
       {"artifact", "verify", "page.html", "--verification", "static", "--browser-path", "/usr/bin/chromium"},
       {},
       2,
       "error: kestrane.input.browser_selection: browser selection applies to offline verification\n"},
      {"diagnostics path that is a file",
       {"artifact", "verify", "page.html", "--diagnostics", "file"},
       {},
       1,
       "error: kestrane.output.diagnostics: diagnostic destination must be a directory\n"},
      {"offline verification with a remote endpoint",
       {"artifact", "verify", "page.html"},
       {{"KESTRANE_CDP_URL", "http://127.0.0.1:9/"}},
       2,
       "error: kestrane.input.browser_selection: artifact verification requires a local Chromium-based executable. "
       "Set `--browser-path` or remove `browser.cdp_url` from configuration\n"},
      {"format verification of stdin",
       {"artifact", "verify", "-", "--format", "zip", "--timeout", "1s"},
       {},
       2,
       "error: kestrane.input.artifact: exported artifact verification requires a filesystem path\n"},
      {"format verification with an HTML option",
       {"artifact", "verify", "page.html", "--format", "mhtml", "--verification", "offline"},
       {},
       2,
       "error: kestrane.input.verification_option: HTML verification options apply when --format is omitted\n"},
      {"landscape without pdf, before the configuration",
       {"artifact", "export", "page.html", "-o", "out", "--format", "zip", "--landscape"},
       {{"KESTRANE_CONFIG", "/nonexistent/config.toml"}},
       2,
       "error: kestrane.input.export_option: PDF options require the pdf artifact format\n"},
      {"the PDF option is reported before the Markdown one",
       {"artifact", "export", "page.html", "-o", "out", "--format", "mhtml", "--prefer-css-page-size",
        "--no-front-matter"},
       {},
       2,
       "error: kestrane.input.export_option: PDF options require the pdf artifact format\n"},
      {"export with a remote endpoint, even for zip only",
       {"artifact", "export", "page.html", "-o", "out", "--format", "zip"},
       {{"KESTRANE_CDP_URL", "http://127.0.0.1:9/"}},
       2,
       "error: kestrane.input.browser_selection: artifact export requires a local Chromium-based executable. "
       "Set `--browser-path` or remove `browser.cdp_url` from configuration\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOutcome r = run(c.args, c.env);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // "never" was passed as the --diagnostics value in the first case; its absence shows that value
  // did not create a directory. No export case created its output "out" either.
  EXPECT_FALSE(fs::exists(path("never")));
  EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(ArtifactProcessTest, StandardInputIsReadUpToSixtyFourMebibytes) {
  // Exactly the limit is read (and then found to hold no manifest); one byte more is refused unread.
  const std::string limit(67'108'864, 'a');
  ChildOutcome exact = run({"artifact", "inspect", "-"}, {}, false, false, limit);
  // Status 1 with a manifest error shows all 64 MiB were accepted and parsed.
  EXPECT_EQ(exact.exit_status, 1);
  EXPECT_TRUE(exact.err.starts_with("error: kestrane.verification.manifest: ")) << exact.err;
  for (const char* command : {"inspect", "verify"}) {
    SCOPED_TRACE(command);
    // One byte over, both inspect and verify fail with status 1 and a kestrane.artifact.size JSON
    // failure, whatever the content.
    ChildOutcome over = run({"artifact", command, "-", "--json"}, {}, false, false, limit + "a");
    EXPECT_EQ(over.exit_status, 1);
    EXPECT_TRUE(
        over.err.starts_with("{\"code\":\"kestrane.artifact.size\",\"message\":\"artifact from stdin exceeds "
                             "the byte limit\","))
        << over.err;
  }
}

TEST_F(ArtifactProcessTest, AFailedVerificationLeavesSanitisedNumberedBundles) {
  write(path("broken.html"), "<!doctype html><p>no manifest</p>");
  // A nested path that does not exist yet; the first failure must create both levels.
  const std::string diag = path("diag/nested");
  // The same failure runs twice. The second bundle gets a "-1" suffix instead of overwriting the
  // first, and both hold identical sorted JSON with no paths or page content.
  for (const std::string name : {"verification.diagnostics.json", "verification.diagnostics-1.json"}) {
    ChildOutcome r = run({"artifact", "verify", "broken.html", "--verification", "static", "--diagnostics", diag});
    // A verification that runs and fails exits with 3, unlike inspect's 1 for the same missing
    // manifest.
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_TRUE(r.err.starts_with("error: kestrane.verification.manifest: ")) << r.err;
    // The last stderr line names the bundle written for this run.
    EXPECT_TRUE(r.err.ends_with("\ndiagnostics: " + diag + "/" + name + "\n")) << r.err;
    EXPECT_EQ(read(diag + "/" + name),
              "{\n  \"failure\": {\n    \"chain\": [\n      {\n        \"code\": \"kestrane.verification.manifest\",\n"
              "        \"retryable\": false,\n        \"stage\": \"verification\"\n      }\n    ],\n"
              "    \"code\": \"kestrane.verification.manifest\",\n    \"retryable\": false,\n"
              "    \"stage\": \"verification\"\n  },\n  \"operation\": \"verify\",\n  \"schemaVersion\": 2,\n"
              "  \"verificationMode\": \"static\"\n}\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(diag.c_str(), &st), 0);
  // Only the owner's permission bits are set on the created directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A success leaves nothing.
  ChildOutcome ok = run({"artifact", "verify", "page.html", "--verification", "static", "--diagnostics", diag});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  // Still exactly the two bundles from the failures; the successful run added none.
  EXPECT_EQ(std::distance(fs::directory_iterator(diag), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace kestrane::cli::test
