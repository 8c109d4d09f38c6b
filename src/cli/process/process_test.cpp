// The built executable: argument handling, exit statuses, failure reports and their colour, and the
// commands that need no browser.
#include <gtest/gtest.h>

#include "cli/process/child_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::cli::test {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  ChildOutcome run(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {},
                   bool pty = false, bool close_stdin = false) {
    ChildOptions options;
    options.close_stdin = close_stdin;
    options.env = clean_env(home_.path().string());
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.stderr_on_pty = pty;
    options.working_directory = home_.path().string();
    return run_kestrane(args, options);
  }
  kestrane::testing::TempDir home_;
};

TEST_F(ProcessTest, HelpVersionAndArgumentErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool out_empty;
    std::string err_prefix;
  };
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
  ChildOutcome version = run({"--version"});
  EXPECT_EQ(version.out, "kestrane 0.0.6\n");
  ChildOutcome json = run({"capture", "--json"});
  EXPECT_EQ(json.err.find('\n'), json.err.size() - 1) << json.err;
  EXPECT_NE(json.err.find("\"stage\":\"validation\",\"retryable\":false}"), std::string::npos) << json.err;
  EXPECT_EQ(json.err.find('\x1b'), std::string::npos);
}

TEST_F(ProcessTest, CommandFailuresMapToTheirStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"json with stdout output", {"capture", "https://example.com/", "-o", "-", "--json"}, {}, 2,
       "{\"code\":\"kestrane.input.output\",\"message\":\"`--json` cannot be combined with `--output -`\","
       "\"stage\":\"validation\",\"retryable\":false}\n"},
      {"bad viewport", {"capture", "https://example.com/", "-o", "x.html", "--viewport", "wide"}, {}, 2,
       "error: kestrane.input.viewport: viewport `wide` must use WIDTHxHEIGHT with positive integers\n"},
      {"remote endpoint with offline verification",
       {"capture", "https://example.com/", "-o", "x.html", "--cdp-url", "http://127.0.0.1:9/", "--verification", "offline",
        "--network-policy", "unrestricted"},
       {}, 2, "error: kestrane.input.remote_verification_policy: "},
      {"doctor with a bad endpoint scheme", {"doctor", "--cdp-url", "ftp://127.0.0.1/"}, {}, 2,
       "error: kestrane.config.value: configuration remote browser endpoint is invalid\n"},
      {"unknown KESTRANE_ variable, even for completion", {"completion", "bash"}, {{"KESTRANE_BOGUS", "1"}}, 2,
       "error: kestrane.config.field: "},
      {"unknown KESTRANE_ variable as JSON", {"doctor", "--json"}, {{"KESTRANE_BOGUS", "1"}}, 2,
       "{\"code\":\"kestrane.config.field\","},
      // A time zone or locale the browser would refuse is the user's input error, from any layer.
      {"unknown time zone flag", {"capture", "https://example.com/", "-o", "x.html", "--timezone", "Mars/Base"}, {}, 2,
       "error: kestrane.config.value: time zone `Mars/Base` is invalid: expected an IANA identifier such as "
       "Europe/Paris\n"},
      {"time zone in the wrong case from the environment", {"capture", "https://example.com/", "-o", "x.html"},
       {{"KESTRANE_TIMEZONE", "europe/paris"}}, 2, "error: kestrane.config.value: time zone `europe/paris` is invalid"},
      {"malformed locale flag", {"capture", "https://example.com/", "-o", "x.html", "--locale", "en-"}, {}, 2,
       "error: kestrane.config.value: locale `en-` is invalid: expected a language tag such as en-US\n"},
      {"batch is not in this build", {"batch", "requests.json"}, {}, 1,
       "error: kestrane.command.unavailable: `kestrane batch` is not available in this build\n"},
      {"crawl is not in this build", {"crawl", "https://example.com/", "-o", "site"}, {}, 1,
       "error: kestrane.command.unavailable: `kestrane crawl` is not available in this build\n"},
      {"artifact verify is not in this build", {"artifact", "verify", "page.html"}, {}, 1,
       "error: kestrane.command.unavailable: `kestrane artifact verify` is not available in this build\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOutcome r = run(c.args, c.env);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(ProcessTest, ClosedStandardInput) {
  // Header input from a closed standard input reads nothing; the command fails cleanly.
  ChildOutcome r = run({"capture", "https://example.com/", "-o", "x.html", "--headers", "-"}, {}, false, true);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("error: kestrane.input.")) << r.err;
  EXPECT_EQ(run({"--version"}, {}, false, true).out, "kestrane 0.0.6\n");
}

TEST_F(ProcessTest, ArtifactForAClosedStandardOutputFailsBeforeAnyWork) {
  ChildOptions options;
  options.env = clean_env(home_.path().string());
  options.working_directory = home_.path().string();
  options.close_stdout = true;
  // The URL is never visited: nothing listens there, and the failure comes before any browser.
  ChildOutcome r = run_kestrane({"capture", "http://127.0.0.1:9/", "-o", "-"}, options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "error: kestrane.output.stdout: failed to write stdout: standard output was closed when kestrane started\n");
  // Output that is not the artifact still finds /dev/null in the closed descriptor's place.
  EXPECT_EQ(run_kestrane({"--version"}, options).exit_status, 0);
}

TEST_F(ProcessTest, ColourOfTheFailureLine) {
  const std::vector<std::string> failing = {"capture", "https://example.com/", "-o", "x.html", "--viewport", "wide"};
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
  EXPECT_TRUE(run(with({"--json", "--color", "always"}), {}, true).err.starts_with("{\"code\":"));
  // completion's failure is never coloured.
  EXPECT_TRUE(run({"completion", "bash"}, {{"KESTRANE_BOGUS", "1"}}, true).err.starts_with("error: "));
}

TEST_F(ProcessTest, BashCompletionScriptRunsInBash) {
  ChildOutcome script = run({"completion", "bash"});
  ASSERT_EQ(script.exit_status, 0) << script.err;
  const std::string path = (home_.path() / "kestrane.bash").string();
  {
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
  FILE* out = ::popen(("/bin/bash --norc --noprofile " + probe_path + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  EXPECT_EQ(::pclose(out), 0) << text;
  EXPECT_EQ(text, "browser\nnetwork-idle\n");
}

}  // namespace
}  // namespace kestrane::cli::test
