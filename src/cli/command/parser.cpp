/*
 * Turns a program's argument list into ArgMatches by walking a tree of CommandSpec levels, or
 * returns a ParseError whose text is ready to print. Help and version output also travel as
 * ParseError values with their own kinds. parse drops the program name and runs one CommandParser
 * on the root. Its run loop sends each token to long-option, short-cluster, operand or subcommand
 * handling, and the results collect in the parser's values_, occurrences_ and order_. When a
 * subcommand word appears, the current level is validated and finished first, then a child parser
 * takes the remaining tokens and its matches are nested under the parent's. render_usage and
 * render_help build the usage lines and help pages that the errors embed.
 */
#include "cli/command/parser.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/command/vocabulary.hpp"

namespace kestrane::cli::command {

namespace {

// Description of the synthetic "help" row that render_help adds to every command that has
// subcommands.
constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";
// Closing line appended to nearly every error text built below.
constexpr std::string_view kTryHelp = "For more information, try '--help'.\n";

// A lone "-" fails the size test, so it is treated as an operand or value. "--" passes, so callers
// test for it separately.
bool looks_like_option(std::string_view token) { return token.size() > 1 && token[0] == '-'; }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// Adds a synthetic "help" name whenever there is at least one real subcommand, matching the row
// render_help shows. The list feeds error listings and typo suggestions.
std::vector<std::string> subcommand_names(const CommandSpec& command) {
  std::vector<std::string> names;
  for (const auto& sub : command.subcommands) names.push_back(sub.name);
  if (!command.subcommands.empty()) names.emplace_back("help");
  return names;
}

// Everything the error texts need to know about where the parse stands.
struct Position {
  const CommandSpec& command;
  std::string path;  // "kestrane artifact export"
};

std::string usage_block(const Position& at) { return "Usage: " + render_usage(at.command, at.path) + "\n\n"; }

// Every field except kind and text starts empty. Callers fill in only what their message needs and
// often build text afterwards.
ParseError make_error(ErrorKind kind, std::string text) {
  ParseError e{kind, std::move(text), {}, {}, {}, {}, {}, {}, {}};
  return e;
}

// An empty shown_value means no value was supplied (option_value passes ""), so it gets the
// "required" wording and no suggestion.
ParseError invalid_value(const Arg& arg, std::string_view shown_value) {
  ParseError e = make_error(ErrorKind::InvalidValue, {});
  e.argument = arg.display();
  e.value = std::string(shown_value);
  e.valid_values = arg.check.words;
  if (shown_value.empty()) {
    e.text = fmt::format("error: a value is required for '{}' but none was supplied\n", e.argument);
  } else {
    e.text = fmt::format("error: invalid value '{}' for '{}'\n", e.value, e.argument);
    e.suggestion = similar_word(shown_value, e.valid_values);
  }
  // The possible-values line appears whenever check.words is non-empty, including for the "none
  // was supplied" case.
  if (!e.valid_values.empty()) e.text += fmt::format("  [possible values: {}]\n", join(e.valid_values, ", "));
  if (e.suggestion) e.text += fmt::format("\n  tip: a similar value exists: '{}'\n", *e.suggestion);
  e.text += "\n";
  e.text += kTryHelp;
  return e;
}

// A value refused by its check with a reason: a number outside its type or range (InvalidValue), or a
// text the argument's own rule refuses (ValueValidation).
ParseError validation_error(const Arg& arg, std::string_view value, std::string cause,
                            ErrorKind kind = ErrorKind::InvalidValue) {
  ParseError e = make_error(kind, {});
  e.argument = arg.display();
  e.value = std::string(value);
  e.cause = std::move(cause);
  // Unlike most errors here, this one carries no usage block, only the cause and the help hint.
  e.text = fmt::format("error: invalid value '{}' for '{}': {}\n\n{}", e.value, e.argument, e.cause, kTryHelp);
  return e;
}

ParseError utf8_error(const Position& at) {
  return make_error(ErrorKind::InvalidUtf8, "error: invalid UTF-8 was detected in one or more arguments\n\n" +
                                                usage_block(at) + std::string(kTryHelp));
}

ParseError unknown_argument(const Position& at, std::string_view token) {
  ParseError e = make_error(ErrorKind::UnknownArgument, {});
  e.argument = std::string(token);
  e.text = fmt::format("error: unexpected argument '{}' found\n\n", token) + usage_block(at) + std::string(kTryHelp);
  return e;
}

ParseError help_display(const CommandSpec& root, std::string_view bin, std::span<const std::string> path,
                        ErrorKind kind) {
  return make_error(kind, render_help(root, bin, path));
}

// Checks one raw value of `arg`; gives the text to store.
ParseResult<std::string> check_value(const Position& at, const Arg& arg, std::string_view raw) {
  const bool utf8 = base::is_utf8(raw);
  switch (arg.check.kind) {
    case ValueCheck::Kind::Words: {
      if (!utf8) return base::err(invalid_value(arg, base::utf8_decode_lossy(raw)));
      if (raw.empty()) return base::err(invalid_value(arg, raw));
      for (const auto& w : arg.check.words) {
        if (w == raw) return std::string(raw);
      }
      return base::err(invalid_value(arg, raw));
    }
    case ValueCheck::Kind::Integer: {
      if (!utf8) return base::err(utf8_error(at));
      if (raw.empty()) return base::err(validation_error(arg, raw, "cannot parse integer from empty string"));
      std::string_view digits = raw;
      // Only one leading '+' is stripped, because from_chars accepts '-' but not '+'. For "++5",
      // digits becomes "+5", and the front-'+' test below refuses it as an invalid digit.
      if (digits.front() == '+') digits.remove_prefix(1);
      std::int64_t number = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // Catches a bare "+" (digits empty), trailing junk such as "12a" (parse succeeds but stops
      // early), and non-numeric starts.
      if (digits.empty() || (ec == std::errc{} && end != digits.data() + digits.size()) ||
          ec == std::errc::invalid_argument || digits.front() == '+') {
        return base::err(validation_error(arg, raw, "invalid digit found in string"));
      }
      // The sign of the raw text picks the wording, so "-99999999999999999999" reports "too
      // small".
      if (ec == std::errc::result_out_of_range) {
        return base::err(validation_error(
            arg, raw,
            raw.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type"));
      }
      // Both bounds are inclusive. With min 1 and max 10, "0" gives "0 is not in 1..=10".
      if (number < arg.check.min || number > arg.check.max) {
        return base::err(
            validation_error(arg, raw, fmt::format("{} is not in {}..={}", number, arg.check.min, arg.check.max)));
      }
      return std::to_string(number);
    }
    case ValueCheck::Kind::Text:
      if (!utf8) return base::err(utf8_error(at));
      if (arg.check.non_empty && raw.empty()) {
        return base::err(validation_error(arg, raw, arg.check.empty_message, ErrorKind::ValueValidation));
      }
      return std::string(raw);
  }
  return std::string(raw);
}

// One parser per command level. It owns the per-level bookkeeping, and a child parser is created
// for each subcommand that is descended into.
class CommandParser {
 public:
  CommandParser(const CommandSpec& root, std::string bin, std::vector<std::string> path_names,
                const CommandSpec& command, std::span<const std::string> tokens)
      : root_(root), bin_(std::move(bin)), names_(std::move(path_names)), at_{command, path_text()}, tokens_(tokens) {}

  ParseResult<ArgMatches> run() {
    const CommandSpec& cmd = at_.command;
    // With help_when_empty set, a bare invocation shows help through the error path instead of
    // parsing nothing.
    if (tokens_.empty() && cmd.help_when_empty) {
      return base::err(help_display(root_, bin_, names_, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand));
    }
    // Operand arguments are filled positionally in declaration order. next_operand_ indexes this
    // list.
    for (const auto& a : cmd.args) {
      if (a.is_operand()) operands_.push_back(&a);
    }
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const std::string& token = tokens_[i];
      // Only the first "--" switches to trailing mode. After that every token, including a later
      // "--" or "-x", is an operand. It also ends any greedy run.
      if (!trailing_ && token == "--") {
        trailing_ = true;
        greedy_ = nullptr;
        continue;
      }
      // A greedy option keeps absorbing following words until an option-like token or "--"
      // appears. For "--files a b -v", both a and b go to files.
      if (!trailing_ && greedy_ != nullptr && !looks_like_option(token)) {
        KESTRANE_TRY(add_values(*greedy_, token));
        continue;
      }
      // Any token not absorbed above ends the greedy run.
      greedy_ = nullptr;
      if (!trailing_ && token.size() > 2 && token.starts_with("--")) {
        KESTRANE_TRY(long_option(i));
      } else if (!trailing_ && looks_like_option(token) && token != "--") {
        KESTRANE_TRY(short_option(i));
      } else {
        // Invalid UTF-8 in an operand is let through only when the next operand uses a Words
        // check, which then reports it as an invalid value shown lossily.
        if (!base::is_utf8(token) && next_operand_check() != ValueCheck::Kind::Words) {
          return base::err(utf8_error(at_));
        }
        // Subcommand words are recognised only on commands that declare no operands, and never
        // after "--". The child parser consumes every remaining token, so this returns at once.
        if (!trailing_ && !cmd.subcommands.empty() && operands_.empty()) {
          return subcommand(i);
        }
        KESTRANE_TRY(operand(token));
      }
    }
    // Reached only when the tokens ran out without a subcommand word on a command that requires
    // one.
    if (!cmd.subcommands.empty() && cmd.subcommand_required) {
      ParseError e = make_error(ErrorKind::MissingSubcommand, {});
      e.valid_values = subcommand_names(cmd);
      e.text = fmt::format("error: '{}' requires a subcommand but one was not provided\n  [subcommands: {}]\n\n",
                           at_.path, join(e.valid_values, ", ")) +
               usage_block(at_) + std::string(kTryHelp);
      return base::err(std::move(e));
    }
    KESTRANE_TRY(validate());
    return finish();
  }

 private:
  std::string path_text() const {
    std::string path = bin_;
    for (const auto& n : names_) path += " " + n;
    return path;
  }

  // Once every operand slot is used, this reports Text, so a surplus invalid-UTF-8 token yields a
  // UTF-8 error rather than an unknown-argument error.
  ValueCheck::Kind next_operand_check() const {
    if (next_operand_ < operands_.size()) return operands_[next_operand_]->check.kind;
    return ValueCheck::Kind::Text;
  }

  const Arg* find_long(std::string_view name) const {
    for (const auto& a : at_.command.args) {
      // Arguments without a long name never match, so "--=x" (empty name) is reported as unknown.
      if (!a.long_name.empty() && a.long_name == name) return &a;
    }
    return nullptr;
  }
  const Arg* find_short(char c) const {
    for (const auto& a : at_.command.args) {
      if (a.short_name == c) return &a;
    }
    return nullptr;
  }

  // Records one occurrence of `arg`; a second one of an argument that is not repeatable is refused.
  ParseResult<std::monostate> occur(const Arg& arg) {
    auto& count = occurrences_[arg.id];
    // Only Append arguments may repeat. Every other action is refused on its second use, including
    // flags and operands.
    if (count > 0 && arg.action != ArgAction::Append) {
      ParseError e = make_error(ErrorKind::ArgumentConflict, {});
      e.argument = arg.display();
      e.prior_argument = e.argument;
      e.text = fmt::format("error: the argument '{}' cannot be used multiple times\n\n", e.argument) +
               usage_block(at_) + std::string(kTryHelp);
      return base::err(std::move(e));
    }
    if (count == 0) order_.push_back(&arg);
    ++count;
    return std::monostate{};
  }

  // With a delimiter, each piece is checked and stored separately: ',' on "a,,b" gives "a", "",
  // "b", and the empty piece still goes through check_value. The first failing piece aborts the
  // whole parse.
  ParseResult<std::monostate> add_values(const Arg& arg, std::string_view raw) {
    auto& entry = values_[arg.id];
    if (arg.delimiter != 0 && base::is_utf8(raw)) {
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = raw.find(arg.delimiter, start);
        const std::string_view piece = raw.substr(start, comma == std::string_view::npos ? raw.npos : comma - start);
        KESTRANE_TRY_ASSIGN(std::string v, check_value(at_, arg, piece));
        entry.push_back(std::move(v));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return std::monostate{};
    }
    KESTRANE_TRY_ASSIGN(std::string v, check_value(at_, arg, raw));
    entry.push_back(std::move(v));
    return std::monostate{};
  }

  // The value of a value-taking option: attached, or the next word unless that looks like an option.
  ParseResult<std::monostate> option_value(const Arg& arg, std::optional<std::string_view> attached, std::size_t& i) {
    KESTRANE_TRY(occur(arg));
    if (attached) {
      KESTRANE_TRY(add_values(arg, *attached));
      return std::monostate{};
    }
    // A following lone "-" counts as a value, since looks_like_option needs at least two
    // characters.
    if (i + 1 < tokens_.size() && !looks_like_option(tokens_[i + 1])) {
      ++i;
      KESTRANE_TRY(add_values(arg, tokens_[i]));
      if (arg.greedy) greedy_ = &arg;
      return std::monostate{};
    }
    // An empty shown value selects the "a value is required" message.
    return base::err(invalid_value(arg, ""));
  }

  ParseResult<std::monostate> long_option(std::size_t& i) {
    const std::string_view token = tokens_[i];
    const std::string_view body = token.substr(2);
    // Splits at the first '=' only, so "--level=a=b" gives name "level" and value "a=b".
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);
    if (!base::is_utf8(name)) return base::err(utf8_error(at_));
    // help, and version when the command has one, are checked before the argument lookup, so they
    // win over any declared argument of the same name.
    if (name == "help") return base::err(help_display(root_, bin_, names_, ErrorKind::DisplayHelp));
    if (name == "version" && !at_.command.version.empty()) return base::err(version_display());
    const Arg* arg = find_long(name);
    if (arg == nullptr) return base::err(unknown_argument(at_, fmt::format("--{}", name)));
    // A flag given an attached value is refused. Otherwise each use stores one "true".
    if (!arg->takes_value()) {
      if (attached) {
        if (!base::is_utf8(*attached)) return base::err(utf8_error(at_));
        ParseError e = make_error(ErrorKind::TooManyValues, {});
        e.argument = arg->display();
        e.value = std::string(*attached);
        e.text =
            fmt::format("error: unexpected value '{}' for '{}' found; no more were expected\n\n", e.value, e.argument) +
            usage_block(at_) + std::string(kTryHelp);
        return base::err(std::move(e));
      }
      KESTRANE_TRY(occur(*arg));
      values_[arg->id].push_back("true");
      return std::monostate{};
    }
    return option_value(*arg, attached, i);
  }

  // Handles a cluster such as "-vx" one letter at a time. A value-taking letter takes the rest of
  // the cluster ("-ofile" or "-o=file" both give "file"), or the next word if it is last. An 'h'
  // anywhere in the cluster shows help, even after other flags.
  ParseResult<std::monostate> short_option(std::size_t& i) {
    const std::string_view token = tokens_[i];
    for (std::size_t k = 1; k < token.size(); ++k) {
      const char c = token[k];
      if (c == 'h') return base::err(help_display(root_, bin_, names_, ErrorKind::DisplayHelp));
      if (c == 'V' && !at_.command.version.empty()) return base::err(version_display());
      // The c > 0 test filters out NUL and, where char is signed, every byte of a multibyte UTF-8
      // sequence. Such letters are reported as unknown.
      const Arg* arg = c > 0 ? find_short(c) : nullptr;
      if (arg == nullptr) {
        if (!base::is_utf8(token)) return base::err(utf8_error(at_));
        std::string shown = "-";
        std::size_t pos = k;
        // Decodes the whole code point starting at k, so "-é" is reported as "-é" rather than a
        // single byte.
        base::append_utf8(shown, base::utf8_decode_one(token, pos));
        return base::err(unknown_argument(at_, shown));
      }
      if (!arg->takes_value()) {
        KESTRANE_TRY(occur(*arg));
        values_[arg->id].push_back("true");
        continue;
      }
      std::string_view rest = token.substr(k + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      // "-o=" leaves rest empty but still counts as an attached value, so it is checked as an
      // empty string instead of reading the next word.
      if (k + 1 < token.size()) return option_value(*arg, rest, i);
      return option_value(*arg, std::nullopt, i);
    }
    // Reached when every letter in the cluster was a flag.
    return std::monostate{};
  }

  // Each operand slot takes one token, which add_values may still split by delimiter. Tokens
  // beyond the last slot are unknown arguments.
  ParseResult<std::monostate> operand(std::string_view token) {
    if (next_operand_ >= operands_.size()) return base::err(unknown_argument(at_, base::utf8_decode_lossy(token)));
    const Arg& arg = *operands_[next_operand_++];
    KESTRANE_TRY(occur(arg));
    return add_values(arg, token);
  }

  // Subcommand dispatch. "help" is a pseudo-subcommand that resolves a path and returns a help
  // display. A real subcommand validates and finishes this level before the child parses, so a
  // parent's errors are reported first.
  ParseResult<ArgMatches> subcommand(std::size_t i) {
    const std::string& name = tokens_[i];
    const CommandSpec& cmd = at_.command;
    if (name == "help") {
      // "help a b" shows the help of subcommand b of a, below this command.
      std::vector<std::string> path = names_;
      const CommandSpec* current = &cmd;
      // Every token after "help" must name a subcommand of the previous one. Option-like tokens
      // are also looked up as names. The first unknown name is reported against the level where
      // the lookup failed.
      for (std::size_t k = i + 1; k < tokens_.size(); ++k) {
        const CommandSpec* next = current->find_subcommand(tokens_[k]);
        if (next == nullptr) return base::err(unrecognized_subcommand(Position{*current, join_path(path)}, tokens_[k]));
        path.push_back(next->name);
        current = next;
      }
      return base::err(help_display(root_, bin_, path, ErrorKind::DisplayHelp));
    }
    const CommandSpec* sub = cmd.find_subcommand(name);
    if (sub == nullptr) return base::err(unrecognized_subcommand(at_, name));
    KESTRANE_TRY(validate());
    KESTRANE_TRY_ASSIGN(ArgMatches matches, finish());
    std::vector<std::string> sub_names = names_;
    sub_names.push_back(sub->name);
    CommandParser child(root_, bin_, std::move(sub_names), *sub, tokens_.subspan(i + 1));
    KESTRANE_TRY_ASSIGN(ArgMatches sub_matches, child.run());
    matches.set_subcommand(sub->name, std::move(sub_matches));
    return matches;
  }

  // Builds the same text as path_text, but from an arbitrary list of names, for the levels walked
  // during "help".
  std::string join_path(const std::vector<std::string>& names) const {
    std::string path = bin_;
    for (const auto& n : names) path += " " + n;
    return path;
  }

  // Valid names and the typo suggestion come from at.command, the level where lookup failed, not
  // necessarily this parser's command.
  ParseError unrecognized_subcommand(const Position& at, std::string_view name) const {
    ParseError e = make_error(ErrorKind::InvalidSubcommand, {});
    e.value = base::utf8_decode_lossy(name);
    e.valid_values = subcommand_names(at.command);
    e.suggestion = similar_word(e.value, e.valid_values);
    e.text = fmt::format("error: unrecognized subcommand '{}'\n\n", e.value);
    if (e.suggestion) e.text += fmt::format("  tip: a similar subcommand exists: '{}'\n\n", *e.suggestion);
    e.text += usage_block(at) + std::string(kTryHelp);
    return e;
  }

  ParseError version_display() const {
    return make_error(ErrorKind::DisplayVersion, fmt::format("{} {}\n", bin_, at_.command.version));
  }

  // Conflicts, requirements, required arguments and groups, in that order.
  ParseResult<std::monostate> validate() const {
    const CommandSpec& cmd = at_.command;
    for (const Arg* given : order_) {
      for (const Arg* other : order_) {
        if (other == given) continue;
        const bool declared = std::find(given->conflicts_with.begin(), given->conflicts_with.end(), other->id) !=
                                  given->conflicts_with.end() ||
                              std::find(other->conflicts_with.begin(), other->conflicts_with.end(), given->id) !=
                                  other->conflicts_with.end();
        if (!declared) continue;
        ParseError e = make_error(ErrorKind::ArgumentConflict, {});
        e.argument = given->display();
        e.prior_argument = other->display();
        e.text = fmt::format("error: the argument '{}' cannot be used with '{}'\n\n", e.argument, e.prior_argument) +
                 usage_block(at_) + std::string(kTryHelp);
        return base::err(std::move(e));
      }
    }
    std::vector<const Arg*> missing;
    // Requirements naming an id that this command lacks are skipped. Each missing argument is
    // listed once.
    for (const Arg* given : order_) {
      for (const auto& id : given->requires_ids) {
        const Arg* needed = cmd.find_arg(id);
        if (needed != nullptr && !occurrences_.contains(id) &&
            std::find(missing.begin(), missing.end(), needed) == missing.end()) {
          missing.push_back(needed);
        }
      }
    }
    // Required options before operands, as the usage line shows them.
    for (const bool operands : {false, true}) {
      for (const auto& a : cmd.args) {
        if (a.required && a.is_operand() == operands && !occurrences_.contains(a.id) &&
            std::find(missing.begin(), missing.end(), &a) == missing.end()) {
          missing.push_back(&a);
        }
      }
    }
    // A required group with no member given lists only its first member as missing. A non-multiple
    // group with two or more members given is a conflict naming the second and first members in
    // order of use.
    for (const auto& g : cmd.groups) {
      std::size_t present = 0;
      for (const auto& m : g.members) present += occurrences_.contains(m) ? 1 : 0;
      if (g.required && present == 0 && !g.members.empty()) {
        if (const Arg* first = cmd.find_arg(g.members.front())) missing.push_back(first);
      }
      if (!g.multiple && present > 1) {
        std::vector<const Arg*> members;
        for (const Arg* given : order_) {
          if (std::find(g.members.begin(), g.members.end(), given->id) != g.members.end()) members.push_back(given);
        }
        ParseError e = make_error(ErrorKind::ArgumentConflict, {});
        e.argument = members[1]->display();
        e.prior_argument = members[0]->display();
        e.text = fmt::format("error: the argument '{}' cannot be used with '{}'\n\n", e.argument, e.prior_argument) +
                 usage_block(at_) + std::string(kTryHelp);
        return base::err(std::move(e));
      }
    }
    // Every missing argument is listed in one error instead of one error per argument.
    if (!missing.empty()) {
      ParseError e = make_error(ErrorKind::MissingRequiredArgument, {});
      e.text = "error: the following required arguments were not provided:\n";
      for (const Arg* a : missing) {
        e.missing.push_back(a->display());
        e.text += "  " + e.missing.back() + "\n";
      }
      e.text += "\n" + usage_block(at_) + std::string(kTryHelp);
      return base::err(std::move(e));
    }
    return std::monostate{};
  }

  // The matches of this command: given values, then defaults (run through the value check) and false flags.
  ParseResult<ArgMatches> finish() const {
    ArgMatches matches;
    for (const auto& a : at_.command.args) {
      auto it = values_.find(a.id);
      if (it != values_.end()) {
        matches.set(a.id, ArgMatches::Entry{it->second, false});
      } else if (a.action == ArgAction::Flag) {
        matches.set(a.id, ArgMatches::Entry{{"false"}, true});
      } else if (a.default_text) {
        KESTRANE_TRY_ASSIGN(std::string v, check_value(at_, a, *a.default_text));
        matches.set(a.id, ArgMatches::Entry{{std::move(v)}, true});
      }
    }
    return matches;
  }

  const CommandSpec& root_;
  std::string bin_;
  std::vector<std::string> names_;
  Position at_;
  std::span<const std::string> tokens_;
  std::vector<const Arg*> operands_;
  std::size_t next_operand_ = 0;
  bool trailing_ = false;
  const Arg* greedy_ = nullptr;
  std::map<std::string, std::vector<std::string>> values_;
  std::map<std::string, int> occurrences_;
  std::vector<const Arg*> order_;
};

// Keeps the text after the last '/', so "/usr/bin/kestrane" becomes "kestrane". Only '/' is
// treated as a separator.
std::string program_name(std::string_view invoked) {
  const std::size_t slash = invoked.rfind('/');
  std::string_view name = slash == std::string_view::npos ? invoked : invoked.substr(slash + 1);
  return base::utf8_decode_lossy(name);
}

// Left column of an argument in the help listing.
std::string help_left(const Arg& a) {
  if (a.is_operand()) return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  std::string left = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : std::string("    ");
  left += "--" + a.long_name;
  if (a.takes_value()) left += " <" + a.value_name + ">" + (a.greedy ? "..." : "");
  return left;
}

// Appends a default and a possible-values list to the help text when present.
std::string help_right(const Arg& a) {
  std::string right = a.help;
  if (a.default_text) right += fmt::format(" [default: {}]", *a.default_text);
  if (a.check.kind == ValueCheck::Kind::Words)
    right += fmt::format(" [possible values: {}]", join(a.check.words, ", "));
  return right;
}

}  // namespace

// Always shows the long form of an option, even when the user typed the short letter. Operands
// show as <NAME>.
std::string Arg::display() const {
  if (is_operand()) return "<" + value_name + ">";
  std::string shown = "--" + long_name;
  if (takes_value()) shown += " <" + value_name + ">" + (greedy ? "..." : "");
  return shown;
}

// Returns the first argument with this id, or null.
const Arg* CommandSpec::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view sub_name) const {
  for (const auto& s : subcommands) {
    if (s.name == sub_name) return &s;
  }
  return nullptr;
}

ArgMatches::Entry* ArgMatches::find(std::string_view id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

// Removes the whole entry, so any further values of a multi-value argument are dropped. An entry
// with no values returns nothing and is left in place.
std::optional<std::string> ArgMatches::take_one(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.values.empty()) return std::nullopt;
  std::string value = std::move(it->second.values.front());
  entries_.erase(it);
  return value;
}

// Moves all values out and erases the entry, so a second call returns nothing.
std::optional<std::vector<std::string>> ArgMatches::take_many(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  std::vector<std::string> values = std::move(it->second.values);
  entries_.erase(it);
  return values;
}

// Moves the nested matches out and resets the fields, so a second call returns nothing.
std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!subcommand_) return std::nullopt;
  std::pair<std::string, ArgMatches> out{std::move(subcommand_name_), std::move(*subcommand_)};
  subcommand_.reset();
  subcommand_name_.clear();
  return out;
}

// Replaces any earlier subcommand. Each level holds at most one.
void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  subcommand_name_ = std::move(name);
  subcommand_ = std::make_unique<ArgMatches>(std::move(matches));
}

// cause keeps the bare message, and text adds the "error: " prefix and newline.
ParseError reader_error(ErrorKind kind, std::string message) {
  ParseError e = make_error(kind, "error: " + message + "\n");
  e.cause = std::move(message);
  return e;
}

// The first element is the program name. With an empty list, the root's name is used and there are
// no tokens.
ParseResult<ArgMatches> parse(const CommandSpec& root, std::span<const std::string> args) {
  const std::string bin = args.empty() ? root.name : program_name(args.front());
  const std::span<const std::string> tokens = args.empty() ? args : args.subspan(1);
  CommandParser parser(root, bin, {}, root, tokens);
  return parser.run();
}

// Order: "[OPTIONS]" when any option is optional, then required options, then operands, then the
// command slot. For example: "kestrane [OPTIONS] --out <FILE> <INPUT> [COMMAND]".
std::string render_usage(const CommandSpec& command, std::string_view command_path) {
  std::string usage(command_path);
  const bool has_optional = std::any_of(command.args.begin(), command.args.end(),
                                        [](const Arg& a) { return !a.is_operand() && !a.required; });
  if (has_optional) usage += " [OPTIONS]";
  for (const auto& a : command.args) {
    if (!a.is_operand() && a.required) usage += " " + a.display();
  }
  for (const auto& a : command.args) {
    if (a.is_operand()) usage += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
  }
  if (!command.subcommands.empty()) usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

// Walks path from root and stops at the first unknown name, showing help for the deepest level
// reached.
std::string render_help(const CommandSpec& root, std::string_view bin_name, std::span<const std::string> path) {
  const CommandSpec* command = &root;
  std::string command_path(bin_name);
  for (const auto& name : path) {
    const CommandSpec* next = command->find_subcommand(name);
    if (next == nullptr) break;
    command = next;
    command_path += " " + name;
  }
  struct Row {
    std::string left, right;
  };
  std::vector<Row> commands, operands, options;
  for (const auto& s : command->subcommands) commands.push_back({s.name, s.about});
  if (!command->subcommands.empty()) commands.push_back({"help", std::string(kHelpSubcommandAbout)});
  for (const auto& a : command->args) (a.is_operand() ? operands : options).push_back({help_left(a), help_right(a)});
  // Every level lists -h/--help. -V/--version appears only when the level has a version string.
  options.push_back({"-h, --help", "Print help"});
  if (!command->version.empty()) options.push_back({"-V, --version", "Print version"});

  // One width shared by all sections, so the right-hand column lines up across Commands, Arguments
  // and Options.
  std::size_t width = 0;
  for (const auto* rows : {&commands, &operands, &options}) {
    for (const auto& r : *rows) width = std::max(width, r.left.size());
  }
  std::string out;
  if (!command->about.empty()) out += command->about + "\n\n";
  out += "Usage: " + render_usage(*command, command_path) + "\n";
  const auto section = [&](std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    out += fmt::format("\n{}:\n", title);
    // Each left column is padded to the shared width, with two spaces before it and two after.
    for (const auto& r : rows) out += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
  };
  section("Commands", commands);
  section("Arguments", operands);
  section("Options", options);
  if (!command->after_help.empty()) out += "\n" + command->after_help + "\n";
  return out;
}

}  // namespace kestrane::cli::command
