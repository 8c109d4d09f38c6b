/*
 * Defines the command-line grammar as a CommandSpec tree and turns parser matches into typed
 * argument structs. build_command assembles the root from one builder per subcommand, using small
 * Arg constructors and chainable decorators. parse_cli runs the parser over that tree and hands
 * the matches to read_cli, which dispatches on the chosen subcommand to readers that take each
 * value by its Arg id. Builder and reader ids must agree: a missing id becomes a missing-argument
 * error in a required reader, or an empty optional. completion_script walks the same tree.
 */
#include "cli/command/grammar.hpp"

#include <charconv>

namespace kestrane::cli::command {

namespace {

// Used only in the capture examples appended to after_help.
constexpr std::string_view kExampleUrl = "https://example.com/";

// Copies the string views from words<E>() into owned strings, because ValueCheck keeps a vector of
// strings.
template <class E>
std::vector<std::string> word_list() {
  std::vector<std::string> out;
  for (auto w : words<E>()) out.emplace_back(w);
  return out;
}

// Positional argument with no long or short name, required by default.
Arg operand(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.required = true;
  a.help = std::move(help);
  return a;
}

// Named option that takes a value; it is optional unless wrapped in required().
Arg option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// Named option with the Flag action, so it takes no value.
Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.action = ArgAction::Flag;
  a.help = std::move(help);
  return a;
}

// Restricts the value to the words of enum E; completion scripts offer these words.
template <class E>
Arg word_option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
  a.check.kind = ValueCheck::Kind::Words;
  a.check.words = word_list<E>();
  return a;
}

// Range is 0 to max. The crawl options pass the maximum of the type their reader parses into:
// 4294967295 for uint32_t max_pages, 65535 for the uint16_t max_depth and concurrency.
Arg integer_option(std::string id, std::string long_name, std::string value_name, std::int64_t max,
                   std::string_view default_text, std::string help) {
  Arg a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
  a.check.kind = ValueCheck::Kind::Integer;
  a.check.min = 0;
  a.check.max = max;
  a.default_text = std::string(default_text);
  return a;
}

// Rejects empty text with kEmptyArtifactMessage. It uses the id artifact, which take_artifact
// reads.
Arg artifact_operand(std::string help) {
  Arg a = operand("artifact", "ARTIFACT", std::move(help));
  a.check.non_empty = true;
  a.check.empty_message = std::string(kEmptyArtifactMessage);
  return a;
}

// Decorators take the Arg by value and return the changed copy, so they nest around constructor
// calls.
Arg required(Arg a) {
  a.required = true;
  return a;
}

Arg with_short(Arg a, char s) {
  a.short_name = s;
  return a;
}

// Records one side only, so capture, batch and doctor declare each conflict on both options.
Arg conflicting(Arg a, std::string other) {
  a.conflicts_with.push_back(std::move(other));
  return a;
}

// Every command starts with one group named after the struct its arguments are read into, with no
// members. completion_command later fills in the members.
CommandSpec command(std::string name, std::string about, std::string record_group) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.groups.push_back(ArgGroup{std::move(record_group), {}, false, true});
  return c;
}

// Shared by capture and artifact export; the default text comes from default_texts.
Arg on_exists_option(std::string help) {
  Arg a = word_option<ConflictMode>("on_exists", "on-exists", "ON_EXISTS", std::move(help));
  a.default_text = std::string(default_texts().on_exists);
  return a;
}

// The order of the arg calls is the order in which completion lists these options.
CommandSpec capture_command() {
  CommandSpec c = command("capture", "Capture a rendered page and verify the saved artifact", "CaptureArguments");
  c.arg(operand("url", "URL", "Absolute HTTP, HTTPS, or permitted file URL to capture"))
      .arg(with_short(required(option("output", "output", "PATH",
                                      "Write the Kestrane HTML artifact to this path. Use `-` for stdout")),
                      'o'))
      .arg(on_exists_option("Select behavior when the output path already exists"))
      .arg(option("profile", "profile", "NAME", "Apply a named configuration profile"))
      .arg(option("config", "config", "PATH", "Read configuration from this TOML file"))
      .arg(conflicting(option("browser_path", "browser-path", "PATH", "Use this Chromium-based executable"), "cdp_url"))
      .arg(conflicting(option("cdp_url", "cdp-url", "URL",
                              "Connect to an HTTP or WebSocket CDP endpoint with `--verification static` and "
                              "`--network-policy unrestricted`"),
                       "browser_path"))
      .arg(flag("headed", "headed", "Display the browser window during capture"))
      .arg(option("viewport", "viewport", "WIDTHxHEIGHT", "Set the CSS viewport as WIDTHxHEIGHT"))
      .arg(option("locale", "locale", "LOCALE", "Set the browser locale, such as en-US"))
      .arg(option("timezone", "timezone", "ZONE", "Set an IANA timezone, such as Europe/Vienna"))
      .arg(
          word_option<ColorScheme>("color_scheme", "color-scheme", "COLOR_SCHEME", "Emulate the page color preference"))
      .arg(option("timeout", "timeout", "DURATION", "Set the total capture deadline, such as 30s or 2m"))
      .arg(word_option<WaitUntil>("wait_until", "wait-until", "WAIT_UNTIL", "Select the browser readiness condition"))
      .arg(option("delay", "delay", "DURATION", "Wait this long after the selected readiness condition"))
      .arg(word_option<MissingResources>("missing_resources", "missing-resources", "MISSING_RESOURCES",
                                         "Select the outcome for unresolved resources"))
      .arg(word_option<ContentScope>("scope", "scope", "SCOPE",
                                     "Capture the complete page or its active top-level selection"))
      .arg(conflicting(option("selector", "selector", "CSS",
                              "Capture the first top-level document element matching this CSS selector"),
                       "scope"))
      .arg(flag("remove_unused_css", "remove-unused-css",
                "Remove CSS rules that cannot match the captured document state"))
      .arg(
          flag("remove_unused_fonts", "remove-unused-fonts", "Remove font faces unused by the captured document state"))
      .arg(flag("remove_hidden_elements", "remove-hidden-elements", "Remove elements whose computed display is none"))
      .arg(word_option<VerificationModeArg>("verification", "verification", "VERIFICATION",
                                            "Select the required artifact verification mode"))
      .arg(option("headers", "headers", "PATH|-", "Read request headers from a protected JSON file or stdin"))
      .arg(option("cookies", "cookies", "PATH|-", "Read browser cookies from a protected JSON file or stdin"))
      .arg(word_option<NetworkPolicy>("network_policy", "network-policy", "NETWORK_POLICY",
                                      "Select address and redirect restrictions"));
  // Output options come before --diagnostics, so diagnostics is the last capture option.
  add_output_options(c);
  c.arg(option("diagnostics", "diagnostics", "DIR", "Write sanitized failure diagnostics to this directory"));
  // Builds the Examples block: one line per tail, each prefixed with the capture invocation and
  // the example URL.
  std::string after = "Examples:";
  for (std::string_view tail : {"-o example.html", "--wait-until network-idle --delay 1s -o example.html",
                                "--selector 'main article' -o article.html", "-o example.html --verification offline",
                                "-o example.html --json"}) {
    after += "\n  kestrane capture " + std::string(kExampleUrl) + " " + std::string(tail);
  }
  c.after_help = std::move(after);
  return c;
}

// artifact declares no options of its own, so its completion offers only help and its subcommands.
CommandSpec artifact_command() {
  CommandSpec c = command("artifact", "Inspect, verify, or export an artifact", "ArtifactArguments");
  // Requires a subcommand and sets help_when_empty.
  c.subcommand_required = true;
  c.help_when_empty = true;

  CommandSpec exp =
      command("export", "Derive independently verified formats from one Kestrane HTML artifact", "ExportArguments");
  Arg format = required(word_option<FormatSpec>("format", "format", "FORMAT",
                                                "Format to derive. Repeat the flag or pass a comma-separated list"));
  // --format may repeat, and each occurrence may carry a comma-separated list. read_artifact
  // gathers all values with take_many.
  format.action = ArgAction::Append;
  format.greedy = true;
  format.delimiter = ',';
  exp.arg(artifact_operand("Kestrane HTML artifact path. Use `-` for stdin"))
      .arg(with_short(required(option("output", "output", "DIR", "Directory that receives the exported formats")), 'o'))
      .arg(option("base_name", "base-name", "NAME", "Portable output stem. Defaults to the source file stem"))
      .arg(std::move(format))
      .arg(flag("landscape", "landscape", "Print PDF pages in landscape orientation"))
      .arg(flag("prefer_css_page_size", "prefer-css-page-size",
                "Honor the captured document's CSS page size when printing PDF"))
      .arg(flag("no_front_matter", "no-front-matter", "Omit provenance front matter from Markdown output"))
      .arg(on_exists_option("Select behavior when an export destination already exists"))
      .arg(option("config", "config", "PATH", "Read service configuration from this TOML file"))
      .arg(option("browser_path", "browser-path", "PATH", "Use this Chromium-based executable"));
  add_output_options(exp);

  CommandSpec verify = command("verify", "Verify an existing artifact", "VerifyArguments");
  verify.arg(artifact_operand("Artifact path. HTML input may use `-` for stdin"))
      .arg(word_option<FormatSpec>("format", "format", "FORMAT",
                                   "Select an alternate exported format. Omit for Kestrane HTML"))
      .arg(word_option<VerificationModeArg>("verification", "verification", "VERIFICATION",
                                            "Select static checks or a network-denied browser reopen"))
      .arg(option("config", "config", "PATH", "Read configuration from this TOML file"))
      .arg(
          option("browser_path", "browser-path", "PATH", "Use this Chromium-based executable for offline verification"))
      .arg(option("timeout", "timeout", "DURATION", "Set the verification deadline, such as 30s"));
  add_output_options(verify);
  verify.arg(option("diagnostics", "diagnostics", "DIR", "Write sanitized failure diagnostics to this directory"));

  CommandSpec inspect = command("inspect", "Read and validate an Kestrane HTML manifest", "InspectArguments");
  inspect.arg(artifact_operand("Kestrane HTML artifact path. Use `-` for stdin"));
  add_output_options(inspect);

  // This order gives completion the list export, verify, inspect, then help.
  c.subcommands = {std::move(exp), std::move(verify), std::move(inspect)};
  return c;
}

// The request operand uses the value name BATCH_REQUEST, which completion treats as a file path.
CommandSpec batch_command() {
  CommandSpec c = command("batch", "Run independent capture requests from a JSON `BatchRequest`", "BatchArguments");
  c.arg(operand("request", "BATCH_REQUEST", "JSON `BatchRequest` path. Use `-` for stdin"))
      .arg(option("config", "config", "PATH", "Read service configuration from this TOML file"))
      .arg(conflicting(option("browser_path", "browser-path", "PATH", "Use this Chromium-based executable"), "cdp_url"))
      .arg(conflicting(option("cdp_url", "cdp-url", "URL",
                              "Connect to an HTTP or WebSocket CDP endpoint when every request uses static "
                              "verification and unrestricted network policy"),
                       "browser_path"));
  add_output_options(c);
  return c;
}

CommandSpec crawl_command() {
  // Defaults for the integer limits are shown through default_texts.
  CommandSpec c = command("crawl", "Capture a bounded breadth-first set of linked pages", "CrawlArguments");
  const DefaultTexts& defaults = default_texts();
  Arg retry = flag("retry_failed", "retry-failed", "Schedule pages that previously reached a failed terminal state");
  // Records resume as an id that retry_failed requires.
  retry.requires_ids.push_back("resume");
  c.arg(operand("url", "URL", "HTTP or HTTPS seed URL"))
      .arg(with_short(
          required(option("output", "output", "DIR", "Directory that receives one verified HTML file per page")), 'o'))
      .arg(option("profile", "profile", "NAME", "Apply a named capture profile to every page"))
      .arg(option("config", "config", "PATH", "Read service configuration from this TOML file"))
      .arg(integer_option("max_pages", "max-pages", "MAX_PAGES", 4294967295LL, defaults.max_pages,
                          "Capture at most this many pages"))
      .arg(integer_option("max_depth", "max-depth", "MAX_DEPTH", 65535, defaults.max_depth,
                          "Follow links through this many breadth-first levels"))
      .arg(integer_option("concurrency", "concurrency", "CONCURRENCY", 65535, defaults.concurrency,
                          "Run at most this many captures at once"))
      .arg(option("resume", "resume", "PATH", "Persist atomic resume state at this path"))
      .arg(std::move(retry))
      .arg(flag("allow_cross_origin", "allow-cross-origin", "Follow HTTP and HTTPS links outside the seed origin"))
      .arg(option("browser_path", "browser-path", "PATH", "Use this Chromium-based executable"))
      .arg(flag("headed", "headed", "Display browser windows during the crawl"));
  add_output_options(c);
  return c;
}

// The browser path and the endpoint URL are declared as conflicting in both directions.
CommandSpec doctor_command() {
  CommandSpec c =
      command("doctor", "Check configuration, browser discovery, and output capabilities", "DoctorArguments");
  c.arg(option("config", "config", "PATH", "Read configuration from this TOML file"))
      .arg(conflicting(option("browser_path", "browser-path", "PATH", "Check this Chromium-based executable"),
                       "cdp_url"))
      .arg(conflicting(option("cdp_url", "cdp-url", "URL", "Check this existing HTTP or WebSocket CDP endpoint"),
                       "browser_path"));
  add_output_options(c);
  return c;
}

CommandSpec browser_command() {
  CommandSpec c = command("browser", "Install, list, or remove managed Chromium builds", "BrowserArguments");
  c.subcommand_required = true;
  c.help_when_empty = true;
  // A lambda, so each subcommand receives its own copy of the cache-dir option.
  const auto cache_dir = [] { return option("cache_dir", "cache-dir", "DIR", "Use this managed browser cache"); };

  CommandSpec install = command("install", "Install a trusted managed Chromium revision", "BrowserInstallArguments");
  install.arg(option("revision", "revision", "REVISION", "Install this trusted revision")).arg(cache_dir());
  add_output_options(install);

  CommandSpec list = command("list", "List managed and discovered browser candidates", "BrowserListArguments");
  list.arg(cache_dir());
  add_output_options(list);

  CommandSpec remove = command("remove", "Remove a managed Chromium revision", "BrowserRemoveArguments");
  remove.arg(operand("revision", "REVISION", "Managed revision identifier to remove"))
      .arg(cache_dir())
      .arg(flag("force", "force", "Remove the selected idle revision after resolving a replacement"));
  add_output_options(remove);

  c.subcommands = {std::move(install), std::move(list), std::move(remove)};
  return c;
}

CommandSpec completion_command() {
  CommandSpec c = command("completion", "Print a shell completion script to stdout", "CompletionArguments");
  // groups.back() is the record group just added by command(), so shell becomes its member.
  c.groups.back().members = {"shell"};
  Arg shell = operand("shell", "SHELL", "Shell whose completion script should be generated");
  // The shell word list comes from CompletionShell, the same enum completion_script switches on.
  shell.check.kind = ValueCheck::Kind::Words;
  shell.check.words = word_list<CompletionShell>();
  c.arg(std::move(shell));
  return c;
}

// Readers -------------------------------------------------------------------------------------------

ParseError missing_argument(std::string_view id) {
  // Every reader failure that reports an error, including values that fail to convert, is reported
  // as a missing required argument naming the id.
  return reader_error(ErrorKind::MissingRequiredArgument,
                      "the following required argument was not provided: " + std::string(id));
}

// Fails when no value is stored under id.
ParseResult<std::string> take_text(ArgMatches& m, std::string_view id) {
  auto v = m.take_one(id);
  if (!v) return base::err(missing_argument(id));
  return std::move(*v);
}

// A stored value of true gives true, any other stored value gives false, and no stored value is an
// error.
ParseResult<bool> take_flag(ArgMatches& m, std::string_view id) {
  auto v = m.take_one(id);
  if (!v) return base::err(missing_argument(id));
  return *v == "true";
}

// Both an absent value and a word that from_word<E> rejects produce the missing-argument error.
template <class E>
ParseResult<E> take_word(ArgMatches& m, std::string_view id) {
  auto v = m.take_one(id);
  if (!v) return base::err(missing_argument(id));
  auto e = from_word<E>(*v);
  if (!e) return base::err(missing_argument(id));
  return *e;
}

// Absent values and unrecognised words both give nullopt.
template <class E>
std::optional<E> take_optional_word(ArgMatches& m, std::string_view id) {
  auto v = m.take_one(id);
  if (!v) return std::nullopt;
  return from_word<E>(*v);
}

// The whole text must parse as N. 12x stops early and 70000 overflows uint16_t, so both are
// errors.
template <class N>
ParseResult<N> take_number(ArgMatches& m, std::string_view id) {
  auto v = m.take_one(id);
  if (!v) return base::err(missing_argument(id));
  N n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size()) return base::err(missing_argument(id));
  return n;
}

// Required values and flags use the failing readers and stop at the first error through
// KESTRANE_TRY_ASSIGN. Optional values take the value or nothing.
ParseResult<CaptureArguments> read_capture(ArgMatches& m) {
  CaptureArguments a;
  KESTRANE_TRY_ASSIGN(a.url, take_text(m, "url"));
  KESTRANE_TRY_ASSIGN(a.output, take_text(m, "output"));
  KESTRANE_TRY_ASSIGN(a.on_exists, take_word<ConflictMode>(m, "on_exists"));
  a.profile = m.take_one("profile");
  a.config = m.take_one("config");
  a.browser_path = m.take_one("browser_path");
  a.cdp_url = m.take_one("cdp_url");
  KESTRANE_TRY_ASSIGN(a.headed, take_flag(m, "headed"));
  a.viewport = m.take_one("viewport");
  a.locale = m.take_one("locale");
  a.timezone = m.take_one("timezone");
  a.color_scheme = take_optional_word<ColorScheme>(m, "color_scheme");
  a.timeout = m.take_one("timeout");
  a.wait_until = take_optional_word<WaitUntil>(m, "wait_until");
  a.delay = m.take_one("delay");
  a.missing_resources = take_optional_word<MissingResources>(m, "missing_resources");
  a.scope = take_optional_word<ContentScope>(m, "scope");
  a.selector = m.take_one("selector");
  KESTRANE_TRY_ASSIGN(a.remove_unused_css, take_flag(m, "remove_unused_css"));
  KESTRANE_TRY_ASSIGN(a.remove_unused_fonts, take_flag(m, "remove_unused_fonts"));
  KESTRANE_TRY_ASSIGN(a.remove_hidden_elements, take_flag(m, "remove_hidden_elements"));
  a.verification = take_optional_word<VerificationModeArg>(m, "verification");
  a.headers = m.take_one("headers");
  a.cookies = m.take_one("cookies");
  a.network_policy = take_optional_word<NetworkPolicy>(m, "network_policy");
  KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(m));
  a.diagnostics = m.take_one("diagnostics");
  return a;
}

// Wraps the operand text into ArtifactArgument without inspecting it.
ParseResult<ArtifactArgument> take_artifact(ArgMatches& m) {
  KESTRANE_TRY_ASSIGN(std::string text, take_text(m, "artifact"));
  return ArtifactArgument{std::move(text)};
}

ParseResult<ArtifactCommand> read_artifact(ArgMatches& m) {
  // Subcommand readers receive the chosen child's name and matches. No child or an unknown name is
  // an error.
  auto sub = m.take_subcommand();
  if (!sub)
    return base::err(reader_error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"));
  auto& [name, s] = *sub;
  if (name == "export") {
    ExportArguments a;
    KESTRANE_TRY_ASSIGN(a.artifact, take_artifact(s));
    KESTRANE_TRY_ASSIGN(a.output, take_text(s, "output"));
    a.base_name = s.take_one("base_name");
    // Collects every --format value. Words that from_word rejects are left out, and no values
    // gives an empty list.
    for (const auto& w : s.take_many("format").value_or(std::vector<std::string>{})) {
      if (auto f = from_word<FormatSpec>(w)) a.format.push_back(*f);
    }
    KESTRANE_TRY_ASSIGN(a.landscape, take_flag(s, "landscape"));
    KESTRANE_TRY_ASSIGN(a.prefer_css_page_size, take_flag(s, "prefer_css_page_size"));
    KESTRANE_TRY_ASSIGN(a.no_front_matter, take_flag(s, "no_front_matter"));
    KESTRANE_TRY_ASSIGN(a.on_exists, take_word<ConflictMode>(s, "on_exists"));
    a.config = s.take_one("config");
    a.browser_path = s.take_one("browser_path");
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(s));
    return ArtifactCommand{std::move(a)};
  }
  if (name == "verify") {
    VerifyArguments a;
    KESTRANE_TRY_ASSIGN(a.artifact, take_artifact(s));
    // verify's format is a single optional word, unlike export's repeated required one.
    a.format = take_optional_word<FormatSpec>(s, "format");
    a.verification = take_optional_word<VerificationModeArg>(s, "verification");
    a.config = s.take_one("config");
    a.browser_path = s.take_one("browser_path");
    a.timeout = s.take_one("timeout");
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(s));
    a.diagnostics = s.take_one("diagnostics");
    return ArtifactCommand{std::move(a)};
  }
  if (name == "inspect") {
    InspectArguments a;
    KESTRANE_TRY_ASSIGN(a.artifact, take_artifact(s));
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(s));
    return ArtifactCommand{std::move(a)};
  }
  return base::err(reader_error(ErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized"));
}

// Same shape as read_artifact: one branch per browser subcommand, each reading only the ids its
// builder declared.
ParseResult<BrowserCommand> read_browser(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub)
    return base::err(reader_error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"));
  auto& [name, s] = *sub;
  if (name == "install") {
    BrowserInstallArguments a;
    a.revision = s.take_one("revision");
    a.cache_dir = s.take_one("cache_dir");
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(s));
    return BrowserCommand{std::move(a)};
  }
  if (name == "list") {
    BrowserListArguments a;
    a.cache_dir = s.take_one("cache_dir");
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(s));
    return BrowserCommand{std::move(a)};
  }
  if (name == "remove") {
    BrowserRemoveArguments a;
    // revision is required for remove but optional for install.
    KESTRANE_TRY_ASSIGN(a.revision, take_text(s, "revision"));
    a.cache_dir = s.take_one("cache_dir");
    KESTRANE_TRY_ASSIGN(a.force, take_flag(s, "force"));
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(s));
    return BrowserCommand{std::move(a)};
  }
  return base::err(reader_error(ErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized"));
}

}  // namespace

// Adds --json, --quiet and --color to a command, along with an OutputOptions group listing them.
// read_output_options reads the same three ids.
void add_output_options(CommandSpec& c) {
  c.groups.push_back(ArgGroup{"OutputOptions", {"json", "quiet", "color"}, false, true});
  c.arg(flag("json", "json", "Write one versioned JSON object to stdout"))
      .arg(flag("quiet", "quiet", "Suppress non-error human diagnostics"));
  Arg color = word_option<ColorOutput>("color", "color", "COLOR", "Control color in human diagnostics");
  color.default_text = std::string(default_texts().color);
  c.arg(std::move(color));
}

// The root carries kProgramVersion, which makes completion offer --version at the root. The order
// of the push_back calls is the order of subcommands in completion.
CommandSpec build_command() {
  CommandSpec root;
  root.name = std::string(kProgramName);
  root.groups.push_back(ArgGroup{"Cli", {}, false, true});
  root.subcommands.push_back(capture_command());
  root.subcommands.push_back(artifact_command());
  root.subcommands.push_back(batch_command());
  root.subcommands.push_back(crawl_command());
  root.subcommands.push_back(doctor_command());
  root.subcommands.push_back(browser_command());
  root.subcommands.push_back(completion_command());
  root.subcommand_required = true;
  root.help_when_empty = true;
  root.version = std::string(kProgramVersion);
  root.about = "Capture rendered web pages as verified self-contained files";
  return root;
}

// Reads the three ids added by add_output_options; color must resolve to a ColorOutput word.
ParseResult<OutputOptions> read_output_options(ArgMatches& m) {
  OutputOptions o;
  KESTRANE_TRY_ASSIGN(o.json, take_flag(m, "json"));
  KESTRANE_TRY_ASSIGN(o.quiet, take_flag(m, "quiet"));
  KESTRANE_TRY_ASSIGN(o.color, take_word<ColorOutput>(m, "color"));
  return o;
}

// Takes the root matches by value and dispatches on the chosen subcommand name.
ParseResult<Cli> read_cli(ArgMatches matches) {
  auto sub = matches.take_subcommand();
  if (!sub)
    return base::err(reader_error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"));
  auto& [name, m] = *sub;
  if (name == "capture") {
    KESTRANE_TRY_ASSIGN(CaptureArguments a, read_capture(m));
    // Capture arguments are held through a unique_ptr; the other commands store theirs directly.
    return Cli{Command{std::make_unique<CaptureArguments>(std::move(a))}};
  }
  if (name == "artifact") {
    KESTRANE_TRY_ASSIGN(ArtifactCommand a, read_artifact(m));
    return Cli{Command{ArtifactArguments{std::move(a)}}};
  }
  if (name == "batch") {
    BatchArguments a;
    KESTRANE_TRY_ASSIGN(a.request, take_text(m, "request"));
    a.config = m.take_one("config");
    a.browser_path = m.take_one("browser_path");
    a.cdp_url = m.take_one("cdp_url");
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(m));
    return Cli{Command{std::move(a)}};
  }
  if (name == "crawl") {
    CrawlArguments a;
    KESTRANE_TRY_ASSIGN(a.url, take_text(m, "url"));
    KESTRANE_TRY_ASSIGN(a.output, take_text(m, "output"));
    a.profile = m.take_one("profile");
    a.config = m.take_one("config");
    // These widths match the integer_option maxima in crawl_command.
    KESTRANE_TRY_ASSIGN(a.max_pages, take_number<std::uint32_t>(m, "max_pages"));
    KESTRANE_TRY_ASSIGN(a.max_depth, take_number<std::uint16_t>(m, "max_depth"));
    KESTRANE_TRY_ASSIGN(a.concurrency, take_number<std::uint16_t>(m, "concurrency"));
    a.resume = m.take_one("resume");
    KESTRANE_TRY_ASSIGN(a.retry_failed, take_flag(m, "retry_failed"));
    KESTRANE_TRY_ASSIGN(a.allow_cross_origin, take_flag(m, "allow_cross_origin"));
    a.browser_path = m.take_one("browser_path");
    KESTRANE_TRY_ASSIGN(a.headed, take_flag(m, "headed"));
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(m));
    return Cli{Command{std::move(a)}};
  }
  if (name == "doctor") {
    DoctorArguments a;
    a.config = m.take_one("config");
    a.browser_path = m.take_one("browser_path");
    a.cdp_url = m.take_one("cdp_url");
    KESTRANE_TRY_ASSIGN(a.output_options, read_output_options(m));
    return Cli{Command{std::move(a)}};
  }
  if (name == "browser") {
    KESTRANE_TRY_ASSIGN(BrowserCommand b, read_browser(m));
    return Cli{Command{BrowserArguments{std::move(b)}}};
  }
  if (name == "completion") {
    // An absent or unrecognised shell word is reported as a missing shell argument.
    auto shell = m.take_one("shell");
    if (!shell) return base::err(missing_argument("shell"));
    auto value = from_word<CompletionShell>(*shell);
    if (!value) return base::err(missing_argument("shell"));
    return Cli{Command{CompletionArguments{*value}}};
  }
  // Reached only for a name that build_command does not declare.
  return base::err(reader_error(ErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized"));
}

// Builds the grammar anew on each call and stops at the first parse error, before any reading.
ParseResult<Cli> parse_cli(std::span<const std::string> args) {
  const CommandSpec root = build_command();
  KESTRANE_TRY_ASSIGN(ArgMatches matches, parse(root, args));
  return read_cli(std::move(matches));
}

}  // namespace kestrane::cli::command
