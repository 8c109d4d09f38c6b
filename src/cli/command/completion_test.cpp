/*
 * Checks the generated completion scripts against the real grammar by running bash, fish, elvish
 * and zsh on them. PowerShell output is only checked by substring. Each test writes a script into
 * a TempDir, runs a shell through run_shell and compares the printed candidates. Expected strings
 * follow the order of subcommands, options and enum words in build_command, so reordering the
 * grammar changes them.
 */
#include "cli/command/completion.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cli/command/grammar.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::cli::command {
namespace {

// Every script is generated for the binary name kestrane, which matches the function names such as
// _kestrane used below.
std::string script(CompletionShell shell) { return completion_script(build_command(), "kestrane", shell); }

// Runs `command` with /bin/sh and gives its standard output.
std::string run_shell(const std::string& command) {
  // Only stdout is read. A failed popen yields an empty string, and the comparisons then fail.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string write_file(const kestrane::testing::TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir.path() / name;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the path is returned.
  std::ofstream(path) << text;
  return path.string();
}

TEST(CompletionTest, BashCompletesSubcommandsOptionsAndValueWords) {
  kestrane::testing::TempDir dir;
  const std::string file = write_file(dir, "kestrane.bash", script(CompletionShell::Bash));
  // Sets COMP_WORDS and COMP_CWORD by hand, then calls _kestrane as complete -F would, with the
  // command name, current word and previous word. The result is COMPREPLY joined by spaces. The
  // script runs inside single quotes, so words cannot contain them; an empty word is written as
  // "".
  const auto complete = [&](const std::string& words, int cword, const std::string& prev) {
    return run_shell("bash --norc --noprofile -c 'source " + file + "; COMP_WORDS=(" + words +
                     "); COMP_CWORD=" + std::to_string(cword) + "; _kestrane kestrane \"${COMP_WORDS[COMP_CWORD]}\" " +
                     prev + "; echo \"${COMPREPLY[*]}\"'");
  };
  EXPECT_EQ(complete("kestrane cap", 1, "kestrane"), "capture\n");
  // Word 4 is past the two-name command path, so the --color case answers with the ColorOutput
  // words starting with a.
  EXPECT_EQ(complete("kestrane capture u --color a", 4, "--color"), "auto always\n");
  EXPECT_EQ(complete("kestrane artifact export --format \"\"", 4, "--format"),
            "pdf markdown zip self-extracting-html mhtml\n");
  // A current word starting with - lists all opts for browser remove, and only --force matches.
  EXPECT_EQ(complete("kestrane browser remove --f", 3, "remove"), "--force\n");
  EXPECT_EQ(complete("kestrane artifact e", 2, "artifact"), "export\n");
}

TEST(CompletionTest, FishCompletesSubcommandsAndValueWords) {
  kestrane::testing::TempDir dir;
  const std::string file = write_file(dir, "kestrane.fish", script(CompletionShell::Fish));
  const auto complete = [&](const std::string& line) {
    // complete -C prints each candidate with its description after a tab.
    return run_shell("fish --no-config -c 'source " + file + "; complete -C \"" + line + "\"'");
  };
  EXPECT_EQ(complete("kestrane cap"), "capture\tCapture a rendered page and verify the saved artifact\n");
  EXPECT_EQ(complete("kestrane capture u --wait-until n"), "network-idle\tSelect the browser readiness condition\n");
  EXPECT_EQ(complete("kestrane completion p"), "powershell\n");
  const std::string artifact = complete("kestrane artifact ");
  EXPECT_NE(artifact.find("export\t"), std::string::npos);
  EXPECT_NE(artifact.find("inspect\t"), std::string::npos);
  // Root subcommands stop being offered once artifact has been typed.
  EXPECT_EQ(artifact.find("capture"), std::string::npos);
}

TEST(CompletionTest, ElvishCompleterFollowsSubcommands) {
  // The completer is registered through the interactive editor; run its body with the editor's
  // candidate builder replaced by printing.
  std::string text = script(CompletionShell::Elvish);
  // The replacements target exact strings from the elvish writer, and the ASSERTs stop the test if
  // either has changed.
  const std::string registration = "set edit:completion:arg-completer[kestrane] = ";
  ASSERT_NE(text.find(registration), std::string::npos);
  text.replace(text.find(registration), registration.size(), "var completer = ");
  const std::string candidate = "edit:complex-candidate $text &display=$text' '(spaces (- 24 (wcswidth $text)))$desc";
  ASSERT_NE(text.find(candidate), std::string::npos);
  text.replace(text.find(candidate), candidate.size(), "echo $text");
  // The completer does no prefix filtering, so the first call prints every candidate of
  // kestrane;artifact even though ex was typed. In the second call, 12 is not a key and is stepped
  // over.
  text += "\n$completer kestrane artifact ex\necho ---\n$completer kestrane browser remove 12 --\n";
  kestrane::testing::TempDir dir;
  const std::string file = write_file(dir, "kestrane.elv", text);
  const std::string out = run_shell("elvish -norc " + file);
  EXPECT_EQ(out.substr(0, out.find("---")), "-h\n--help\nexport\nverify\ninspect\nhelp\n");
  EXPECT_NE(out.find("---\n--cache-dir\n--force\n"), std::string::npos);
}

TEST(CompletionTest, ZshAndPowershellScriptsCoverTheTree) {
  kestrane::testing::TempDir dir;
  const std::string zsh = script(CompletionShell::Zsh);
  const std::string file = write_file(dir, "_kestrane", zsh);
  // zsh -n only parses the script; the pieces below check specific specs.
  EXPECT_EQ(run_shell("zsh -n " + file + " && echo ok"), "ok\n");
  EXPECT_TRUE(zsh.starts_with("#compdef kestrane\n"));
  for (std::string_view piece :
       {"'--color=[Control color in human diagnostics]:COLOR:(auto always never)'", "'-o+[",
        "'*--format=[Format to derive. Repeat the flag or pass a comma-separated list]:FORMAT:(pdf markdown zip "
        "self-extracting-html mhtml)'",
        "':shell -- Shell whose completion script should be generated:(bash elvish fish powershell zsh)'",
        "'export:Derive independently verified formats from one Kestrane HTML artifact'", "(remove)",
        "compdef _kestrane kestrane"}) {
    EXPECT_NE(zsh.find(piece), std::string::npos) << piece;
  }
  const std::string ps = script(CompletionShell::Powershell);
  for (std::string_view piece :
       {"Register-ArgumentCompleter -Native -CommandName 'kestrane'", "'kestrane;artifact;export' {",
        "[CompletionResult]::new('--on-exists', 'on-exists', [CompletionResultType]::ParameterName",
        "[CompletionResult]::new('zsh', 'zsh', [CompletionResultType]::ParameterValue"}) {
    EXPECT_NE(ps.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
}  // namespace kestrane::cli::command
