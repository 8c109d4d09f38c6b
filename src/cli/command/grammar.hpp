// The kestrane command line: the command tree (commands, options, value names, defaults, help texts) and the
// records a successful parse is read back into.
//
//   auto cli = command::parse_cli(args);          // args: program name first
//   if (!cli) { print cli.error().text; return cli.error().exit_code(); }
//
// Thread safety: every function may be called from any thread; each call builds its own tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/command/parser.hpp"
#include "cli/command/vocabulary.hpp"

namespace kestrane::cli::command {

inline constexpr std::string_view kProgramName = "kestrane";
inline constexpr std::string_view kProgramVersion = "0.0.6";

struct OutputOptions {
  bool json = false;
  bool quiet = false;
  ColorOutput color = ColorOutput::Auto;
  friend bool operator==(const OutputOptions&, const OutputOptions&) = default;
};

struct CaptureArguments {
  std::string url;
  std::string output;
  ConflictMode on_exists = ConflictMode::Fail;
  std::optional<std::string> profile;
  std::optional<std::string> config;
  std::optional<std::string> browser_path;
  std::optional<std::string> cdp_url;
  bool headed = false;
  std::optional<std::string> viewport;
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::optional<ColorScheme> color_scheme;
  std::optional<std::string> timeout;
  std::optional<WaitUntil> wait_until;
  std::optional<std::string> delay;
  std::optional<MissingResources> missing_resources;
  std::optional<ContentScope> scope;
  std::optional<std::string> selector;
  bool remove_unused_css = false;
  bool remove_unused_fonts = false;
  bool remove_hidden_elements = false;
  std::optional<VerificationModeArg> verification;
  std::optional<std::string> headers;
  std::optional<std::string> cookies;
  std::optional<NetworkPolicy> network_policy;
  OutputOptions output_options;
  std::optional<std::string> diagnostics;
};

struct ExportArguments {
  ArtifactArgument artifact;
  std::string output;
  std::optional<std::string> base_name;
  std::vector<FormatSpec> format;
  bool landscape = false;
  bool prefer_css_page_size = false;
  bool no_front_matter = false;
  ConflictMode on_exists = ConflictMode::Fail;
  std::optional<std::string> config;
  std::optional<std::string> browser_path;
  OutputOptions output_options;
};

struct VerifyArguments {
  ArtifactArgument artifact;
  std::optional<FormatSpec> format;
  std::optional<VerificationModeArg> verification;
  std::optional<std::string> config;
  std::optional<std::string> browser_path;
  std::optional<std::string> timeout;
  OutputOptions output_options;
  std::optional<std::string> diagnostics;
};

struct InspectArguments {
  ArtifactArgument artifact;
  OutputOptions output_options;
};

using ArtifactCommand = std::variant<ExportArguments, VerifyArguments, InspectArguments>;
struct ArtifactArguments {
  ArtifactCommand command;
};

struct BatchArguments {
  std::string request;
  std::optional<std::string> config;
  std::optional<std::string> browser_path;
  std::optional<std::string> cdp_url;
  OutputOptions output_options;
};

struct CrawlArguments {
  std::string url;
  std::string output;
  std::optional<std::string> profile;
  std::optional<std::string> config;
  std::uint32_t max_pages = 100;
  std::uint16_t max_depth = 3;
  std::uint16_t concurrency = 4;
  std::optional<std::string> resume;
  bool retry_failed = false;
  bool allow_cross_origin = false;
  std::optional<std::string> browser_path;
  bool headed = false;
  OutputOptions output_options;
};

struct DoctorArguments {
  std::optional<std::string> config;
  std::optional<std::string> browser_path;
  std::optional<std::string> cdp_url;
  OutputOptions output_options;
};

struct BrowserInstallArguments {
  std::optional<std::string> revision;
  std::optional<std::string> cache_dir;
  OutputOptions output_options;
};
struct BrowserListArguments {
  std::optional<std::string> cache_dir;
  OutputOptions output_options;
};
struct BrowserRemoveArguments {
  std::string revision;
  std::optional<std::string> cache_dir;
  bool force = false;
  OutputOptions output_options;
};
using BrowserCommand = std::variant<BrowserInstallArguments, BrowserListArguments, BrowserRemoveArguments>;
struct BrowserArguments {
  BrowserCommand command;
};

struct CompletionArguments {
  CompletionShell shell = CompletionShell::Bash;
};

// One variant per command, in help order. The capture record is held through an owned pointer.
using Command = std::variant<std::unique_ptr<CaptureArguments>, ArtifactArguments, BatchArguments, CrawlArguments,
                             DoctorArguments, BrowserArguments, CompletionArguments>;

struct Cli {
  Command command;
};

// A fresh, complete description of the command line.
CommandSpec build_command();

// Adds the "OutputOptions" group and `--json`, `--quiet`, `--color` to `command`.
void add_output_options(CommandSpec& command);

// Reads the chosen command back from a successful parse of build_command()'s tree.
ParseResult<Cli> read_cli(ArgMatches matches);
ParseResult<OutputOptions> read_output_options(ArgMatches& matches);

// build_command(), parse() and read_cli() in one.
ParseResult<Cli> parse_cli(std::span<const std::string> args);

}  // namespace kestrane::cli::command
