/*
 * Generates shell completion scripts for bash, zsh, fish, elvish and PowerShell from a CommandSpec
 * tree. completion_script first flattens the tree with collect into a list of Node paths. Each
 * node is named by the words leading to it, and every command with subcommands also gets a
 * synthetic help node. Each shell writer then walks that list and builds its text with fmt.
 * visible_args and subcommands_of give every writer the same view of a node's options and child
 * words, including help and version flags that the specs do not declare. Node keys join the path
 * with "__", ";" or spaces, depending on the shell.
 */
#include "cli/command/completion.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace kestrane::cli::command {

namespace {

// Description given to the synthetic help entry in every subcommand list. The help nodes
// themselves carry no about text.
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// One command of the tree with the names leading to it.
struct Node {
  // Points into the CommandSpec tree passed to completion_script, so a node is usable only while
  // that tree lives.
  const CommandSpec* spec;  // null for a "help" node
  // Path from the binary name down, e.g. {"kestrane", "artifact", "export"}. names[0] is the bin
  // name given to completion_script, not the root spec's name. Every writer derives its lookup
  // keys and function names from this path.
  std::vector<std::string> names;
  // Empty for nodes that have a spec.
  std::vector<std::string> help_targets;  // for a help node: the names it can show help for
};

// Appends nodes in pre-order: the command itself, then each subcommand's whole subtree, then one
// help node whose targets are the direct subcommands. For a root with capture and
// artifact(export), the order is root, capture, artifact, artifact export, artifact help, help.
// The root is therefore always out.front(), which zsh_script relies on. names is taken by value so
// each branch extends its own copy.
void collect(const CommandSpec& spec, std::vector<std::string> names, std::vector<Node>& out) {
  out.push_back(Node{&spec, names, {}});
  for (const auto& sub : spec.subcommands) {
    auto child = names;
    child.push_back(sub.name);
    collect(sub, std::move(child), out);
  }
  // Leaf commands get no help node. This matches subcommands_of, which adds a help entry only when
  // subcommands exist.
  if (!spec.subcommands.empty()) {
    auto help = names;
    help.push_back("help");
    std::vector<std::string> targets;
    for (const auto& sub : spec.subcommands) targets.push_back(sub.name);
    out.push_back(Node{nullptr, std::move(help), std::move(targets)});
  }
}

// An empty list gives an empty string. No separator is added at either end.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// Replaces occurrences left to right and resumes after the inserted text, so a replacement that
// contains from is not matched again. Replacing ' with '' in a'b gives a''b, and the scan restarts
// at index 3.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Text inside single quotes: fish escapes with backslashes, elvish and PowerShell double the quote.
std::string fish_quote(std::string_view text) {
  // Backslashes are doubled before quotes are escaped, so the backslash added before a quote is
  // not doubled again: it's becomes 'it\'s'.
  return "'" + replace_all(replace_all(std::string(text), "\\", "\\\\"), "'", "\\'") + "'";
}
// it's becomes 'it''s'. Used for elvish map keys and descriptions and for PowerShell strings.
std::string doubled_quote(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

// Text shown inside the brackets of a zsh _arguments spec.
std::string zsh_description(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Backslash, brackets and colon delimit parts of an _arguments spec, so each gets a preceding
    // backslash: a:b becomes a\:b.
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    // The spec sits in single quotes, which cannot hold an escaped quote. The text closes the
    // quote, adds an escaped one and reopens, so it's becomes it'\''s.
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out += c;
  }
  return out;
}

// Value names that get file-name completion in bash, zsh and fish. Any other free value gets an
// empty reply or the shell's default. The test compares exact value_name strings from the grammar,
// so renaming one there changes completion.
bool is_path_value(const Arg& a) {
  return a.value_name == "PATH" || a.value_name == "DIR" || a.value_name == "PATH|-" || a.value_name == "ARTIFACT" ||
         a.value_name == "BATCH_REQUEST";
}

// Returns the node's declared args (none for a help node) plus a synthetic -h/--help flag. The
// root also gets -V/--version, but only when its version string is set. These are local copies, so
// the specs themselves are untouched.
std::vector<Arg> visible_args(const Node& node, bool root) {
  std::vector<Arg> args;
  if (node.spec != nullptr) args = node.spec->args;
  Arg help;
  help.id = "help";
  help.long_name = "help";
  help.short_name = 'h';
  help.action = ArgAction::Flag;
  help.help = "Print help";
  args.push_back(help);
  if (root && node.spec != nullptr && !node.spec->version.empty()) {
    // Starts from the help arg, so the version entry is also a flag.
    Arg version = help;
    version.id = "version";
    version.long_name = "version";
    version.short_name = 'V';
    version.help = "Print version";
    args.push_back(version);
  }
  return args;
}

// Pairs a node's child words with descriptions. A help node offers its targets with empty
// descriptions. A real node offers its subcommands' about texts plus a trailing help entry when it
// has any. A leaf yields an empty list: zsh then writes no helper for it and fish adds no child
// lines.
std::vector<std::pair<std::string, std::string>> subcommands_of(const Node& node) {
  std::vector<std::pair<std::string, std::string>> out;
  if (node.spec == nullptr) {
    for (const auto& t : node.help_targets) out.emplace_back(t, "");
    return out;
  }
  for (const auto& s : node.spec->subcommands) out.emplace_back(s.name, s.about);
  if (!node.spec->subcommands.empty()) out.emplace_back("help", std::string(kHelpAbout));
  return out;
}

// Emits one function _bin. It derives a command key from the words before the cursor, then
// completes from that key's case branch. Keys join node names with "__", e.g.
// kestrane__artifact__export.
std::string bash_script(const std::vector<Node>& nodes, std::string_view bin) {
  const auto fn_name = [&](const std::vector<std::string>& names) { return join(names, "__"); };
  std::string out = fmt::format(
      "_{0}() {{\n"
      "    local i cur prev opts cmd\n"
      "    COMPREPLY=()\n"
      "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
      "    cmd=\"\"\n"
      "    opts=\"\"\n\n"
      "    for i in \"${{COMP_WORDS[@]:0:COMP_CWORD}}\"; do\n"
      "        case \"${{cmd}},${{i}}\" in\n"
      "            \",$1\")\n"
      "                cmd=\"{0}\"\n"
      "                ;;\n",
      bin);
  // The first word matches ",$1" (bash passes the command name as $1) and sets the root key. Each
  // non-root node then matches its parent key plus its own name. For kestrane artifact export, the
  // key goes kestrane, kestrane__artifact, kestrane__artifact__export. Any other word hits *) and
  // leaves the key unchanged, so operands and option values are stepped over.
  for (const auto& node : nodes) {
    // The root's transition is the ",$1" branch already written in the header.
    if (node.names.size() <= 1) continue;
    std::vector<std::string> parent(node.names.begin(), node.names.end() - 1);
    out += fmt::format("            {},{})\n                cmd=\"{}\"\n                ;;\n", fn_name(parent),
                       node.names.back(), fn_name(node.names));
  }
  out += "            *)\n                ;;\n        esac\n    done\n\n    case \"${cmd}\" in\n";
  // One branch per node. Only the root gets the version flag, through visible_args.
  for (const auto& node : nodes) {
    const auto args = visible_args(node, node.names.size() == 1);
    std::vector<std::string> words;
    // opts lists short options, then long ones, then operand words or a <VALUE_NAME> placeholder,
    // then child commands. With nosort on newer bash, this is the order shown.
    for (const auto& a : args) {
      if (a.short_name != 0) words.push_back(fmt::format("-{}", a.short_name));
    }
    for (const auto& a : args) {
      if (!a.long_name.empty()) words.push_back("--" + a.long_name);
    }
    for (const auto& a : args) {
      if (!a.is_operand()) continue;
      if (a.check.kind == ValueCheck::Kind::Words) {
        for (const auto& w : a.check.words) words.push_back(w);
      } else {
        words.push_back("<" + a.value_name + ">");
      }
    }
    for (const auto& [name, about] : subcommands_of(node)) words.push_back(name);
    out += fmt::format("        {})\n            opts=\"{}\"\n", fn_name(node.names), join(words, " "));
    // Offers the whole list when the current word starts with - or comes right after the command
    // path. For kestrane artifact (two names), that is COMP_CWORD 2.
    out += fmt::format("            if [[ ${{cur}} == -* || ${{COMP_CWORD}} -eq {} ]] ; then\n", node.names.size());
    out +=
        "                COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n                return 0\n            "
        "fi\n";
    // Otherwise completes the value of the option in the previous word: its word list, file names
    // for path values, or nothing for free text. Matched cases return early; all others fall
    // through to the full opts list.
    out += "            case \"${prev}\" in\n";
    for (const auto& a : args) {
      // Flags and operands have no value to complete after them.
      if (a.is_operand() || !a.takes_value()) continue;
      std::string pattern = "--" + a.long_name;
      if (a.short_name != 0) pattern += fmt::format("|-{}", a.short_name);
      std::string reply;
      if (a.check.kind == ValueCheck::Kind::Words) {
        reply = fmt::format("COMPREPLY=($(compgen -W \"{}\" -- \"${{cur}}\"))", join(a.check.words, " "));
      } else if (is_path_value(a)) {
        reply = "COMPREPLY=($(compgen -f \"${cur}\"))";
      } else {
        reply = "COMPREPLY=()";
      }
      out += fmt::format(
          "                {})\n                    {}\n                    return 0\n                    ;;\n",
          pattern, reply);
    }
    out += "                *)\n                    COMPREPLY=()\n                    ;;\n            esac\n";
    out += "            COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n            return 0\n            ;;\n";
  }
  out += "    esac\n}\n\n";
  // nosort is passed only on bash 4.4 and later. Both forms add bashdefault and default, so bash
  // falls back to its own completion when the reply is empty.
  out += fmt::format(
      "if [[ \"${{BASH_VERSINFO[0]}}\" -eq 4 && \"${{BASH_VERSINFO[1]}}\" -ge 4 || \"${{BASH_VERSINFO[0]}}\" -gt 4 ]]; "
      "then\n"
      "    complete -F _{0} -o nosort -o bashdefault -o default {0}\n"
      "else\n"
      "    complete -F _{0} -o bashdefault -o default {0}\n"
      "fi\n",
      bin);
  return out;
}

// Builds one _arguments call for a node: option specs first, then positional specs. Each spec line
// ends in a backslash continuation, and the caller appends the closing && ret=0.
std::string zsh_arguments(const Node& node, bool root, std::string_view indent) {
  std::string out = std::string(indent) + "_arguments \"${_arguments_options[@]}\" : \\\n";
  for (const auto& a : visible_args(node, root)) {
    if (a.is_operand()) continue;
    const std::string desc = zsh_description(a.help);
    std::string action;
    if (a.takes_value()) {
      if (a.check.kind == ValueCheck::Kind::Words) {
        action = fmt::format(":{}:({})", zsh_description(a.value_name), join(a.check.words, " "));
      } else if (is_path_value(a)) {
        action = fmt::format(":{}:_files", zsh_description(a.value_name));
      } else {
        action = fmt::format(":{}:_default", zsh_description(a.value_name));
      }
    }
    // Append options such as --format are marked repeatable with a leading *.
    const std::string repeat = a.action == ArgAction::Append ? "*" : "";
    if (a.short_name != 0) {
      // When a value follows, the short form uses + and the long form =. This gives specs like
      // '-o+[...]' and '--color=[Control color in human diagnostics]:COLOR:(auto always never)'.
      out += fmt::format("'{}-{}{}[{}]{}' \\\n", repeat, a.short_name, a.takes_value() ? "+" : "", desc, action);
    }
    out += fmt::format("'{}--{}{}[{}]{}' \\\n", repeat, a.long_name, a.takes_value() ? "=" : "", desc, action);
  }
  for (const auto& a : visible_args(node, root)) {
    if (!a.is_operand()) continue;
    // Positionals are written ':id -- help:action'. An optional one gets an extra leading colon
    // ('::id -- ...'). A word list takes precedence over file completion.
    std::string action = is_path_value(a) ? "_files" : "_default";
    if (a.check.kind == ValueCheck::Kind::Words) action = "(" + join(a.check.words, " ") + ")";
    out += fmt::format("'{}:{} -- {}:{}' \\\n", a.required ? "" : ":", a.id, zsh_description(a.help), action);
  }
  return out;
}

// Writes the _bin function, which nests _arguments calls by subcommand. Then it writes one
// _id_commands helper per node with child words. Finally it adds code that either runs _bin when
// loaded as its completion function or registers it with compdef.
std::string zsh_script(const std::vector<Node>& nodes, std::string_view bin) {
  std::string out = fmt::format(
      "#compdef {0}\n\n"
      "autoload -U is-at-least\n\n"
      "_{0}() {{\n"
      "    typeset -A opt_args\n"
      "    typeset -a _arguments_options\n"
      "    local ret=1\n\n"
      "    if is-at-least 5.2; then\n"
      "        _arguments_options=(-s -S -C)\n"
      "    else\n"
      "        _arguments_options=(-s -C)\n"
      "    fi\n\n"
      "    local context curcontext=\"$curcontext\" state line\n",
      bin);
  // Each command with subcommands dispatches on the word that names one, as _arguments states.
  std::function<void(const Node&, int)> emit = [&](const Node& node, int depth) {
    // Children are emitted at depth + 2 because they sit inside two case levels, which is eight
    // more spaces.
    const std::string indent(4 + depth * 4, ' ');
    // Help nodes have no spec and so never dispatch further.
    const bool has_subs = node.spec != nullptr ? !node.spec->subcommands.empty() : false;
    out += zsh_arguments(node, node.names.size() == 1, indent);
    const std::string id = join(node.names, "__");
    // For a command with children, and for a help node, the first positional completes from
    // _id_commands. Only real commands also collect the remaining words into state id for
    // dispatch.
    if (has_subs || node.spec == nullptr) {
      out += fmt::format("\":: :_{}_commands\" \\\n", id);
      if (has_subs) out += fmt::format("\"*::: :->{}\" \\\n", id);
    }
    out += "&& ret=0\n";
    // Leaves and help nodes end after their _arguments call.
    if (!has_subs) return;
    out += fmt::format("{0}case $state in\n{0}({1})\n", indent, id);
    // Puts the chosen subcommand back in front of words and advances CURRENT, so the child's
    // _arguments sees it as the command word. curcontext gets a per-subcommand tag.
    out += fmt::format("{0}    words=($line[1] \"${{words[@]}}\")\n{0}    (( CURRENT += 1 ))\n", indent);
    out += fmt::format("{0}    curcontext=\"${{curcontext%:*:*}}:{1}-command-$line[1]:\"\n", indent, id);
    out += fmt::format("{0}    case $line[1] in\n", indent);
    // Direct children are the nodes one name longer whose names start with this node's names. The
    // whole flattened list is scanned for each node.
    for (const auto& child : nodes) {
      if (child.names.size() != node.names.size() + 1 ||
          !std::equal(node.names.begin(), node.names.end(), child.names.begin())) {
        continue;
      }
      out += fmt::format("{0}        ({1})\n", indent, child.names.back());
      emit(child, depth + 2);
      out += fmt::format("{0}        ;;\n", indent);
    }
    out += fmt::format("{0}    esac\n{0}    ;;\n{0}esac\n", indent);
  };
  emit(nodes.front(), 0);
  out += "}\n\n";
  // Help nodes also get a helper, which lists their targets.
  for (const auto& node : nodes) {
    const auto subs = subcommands_of(node);
    if (subs.empty()) continue;
    const std::string id = join(node.names, "__");
    // The $+functions guard leaves an already defined helper in place.
    out += fmt::format("(( $+functions[_{0}_commands] )) ||\n_{0}_commands() {{\n    local commands; commands=(\n", id);
    for (const auto& [name, about] : subs) {
      // _describe entries are not inside brackets, so the escaped opening bracket is turned back.
      // The colon stays escaped because it separates the name from its description.
      out += fmt::format("'{}:{}' \\\n", name, replace_all(zsh_description(about), "\\[", "["));
    }
    out += fmt::format("    )\n    _describe -t commands '{} commands' commands \"$@\"\n}}\n", join(node.names, " "));
  }
  // When the file is autoloaded for compdef, funcstack[1] is _bin and the function runs directly;
  // when the file is sourced, it registers itself.
  out += fmt::format("\nif [ \"$funcstack[1]\" = \"_{0}\" ]; then\n    _{0} \"$@\"\nelse\n    compdef _{0} {0}\nfi\n",
                     bin);
  return out;
}

// Emits flat complete -c lines, each guarded by a condition that holds only along the node's path.
std::string fish_script(const std::vector<Node>& nodes, std::string_view bin) {
  std::string out;
  for (const auto& node : nodes) {
    // The condition: every name below the root has been seen, and (for listing subcommands) none of ours yet.
    std::string condition;
    // At the root, __fish_use_subcommand holds until a subcommand word appears. Root entries are
    // therefore hidden once one is typed.
    if (node.names.size() == 1) {
      condition = "__fish_use_subcommand";
    } else {
      // Each name below the root must have been seen. For kestrane artifact export, the condition
      // is __fish_seen_subcommand_from artifact; and __fish_seen_subcommand_from export.
      for (std::size_t i = 1; i < node.names.size(); ++i) {
        if (i > 1) condition += "; and ";
        condition += "__fish_seen_subcommand_from " + node.names[i];
      }
    }
    const auto subs = subcommands_of(node);
    std::string not_yet;
    // For a non-root command with children, its options and child names are hidden once any child
    // word is typed, so completion moves down a level.
    if (!subs.empty() && node.names.size() > 1) {
      std::vector<std::string> names;
      for (const auto& s : subs) names.push_back(s.first);
      not_yet = "; and not __fish_seen_subcommand_from " + join(names, " ");
    }
    for (const auto& a : visible_args(node, node.names.size() == 1)) {
      // Operand words are offered under the path condition alone, without not_yet and without -d.
      // Operands without words add nothing.
      if (a.is_operand()) {
        if (a.check.kind == ValueCheck::Kind::Words) {
          out += fmt::format("complete -c {} -n \"{}\" -f -a \"{}\"\n", bin, condition, join(a.check.words, " "));
        }
        continue;
      }
      out += fmt::format("complete -c {} -n \"{}{}\"", bin, condition, not_yet);
      if (a.short_name != 0) out += fmt::format(" -s {}", a.short_name);
      out += fmt::format(" -l {} -d {}", a.long_name, fish_quote(a.help));
      // -r marks that the option needs a value. Word lists suppress file completion with -f, and
      // path values force it with -F.
      if (a.takes_value()) {
        out += " -r";
        if (a.check.kind == ValueCheck::Kind::Words) {
          out += fmt::format(" -f -a \"{}\"", join(a.check.words, " "));
        } else if (is_path_value(a)) {
          out += " -F";
        }
      }
      out += "\n";
    }
    for (const auto& [name, about] : subs) {
      out += fmt::format("complete -c {} -n \"{}{}\" -f -a \"{}\"", bin, condition, not_yet, name);
      // Help targets have empty about text and so get no description.
      if (!about.empty()) out += " -d " + fish_quote(about);
      out += "\n";
    }
  }
  return out;
}

// Registers a completer holding a map from ;-joined node paths to lambdas that print each node's
// candidates. cand pads the display text to column 24 before the description.
std::string elvish_script(const std::vector<Node>& nodes, std::string_view bin) {
  std::string out = fmt::format(
      "use builtin;\nuse str;\n\n"
      "set edit:completion:arg-completer[{0}] = {{|@words|\n"
      "    fn spaces {{|n|\n        builtin:repeat $n ' ' | str:join ''\n    }}\n"
      "    fn cand {{|text desc|\n"
      "        edit:complex-candidate $text &display=$text' '(spaces (- 24 (wcswidth $text)))$desc\n    }}\n"
      "    var completions = [\n",
      bin);
  // Map keys are quoted with doubled_quote. Each value is a lambda, run only for the selected
  // node.
  for (const auto& node : nodes) {
    out += fmt::format("        &{}= {{\n", doubled_quote(join(node.names, ";")));
    for (const auto& a : visible_args(node, node.names.size() == 1)) {
      if (a.is_operand()) {
        if (a.check.kind == ValueCheck::Kind::Words) {
          for (const auto& w : a.check.words) out += fmt::format("            cand {} {}\n", w, doubled_quote(a.help));
        }
        continue;
      }
      if (a.short_name != 0) out += fmt::format("            cand -{} {}\n", a.short_name, doubled_quote(a.help));
      out += fmt::format("            cand --{} {}\n", a.long_name, doubled_quote(a.help));
    }
    for (const auto& [name, about] : subcommands_of(node)) {
      out += fmt::format("            cand {} {}\n", name, doubled_quote(about));
    }
    out += "        }\n";
  }
  // $words[1..-1] skips the command name and the word being completed. A word is followed when it
  // extends the key to a known path; any other word is stepped over. For kestrane artifact ex, the
  // key becomes kestrane;artifact. Prefix filtering is left to the editor.
  out += fmt::format(
      "    ]\n"
      "    var command = '{}'\n"
      "    for word $words[1..-1] {{\n"
      "        if (has-key $completions $command';'$word) {{\n"
      "            set command = $command';'$word\n"
      "        }}\n"
      "    }}\n"
      "    $completions[$command]\n"
      "}}\n",
      bin);
  return out;
}

// Registers a native completer that finds the node key as the elvish one does. It then switches on
// the key to build CompletionResult objects, keeps those starting with the typed word, and sorts
// them.
std::string powershell_script(const std::vector<Node>& nodes, std::string_view bin) {
  // While walking, elements that are not bare words are skipped, and so is the one equal to the
  // word being completed.
  std::string out = fmt::format(
      "using namespace System.Management.Automation\n"
      "using namespace System.Management.Automation.Language\n\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
      "    $known = @({1})\n"
      "    $commandElements = $commandAst.CommandElements\n"
      "    $command = '{0}'\n"
      "    for ($i = 1; $i -lt $commandElements.Count; $i++) {{\n"
      "        $element = $commandElements[$i]\n"
      "        if ($element -isnot [StringConstantExpressionAst] -or\n"
      "            $element.StringConstantType -ne [StringConstantType]::BareWord -or\n"
      "            $element.Value -eq $wordToComplete) {{\n"
      "            continue\n"
      "        }}\n"
      "        if ($known -contains ($command + ';' + $element.Value)) {{\n"
      "            $command = $command + ';' + $element.Value\n"
      "        }}\n"
      "    }}\n\n"
      "    $completions = @(switch ($command) {{\n",
      bin, [&] {
        // Immediately invoked to fill $known with every quoted node key, such as 'kestrane',
        // 'kestrane;capture'. Only words that extend the key to one of these are followed.
        std::vector<std::string> keys;
        for (const auto& n : nodes) keys.push_back(doubled_quote(join(n.names, ";")));
        return join(keys, ", ");
      }());
  for (const auto& node : nodes) {
    out += fmt::format("        {} {{\n", doubled_quote(join(node.names, ";")));
    for (const auto& a : visible_args(node, node.names.size() == 1)) {
      if (a.is_operand()) {
        if (a.check.kind == ValueCheck::Kind::Words) {
          for (const auto& w : a.check.words) {
            out += fmt::format(
                "            [CompletionResult]::new('{0}', '{0}', [CompletionResultType]::ParameterValue, {1})\n", w,
                doubled_quote(a.help));
          }
        }
        continue;
      }
      if (a.short_name != 0) {
        out += fmt::format(
            "            [CompletionResult]::new('-{0}', '{0}', [CompletionResultType]::ParameterName, {1})\n",
            a.short_name, doubled_quote(a.help));
      }
      out += fmt::format(
          "            [CompletionResult]::new('--{0}', '{0}', [CompletionResultType]::ParameterName, {1})\n",
          a.long_name, doubled_quote(a.help));
    }
    // An empty about, as for help targets, falls back to the name as the tooltip.
    for (const auto& [name, about] : subcommands_of(node)) {
      out += fmt::format(
          "            [CompletionResult]::new('{0}', '{0}', [CompletionResultType]::ParameterValue, {1})\n", name,
          doubled_quote(about.empty() ? name : about));
    }
    // break stops the switch after the first matching key.
    out += "            break\n        }\n";
  }
  out +=
      "    })\n\n"
      "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
      "        Sort-Object -Property ListItemText\n"
      "}\n";
  return out;
}

}  // namespace

// Names the root by bin_name rather than root.name, so every key and function name follows the
// installed binary name. A shell value outside the listed cases gives an empty script.
std::string completion_script(const CommandSpec& root, std::string_view bin_name, CompletionShell shell) {
  std::vector<Node> nodes;
  collect(root, {std::string(bin_name)}, nodes);
  switch (shell) {
    case CompletionShell::Bash: return bash_script(nodes, bin_name);
    case CompletionShell::Elvish: return elvish_script(nodes, bin_name);
    case CompletionShell::Fish: return fish_script(nodes, bin_name);
    case CompletionShell::Powershell: return powershell_script(nodes, bin_name);
    case CompletionShell::Zsh: return zsh_script(nodes, bin_name);
  }
  return {};
}

}  // namespace kestrane::cli::command
