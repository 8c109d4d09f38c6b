/*
 * Exercises the kestrane grammar end to end. Each table case builds an argument vector that starts
 * with a program path and runs parse_cli. Accepted cases then read the chosen record out of the
 * Cli variant. Refused cases check the error kind, the first line of the error text, the
 * suggestion and the exit code. Further tests pin exact help and error texts, the order options
 * appear in help, the word vocabularies, Jaro similarity scores, the shared default texts, the
 * readers' refusals of hand-built matches, and that moving a Command leaves the capture record at
 * the same address.
 */
#include "cli/command/grammar.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kestrane::cli::command {
namespace {

// Builds an argument vector from the given words, with an absolute program path as the first word.
// The help and usage texts below still say "kestrane", so the path given first never appears in
// them.
std::vector<std::string> argv(std::initializer_list<std::string> words) {
  std::vector<std::string> out{"/usr/local/bin/kestrane"};
  out.insert(out.end(), words);
  return out;
}

// Short form for single checks that take an initializer list. The table-driven loops instead
// append a stored vector to argv({}), because their words are not an initializer list.
ParseResult<Cli> run(std::initializer_list<std::string> words) { return parse_cli(argv(words)); }

// std::get throws if the parse picked another command. It dereferences the owned pointer, so the
// returned reference stays valid only while the Cli that holds it lives.
const CaptureArguments& capture_of(const Cli& cli) { return *std::get<std::unique_ptr<CaptureArguments>>(cli.command); }

// When the text has no newline, find returns npos and substr(0, npos) returns the whole text, so a
// one-line error still compares whole.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Accepted lines carry their check as a callable, so each case can look into just the record its
// command yields.
TEST(GrammarTest, AcceptedCommandLinesReadBackIntoRecords) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(const Cli&)> check;
  };
  // Capture's string options such as timeout, viewport and locale are kept as raw text: "not a
  // duration", "0x0" and an empty locale all parse. "-ox" gives the short option an attached
  // value, and "--" ends option parsing, so "-u-" becomes the URL. Both a repeated --format and
  // comma lists add up in order, and duplicates are kept: "pdf,zip", then "mhtml", then "pdf"
  // yields four entries.
  const std::vector<Case> cases = {
      {{"capture", "https://a.test/", "-o", "-"},
       [](const Cli& c) {
         const auto& a = capture_of(c);
         EXPECT_EQ(a.url, "https://a.test/");
         EXPECT_EQ(a.output, "-");
         EXPECT_EQ(a.on_exists, ConflictMode::Fail);
         // Flags the caller leaves out keep their false defaults, and optional settings stay empty
         // rather than taking a value from the grammar.
         EXPECT_FALSE(a.headed || a.remove_unused_css || a.remove_unused_fonts || a.remove_hidden_elements);
         EXPECT_FALSE(a.profile || a.timeout || a.scope || a.selector || a.verification || a.diagnostics);
         EXPECT_EQ(a.output_options, OutputOptions{});
       }},
      {{"capture",
        "u",
        "--output=o.html",
        "--json",
        "--quiet",
        "--color",
        "never",
        "--on-exists=replace",
        "--wait-until",
        "dom-content-loaded",
        "--timeout",
        "not a duration",
        "--viewport",
        "0x0",
        "--locale",
        "",
        "--headers",
        "-",
        "--cookies",
        "-",
        "--headed",
        "--selector",
        "main",
        "--diagnostics",
        "d"},
       [](const Cli& c) {
         const auto& a = capture_of(c);
         EXPECT_EQ(a.output, "o.html");
         EXPECT_EQ(a.output_options, (OutputOptions{true, true, ColorOutput::Never}));
         EXPECT_EQ(a.on_exists, ConflictMode::Replace);
         EXPECT_EQ(a.wait_until, WaitUntil::DomContentLoaded);
         EXPECT_EQ(a.timeout, "not a duration");
         EXPECT_EQ(a.viewport, "0x0");
         EXPECT_EQ(a.locale, "");
         EXPECT_EQ(a.headers, "-");
         EXPECT_EQ(a.cookies, "-");
         EXPECT_TRUE(a.headed);
         EXPECT_EQ(a.selector, "main");
         EXPECT_EQ(a.diagnostics, "d");
       }},
      {{"capture", "u", "-o", "x", "--color=always"},
       [](const Cli& c) { EXPECT_EQ(capture_of(c).output_options.color, ColorOutput::Always); }},
      {{"capture", "-ox", "--", "-u-"},
       [](const Cli& c) {
         EXPECT_EQ(capture_of(c).output, "x");
         EXPECT_EQ(capture_of(c).url, "-u-");
       }},
      {{"artifact", "export", "a.html", "-o", "out", "--format", "pdf,zip", "--landscape", "--format", "mhtml", "pdf"},
       [](const Cli& c) {
         // Artifact subcommands sit one variant level deeper: the Command holds ArtifactArguments,
         // whose own variant holds the leaf record.
         const auto& e = std::get<ExportArguments>(std::get<ArtifactArguments>(c.command).command);
         EXPECT_EQ(e.artifact.text, "a.html");
         EXPECT_EQ(e.format,
                   (std::vector<FormatSpec>{FormatSpec::Pdf, FormatSpec::Zip, FormatSpec::Mhtml, FormatSpec::Pdf}));
         EXPECT_TRUE(e.landscape);
         EXPECT_EQ(e.on_exists, ConflictMode::Fail);
       }},
      {{"artifact", "verify", "-", "--format", "zip", "--verification", "static", "--browser-path", "b"},
       [](const Cli& c) {
         const auto& v = std::get<VerifyArguments>(std::get<ArtifactArguments>(c.command).command);
         // A lone "-" as the artifact is reported through is_stdin rather than read as a path.
         EXPECT_TRUE(v.artifact.is_stdin());
         EXPECT_EQ(v.format, FormatSpec::Zip);
         EXPECT_EQ(v.verification, VerificationModeArg::Static);
       }},
      {{"artifact", "inspect", " a "},
       [](const Cli& c) {
         // Surrounding spaces in the artifact path are kept as given; only an empty path is
         // refused, as the refused cases show.
         EXPECT_EQ(std::get<InspectArguments>(std::get<ArtifactArguments>(c.command).command).artifact.text, " a ");
       }},
      {{"batch", "-"}, [](const Cli& c) { EXPECT_EQ(std::get<BatchArguments>(c.command).request, "-"); }},
      {{"doctor"},
       [](const Cli& c) {
         const auto& d = std::get<DoctorArguments>(c.command);
         EXPECT_FALSE(d.config || d.browser_path || d.cdp_url);
         EXPECT_EQ(d.output_options, OutputOptions{});
       }},
      {{"crawl", "https://a.test/", "-o", "dir"},
       [](const Cli& c) {
         const auto& a = std::get<CrawlArguments>(c.command);
         // These expectations mirror the CrawlArguments field defaults of 100, 3 and 4, which also
         // appear as the help defaults.
         EXPECT_EQ(a.max_pages, 100u);
         EXPECT_EQ(a.max_depth, 3u);
         EXPECT_EQ(a.concurrency, 4u);
         EXPECT_FALSE(a.retry_failed);
       }},
      {{"crawl", "u", "-o", "d", "--max-pages", "4294967295", "--max-depth", "65535", "--concurrency", "0", "--resume",
        "r.json", "--retry-failed"},
       [](const Cli& c) {
         const auto& a = std::get<CrawlArguments>(c.command);
         // Each value is the largest its field type holds: 4294967295 for the 32-bit max_pages and
         // 65535 for the 16-bit max_depth. A concurrency of 0 is accepted, since the range starts
         // at 0.
         EXPECT_EQ(a.max_pages, 4294967295u);
         EXPECT_EQ(a.max_depth, 65535u);
         EXPECT_EQ(a.concurrency, 0u);
         EXPECT_TRUE(a.retry_failed);
         EXPECT_EQ(a.resume, "r.json");
       }},
      {{"browser", "remove", "--force", "1234"},
       [](const Cli& c) {
         const auto& r = std::get<BrowserRemoveArguments>(std::get<BrowserArguments>(c.command).command);
         EXPECT_EQ(r.revision, "1234");
         EXPECT_TRUE(r.force);
       }},
      {{"browser", "install"},
       [](const Cli& c) {
         const auto& i = std::get<BrowserInstallArguments>(std::get<BrowserArguments>(c.command).command);
         EXPECT_FALSE(i.revision || i.cache_dir);
       }},
      {{"browser", "remove", ""},
       [](const Cli& c) {
         // An empty revision is accepted for browser remove, unlike an empty artifact path, which
         // fails validation.
         EXPECT_EQ(std::get<BrowserRemoveArguments>(std::get<BrowserArguments>(c.command).command).revision, "");
       }},
      {{"completion", "zsh"},
       [](const Cli& c) { EXPECT_EQ(std::get<CompletionArguments>(c.command).shell, CompletionShell::Zsh); }},
  };
  // ASSERT_TRUE ends the whole test at the first refused line. The streamed command word and
  // parser text then show which case failed.
  for (const auto& c : cases) {
    auto words = argv({});
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto cli = parse_cli(words);
    ASSERT_TRUE(cli) << c.words.front() << ": " << cli.error().text;
    c.check(*cli);
  }
}

// Every refusal here must exit with 2 and match the parser's first error line exactly. The
// optional suggestion defaults to nullopt, so cases that list no fifth entry expect no suggestion
// at all.
TEST(GrammarTest, RefusedCommandLinesGiveTheParserErrorAndItsFirstLine) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
    std::string first_line;
    std::optional<std::string> suggestion = std::nullopt;
  };
  // Value words are case-sensitive. "Auto" and "auto " get the suggestion "auto", but "AUTO" gets
  // none; the similarity test below scores "AUTO" against "auto" as 0. For two conflicting
  // options, the one given first is named first. Output options belong only to leaf commands:
  // --json before the command, between artifact and export, or after completion's shell is an
  // unexpected argument. Because --format takes many values in export, a trailing "a.html" is read
  // as another format. The same "pdf,zip" that export accepts is a single invalid value for
  // verify. A flag given a value, as in "--headed=yes", is TooManyValues. The \xff byte fails as
  // InvalidUtf8 in the URL but as InvalidValue in a --color value.
  const std::vector<Case> cases = {
      {{"capture", "u", "-o", "x", "--color", "Auto"},
       ErrorKind::InvalidValue,
       "error: invalid value 'Auto' for '--color <COLOR>'",
       "auto"},
      {{"capture", "u", "-o", "x", "--color", "auto "},
       ErrorKind::InvalidValue,
       "error: invalid value 'auto ' for '--color <COLOR>'",
       "auto"},
      {{"capture", "u", "-o", "x", "--color", "AUTO"},
       ErrorKind::InvalidValue,
       "error: invalid value 'AUTO' for '--color <COLOR>'"},
      {{"capture", "u", "-o", "x", "--on-exists", "uniqify"},
       ErrorKind::InvalidValue,
       "error: invalid value 'uniqify' for '--on-exists <ON_EXISTS>'",
       "uniquify"},
      {{"capture", "u", "-o", "x", "--wait-until", "networkidle"},
       ErrorKind::InvalidValue,
       "error: invalid value 'networkidle' for '--wait-until <WAIT_UNTIL>'",
       "network-idle"},
      {{"artifact", "export", "a", "-o", "d", "--format", "html"},
       ErrorKind::InvalidValue,
       "error: invalid value 'html' for '--format <FORMAT>...'",
       "mhtml"},
      {{"completion", "sh"}, ErrorKind::InvalidValue, "error: invalid value 'sh' for '<SHELL>'"},
      {{"completion", "cmd"}, ErrorKind::InvalidValue, "error: invalid value 'cmd' for '<SHELL>'"},
      {{"capture", "u", "-o", "x", "--color="},
       ErrorKind::InvalidValue,
       "error: a value is required for '--color <COLOR>' but none was supplied"},
      {{"capture", "u", "-o", "x", "--color"},
       ErrorKind::InvalidValue,
       "error: a value is required for '--color <COLOR>' but none was supplied"},
      {{"capture", "u"},
       ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"capture", "u", "-o", "x", "--browser-path", "b", "--cdp-url", "c"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--browser-path <PATH>' cannot be used with '--cdp-url <URL>'"},
      {{"capture", "u", "-o", "x", "--cdp-url", "c", "--browser-path", "b"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--cdp-url <URL>' cannot be used with '--browser-path <PATH>'"},
      {{"capture", "u", "-o", "x", "--scope", "page", "--selector", "s"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--scope <SCOPE>' cannot be used with '--selector <CSS>'"},
      {{"doctor", "--browser-path", "b", "--cdp-url", "c"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--browser-path <PATH>' cannot be used with '--cdp-url <URL>'"},
      {{"capture", "u", "-o", "x", "--version"},
       ErrorKind::UnknownArgument,
       "error: unexpected argument '--version' found"},
      {{"--json", "capture", "u", "-o", "x"}, ErrorKind::UnknownArgument, "error: unexpected argument '--json' found"},
      {{"artifact", "--json", "export", "a", "-o", "d", "--format", "pdf"},
       ErrorKind::UnknownArgument,
       "error: unexpected argument '--json' found"},
      {{"browser", "--quiet", "list"}, ErrorKind::UnknownArgument, "error: unexpected argument '--quiet' found"},
      {{"completion", "bash", "--json"}, ErrorKind::UnknownArgument, "error: unexpected argument '--json' found"},
      {{"completion"},
       ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"batch"}, ErrorKind::MissingRequiredArgument, "error: the following required arguments were not provided:"},
      {{"batch", "r", "--profile", "p"}, ErrorKind::UnknownArgument, "error: unexpected argument '--profile' found"},
      {{"doctor", "--timeout", "3s"}, ErrorKind::UnknownArgument, "error: unexpected argument '--timeout' found"},
      {{"crawl", "u", "-o", "d", "--max-pages", "4294967296"},
       ErrorKind::InvalidValue,
       "error: invalid value '4294967296' for '--max-pages <MAX_PAGES>': 4294967296 is not in 0..=4294967295"},
      {{"crawl", "u", "-o", "d", "--max-depth", "65536"},
       ErrorKind::InvalidValue,
       "error: invalid value '65536' for '--max-depth <MAX_DEPTH>': 65536 is not in 0..=65535"},
      {{"crawl", "u", "-o", "d", "--concurrency=-1"},
       ErrorKind::InvalidValue,
       "error: invalid value '-1' for '--concurrency <CONCURRENCY>': -1 is not in 0..=65535"},
      {{"crawl", "u", "-o", "d", "--max-pages", "1.5"},
       ErrorKind::InvalidValue,
       "error: invalid value '1.5' for '--max-pages <MAX_PAGES>': invalid digit found in string"},
      {{"crawl", "u", "-o", "d", "--retry-failed"},
       ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"crawl", "u", "-o", "d", "--headed", "--headed"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--headed' cannot be used multiple times"},
      {{"crawl", "u", "-o", "d", "--max-pages", "1", "--max-pages", "2"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--max-pages <MAX_PAGES>' cannot be used multiple times"},
      {{"crawl", "u", "-o", "d", "--cdp-url", "c"},
       ErrorKind::UnknownArgument,
       "error: unexpected argument '--cdp-url' found"},
      {{"artifact", "export", "a", "-o", "d"},
       ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"artifact", "export", "-o", "d", "--format", "pdf", "a.html"},
       ErrorKind::InvalidValue,
       "error: invalid value 'a.html' for '--format <FORMAT>...'",
       "mhtml"},
      {{"artifact", "export", "a", "-o", "d", "--format", "pdf", "--config", "x", "--config", "y"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--config <PATH>' cannot be used multiple times"},
      {{"artifact", "export", "a", "-o", "d", "--format", "pdf", "--landscape", "--landscape"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--landscape' cannot be used multiple times"},
      {{"artifact", "verify", "a", "--format", "pdf,zip"},
       ErrorKind::InvalidValue,
       "error: invalid value 'pdf,zip' for '--format <FORMAT>'",
       "pdf"},
      {{"artifact", "inspect", ""},
       ErrorKind::ValueValidation,
       "error: invalid value '' for '<ARTIFACT>': artifact path must not be empty"},
      {{"artifact", "show"}, ErrorKind::InvalidSubcommand, "error: unrecognized subcommand 'show'"},
      {{"browser", "delete"}, ErrorKind::InvalidSubcommand, "error: unrecognized subcommand 'delete'"},
      {{"browser", "remove"},
       ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:"},
      {{"browser", "install", "123"}, ErrorKind::UnknownArgument, "error: unexpected argument '123' found"},
      {{"browser", "list", "--force"}, ErrorKind::UnknownArgument, "error: unexpected argument '--force' found"},
      {{"browser", "install", "--cache-dir", "a", "--cache-dir", "b"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--cache-dir <DIR>' cannot be used multiple times"},
      {{"capture", "u", "-o", "x", "--headed=yes"},
       ErrorKind::TooManyValues,
       "error: unexpected value 'yes' for '--headed' found; no more were expected"},
      {{"capture", "u\xff", "-o", "x"},
       ErrorKind::InvalidUtf8,
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"capture", "u", "-o", "x", "--color", "a\xffo"},
       ErrorKind::InvalidValue,
       "error: invalid value 'a\xEF\xBF\xBDo' for '--color <COLOR>'",
       "auto"},
      {{"captur"}, ErrorKind::InvalidSubcommand, "error: unrecognized subcommand 'captur'", "capture"},
  };
  // Each failed result is checked against every field of its case, including the exit code. Plain
  // refusals always exit with 2, whatever their kind.
  for (const auto& c : cases) {
    auto words = argv({});
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto cli = parse_cli(words);
    ASSERT_FALSE(cli) << c.first_line;
    EXPECT_EQ(cli.error().kind, c.kind) << c.first_line << "\n" << cli.error().text;
    EXPECT_EQ(first_line(cli.error().text), c.first_line);
    EXPECT_EQ(cli.error().suggestion, c.suggestion) << c.first_line;
    EXPECT_EQ(cli.error().exit_code(), 2);
  }
}

// Checks whole texts where their layout matters: possible values, then a blank line and the tip,
// then the help pointer. Elsewhere it checks only that a fragment is present.
TEST(GrammarTest, ErrorTextsCarryPossibleValuesUsageAndTheHint) {
  auto color = run({"capture", "u", "-o", "x", "--color", "Auto"});
  EXPECT_EQ(color.error().text,
            "error: invalid value 'Auto' for '--color <COLOR>'\n"
            "  [possible values: auto, always, never]\n"
            "\n"
            "  tip: a similar value exists: 'auto'\n"
            "\n"
            "For more information, try '--help'.\n");
  // valid_values carries the same words as the bracketed list, in the same order, so callers need
  // not parse the text.
  EXPECT_EQ(color.error().valid_values, (std::vector<std::string>{"auto", "always", "never"}));

  auto format = run({"artifact", "export", "a", "-o", "d", "--format", "html"});
  EXPECT_NE(format.error().text.find("[possible values: pdf, markdown, zip, self-extracting-html, mhtml]"),
            std::string::npos);
  auto shell = run({"completion", "sh"});
  EXPECT_NE(shell.error().text.find("[possible values: bash, elvish, fish, powershell, zsh]"), std::string::npos);

  // With nothing but the command word, both required arguments are listed, the option before the
  // positional. The Usage line follows, built from the program name, not from the path given
  // first.
  auto missing = run({"capture"});
  EXPECT_EQ(missing.error().text,
            "error: the following required arguments were not provided:\n"
            "  --output <PATH>\n"
            "  <URL>\n"
            "\n"
            "Usage: kestrane capture [OPTIONS] --output <PATH> <URL>\n"
            "\n"
            "For more information, try '--help'.\n");
  auto requires_resume = run({"crawl", "u", "-o", "d", "--retry-failed"});
  // --retry-failed needs --resume, so the missing entry names --resume with its value name.
  EXPECT_EQ(requires_resume.error().missing, (std::vector<std::string>{"--resume <PATH>"}));
}

// Help and version requests come back as errors whose text is the display. Their exit code is 0
// only when is_display_request holds, and 2 otherwise.
TEST(GrammarTest, HelpAndVersionAreDisplayRequests) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {{}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "Capture rendered web pages"},
      {{"--help"}, ErrorKind::DisplayHelp, "Capture rendered web pages"},
      {{"-V"}, ErrorKind::DisplayVersion, "kestrane 0.0.6\n"},
      {{"--version"}, ErrorKind::DisplayVersion, "kestrane 0.0.6\n"},
      {{"help", "capture"}, ErrorKind::DisplayHelp, "Capture a rendered page"},
      {{"capture", "-h"}, ErrorKind::DisplayHelp, "Capture a rendered page"},
      {{"doctor", "--json", "--help"}, ErrorKind::DisplayHelp, "Check configuration"},
      {{"artifact"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "Inspect, verify, or export"},
      {{"browser"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "Install, list, or remove"},
      {{"help", "artifact", "export"}, ErrorKind::DisplayHelp, "Derive independently verified formats"},
      {{"artifact", "help", "verify"}, ErrorKind::DisplayHelp, "Verify an existing artifact"},
  };
  for (const auto& c : cases) {
    auto words = argv({});
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto cli = parse_cli(words);
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().kind, c.kind) << cli.error().text;
    EXPECT_TRUE(cli.error().text.starts_with(c.starts_with)) << cli.error().text;
    // DisplayHelpOnMissingArgumentOrSubcommand also prints help but is not a display request. A
    // bare group or an empty line therefore exits with 2, as the checks after the loop confirm.
    EXPECT_EQ(cli.error().exit_code(), cli.error().is_display_request() ? 0 : 2);
  }
  EXPECT_EQ(run({"artifact"}).error().exit_code(), 2);
  EXPECT_EQ(run({"--help"}).error().exit_code(), 0);
  // The help of capture ends with its examples.
  EXPECT_TRUE(run({"help", "capture"}).error().text.ends_with("-o example.html --json\n"));
}

// Commands are listed in the Command variant's order, and the generated help entry comes last.
TEST(GrammarTest, TopLevelHelpListsTheCommandsInOrder) {
  EXPECT_EQ(run({"--help"}).error().text,
            "Capture rendered web pages as verified self-contained files\n"
            "\n"
            "Usage: kestrane <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  capture        Capture a rendered page and verify the saved artifact\n"
            "  artifact       Inspect, verify, or export an artifact\n"
            "  batch          Run independent capture requests from a JSON `BatchRequest`\n"
            "  crawl          Capture a bounded breadth-first set of linked pages\n"
            "  doctor         Check configuration, browser discovery, and output capabilities\n"
            "  browser        Install, list, or remove managed Chromium builds\n"
            "  completion     Print a shell completion script to stdout\n"
            "  help           Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
}

// The output options appear after the command's own options. --color shows both its default and
// its possible values, and the long line wraps only in this source.
TEST(GrammarTest, SubcommandHelpShowsOrderDefaultsAndPossibleValues) {
  EXPECT_EQ(run({"browser", "remove", "--help"}).error().text,
            "Remove a managed Chromium revision\n"
            "\n"
            "Usage: kestrane browser remove [OPTIONS] <REVISION>\n"
            "\n"
            "Arguments:\n"
            "  <REVISION>             Managed revision identifier to remove\n"
            "\n"
            "Options:\n"
            "      --cache-dir <DIR>  Use this managed browser cache\n"
            "      --force            Remove the selected idle revision after resolving a replacement\n"
            "      --json             Write one versioned JSON object to stdout\n"
            "      --quiet            Suppress non-error human diagnostics\n"
            "      --color <COLOR>    Control color in human diagnostics [default: auto] [possible values: auto, "
            "always, never]\n"
            "  -h, --help             Print help\n");
}

// Each find starts where the previous item was found, so a fail means an item is missing or out of
// order. "--color <COLOR>" keeps its value name, so it cannot match the earlier "--color-scheme".
TEST(GrammarTest, CaptureHelpOrdersOptionsAsDeclared) {
  const std::string help = run({"capture", "--help"}).error().text;
  std::size_t last = 0;
  for (std::string_view item : {"<URL>",
                                "--output <PATH>",
                                "--on-exists <ON_EXISTS>",
                                "--profile",
                                "--config",
                                "--browser-path",
                                "--cdp-url",
                                "--headed",
                                "--viewport <WIDTHxHEIGHT>",
                                "--locale",
                                "--timezone <ZONE>",
                                "--color-scheme",
                                "--timeout",
                                "--wait-until",
                                "--delay",
                                "--missing-resources",
                                "--scope",
                                "--selector <CSS>",
                                "--remove-unused-css",
                                "--remove-unused-fonts",
                                "--remove-hidden-elements",
                                "--verification",
                                "--headers <PATH|->",
                                "--cookies <PATH|->",
                                "--network-policy",
                                "--json",
                                "--quiet",
                                "--color <COLOR>",
                                "--diagnostics <DIR>",
                                "Examples:"}) {
    const std::size_t at = help.find(item, last);
    ASSERT_NE(at, std::string::npos) << item;
    last = at;
  }
  EXPECT_NE(help.find("[default: fail] [possible values: fail, replace, uniquify]"), std::string::npos);
  // The check starts over from the top for verify's help, with its own expected order.
  const std::string verify = run({"artifact", "verify", "-h"}).error().text;
  last = 0;
  for (std::string_view item : {"<ARTIFACT>", "--format", "--verification", "--config", "--browser-path", "--timeout",
                                "--json", "--quiet", "--color", "--diagnostics"}) {
    const std::size_t at = verify.find(item, last);
    ASSERT_NE(at, std::string::npos) << item;
    last = at;
  }
  EXPECT_NE(run({"crawl", "--help"}).error().text.find("Capture at most this many pages [default: 100]"),
            std::string::npos);
}

// By the Jaro formula, (m/|a| + m/|b| + (m−t)/m)/3: MARTHA against MARHTA has m=6 and t=1, giving
// (1+1+5/6)/3 ≈ 0.944444. DIXON against DICKSONX has m=4 (D, I, O, N) and t=0, giving
// (4/5+4/8+1)/3 ≈ 0.766667. AUTO against auto has no matching letters because case counts, so it
// scores 0. Two empty strings score 1.
TEST(GrammarTest, VocabulariesAndSimilarity) {
  EXPECT_EQ(word(WaitUntil::DomContentLoaded), "dom-content-loaded");
  EXPECT_EQ(from_word<FormatSpec>("self-extracting-html"), FormatSpec::SelfExtractingHtml);
  EXPECT_EQ(from_word<ColorOutput>("Auto"), std::nullopt);
  struct Case {
    std::string a, b;
    double expected;
  };
  for (const auto& c : std::vector<Case>{{"auto", "auto", 1.0},
                                         {"", "", 1.0},
                                         {"abc", "", 0.0},
                                         {"AUTO", "auto", 0.0},
                                         {"MARTHA", "MARHTA", 0.944444},
                                         {"DIXON", "DICKSONX", 0.766667}}) {
    EXPECT_NEAR(jaro_similarity(c.a, c.b), c.expected, 1e-5) << c.a << " " << c.b;
  }
}

TEST(GrammarTest, DefaultTextsAreComputedOnceAcrossThreads) {
  // Two threads ask for the texts at once. Equal addresses show that both got the same object
  // rather than each building its own.
  const DefaultTexts* seen[2] = {};
  std::thread t1([&] { seen[0] = &default_texts(); });
  std::thread t2([&] { seen[1] = &default_texts(); });
  t1.join();
  t2.join();
  EXPECT_EQ(seen[0], seen[1]);
  // A later call still returns the same buffer for the color text, so the texts are not built
  // again after the first call.
  EXPECT_EQ(seen[0]->color.data(), default_texts().color.data());
  EXPECT_EQ(default_texts().on_exists, "fail");
  EXPECT_EQ(default_texts().max_pages, "100");
  EXPECT_EQ(default_texts().max_depth, "3");
  EXPECT_EQ(default_texts().concurrency, "4");
}

// These matches are built by hand and are shapes the grammar cannot produce. The readers answer
// them with errors carrying a kind and a cause, so a mismatch between tree and reader shows up as
// a failed result.
TEST(GrammarTest, ReadersRefuseResultsTheGrammarCannotProduce) {
  auto no_command = read_cli(ArgMatches{});
  ASSERT_FALSE(no_command);
  EXPECT_EQ(no_command.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(no_command.error().cause, "a subcommand is required but one was not provided");

  ArgMatches root;
  // A completion match without its shell value is refused as a missing required argument, naming
  // the argument "shell".
  root.set_subcommand("completion", ArgMatches{});
  auto no_shell = read_cli(std::move(root));
  EXPECT_EQ(no_shell.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(no_shell.error().cause, "the following required argument was not provided: shell");

  ArgMatches no_json;
  EXPECT_EQ(read_output_options(no_json).error().cause, "the following required argument was not provided: json");
}

// Capture's record sits behind a unique_ptr, so moving the variant moves only the pointer. The
// record keeps its address, and references taken before the move stay valid as long as the
// moved-to Command lives.
TEST(GrammarTest, MovingACommandMovesTheCaptureRecord) {
  auto cli = run({"capture", "u", "-o", "x"});
  ASSERT_TRUE(cli);
  const CaptureArguments* record = &capture_of(*cli);
  Command moved = std::move(cli->command);
  EXPECT_EQ(std::get<std::unique_ptr<CaptureArguments>>(moved).get(), record);
}

}  // namespace
}  // namespace kestrane::cli::command
