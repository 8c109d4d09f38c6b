// A table-driven command-line parser: one declaration of a command tree drives parsing, error reports,
// help, version output and shell completion scripts.
//
// Grammar of an argument list, per command:
//   --name, --name=value, --name value     long options (a value option takes the next word as its value,
//                                         unless that word looks like an option; a lone "-" is a value)
//   -x, -xvalue, -x=value, -x value        short options
//   --                                     every later word is an operand
//   word                                   the next operand, or the name of a subcommand
// A greedy option (`Arg::greedy`) takes every following word up to the next option-looking word or "--",
// each split at its delimiter. Options belong to the command that declares them: they are accepted only
// after that command's name and before any subcommand name.
//
// Errors are values (`ParseError`) carrying their kind, structured context and the complete text the
// parser prints (error line, usage, hints). Help and version requests come back as errors of the kinds
// DisplayHelp and DisplayVersion whose text is the help or version output.
//
// Thread safety: a `CommandSpec` is plain data; parse() only reads it, so one spec may be parsed from
// several threads at once. Each `ArgMatches` belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kestrane::cli::command {

enum class ArgAction {
  Flag,    // no value; true when given, false otherwise
  Set,     // exactly one value
  Append,  // one or more values per occurrence, repeatable
};

// Checks and normalises one value of an argument. Returns the stored text, or the reason the value is refused.
struct ValueCheck {
  enum class Kind { Text, Words, Integer };
  Kind kind = Kind::Text;
  std::vector<std::string> words;  // Words: the accepted words, in order
  std::int64_t min = 0, max = 0;   // Integer: the accepted range
  bool non_empty = false;          // Text: an empty text is refused with `empty_message`
  std::string empty_message;
};

struct Arg {
  std::string id;          // key of the value in ArgMatches
  std::string long_name;   // without "--"; empty for an operand
  char short_name = 0;     // 0 for none
  std::string value_name;  // shown as <VALUE_NAME>
  ArgAction action = ArgAction::Set;
  bool required = false;
  bool greedy = false;  // Append: take all following non-option words
  char delimiter = 0;   // split each value at this character (0: never)
  std::optional<std::string> default_text;
  ValueCheck check;
  std::vector<std::string> conflicts_with;  // ids
  std::vector<std::string> requires_ids;    // ids
  std::string help;

  bool is_operand() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return action != ArgAction::Flag; }
  // "--color <COLOR>", "-o, --output <PATH>" style display used in errors: "--output <PATH>", "<URL>".
  std::string display() const;
};

struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
  bool multiple = true;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string after_help;
  std::string version;  // non-empty: this command has -V/--version
  std::vector<ArgGroup> groups;
  std::vector<Arg> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;  // given no arguments at all, show the help instead of an error

  CommandSpec& arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
  }
  const Arg* find_arg(std::string_view id) const;
  const CommandSpec* find_subcommand(std::string_view name) const;
};

// The parse result of one command: values by argument id, and the chosen subcommand with its own result.
class ArgMatches {
 public:
  struct Entry {
    std::vector<std::string> values;
    bool from_default = false;
  };

  bool contains(std::string_view id) const { return entries_.find(std::string(id)) != entries_.end(); }
  // Take the single value of `id`, removing it; nullopt when absent.
  std::optional<std::string> take_one(std::string_view id);
  // Take every value of `id` in order, removing them; nullopt when absent.
  std::optional<std::vector<std::string>> take_many(std::string_view id);
  // Take the subcommand's name and result, removing them.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

  void set(std::string id, Entry entry) { entries_[std::move(id)] = std::move(entry); }
  Entry* find(std::string_view id);
  void set_subcommand(std::string name, ArgMatches matches);

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  std::string subcommand_name_;
  std::unique_ptr<ArgMatches> subcommand_;
};

enum class ErrorKind {
  InvalidValue,
  UnknownArgument,
  InvalidSubcommand,
  NoEquals,
  ValueValidation,
  TooManyValues,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
  InvalidUtf8,
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,
  DisplayVersion,
};

struct ParseError {
  ErrorKind kind;
  std::string text;  // what the parser prints, ending in a line feed

  // Structured context (filled where the kind has it).
  std::string argument;                   // display form of the argument concerned
  std::string value;                      // the refused value
  std::vector<std::string> valid_values;  // possible values or subcommands
  std::optional<std::string> suggestion;  // similar word, above 0.7 Jaro similarity
  std::string prior_argument;             // the other side of a conflict
  std::vector<std::string> missing;       // display forms of missing required arguments
  std::string cause;                      // value validation failure

  // Help and version requests: printed on standard output, exit status 0.
  bool is_display_request() const { return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion; }
  int exit_code() const { return is_display_request() ? 0 : 2; }
};

// Builds a reader's error: the kinds that record readers use when a result lacks what the grammar promises.
ParseError reader_error(ErrorKind kind, std::string message);

template <class T>
using ParseResult = base::Result<T, ParseError>;

// Parses `args` (program name first; its last path component is the name shown in usage and help).
ParseResult<ArgMatches> parse(const CommandSpec& root, std::span<const std::string> args);

// Help text of the command reached by `path` (names of subcommands below the root), usage line included.
std::string render_help(const CommandSpec& root, std::string_view bin_name, std::span<const std::string> path);
// "Usage: kestrane capture [OPTIONS] --output <PATH> <URL>"
std::string render_usage(const CommandSpec& command, std::string_view command_path);

}  // namespace kestrane::cli::command
