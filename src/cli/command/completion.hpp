// Shell completion scripts generated from a command tree: subcommand names, options (long and short) with
// their help texts, the word lists of enumeration options and operands, and file completion for paths.
#pragma once

#include <string>

#include "cli/command/parser.hpp"
#include "cli/command/vocabulary.hpp"

namespace kestrane::cli::command {

// The script that registers completion of `bin_name` for `shell`, for the whole tree below `root`.
std::string completion_script(const CommandSpec& root, std::string_view bin_name, CompletionShell shell);

}  // namespace kestrane::cli::command
