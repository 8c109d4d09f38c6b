/*
 * Supplies the word list behind each command-line enumeration, the shared default option texts,
 * and the Jaro similarity used to suggest a near word for a mistyped one. Each words<E>
 * specialisation returns a model list or a local array in E's enumerator order, and the generic
 * word and from_word templates index that list by the enumerator's number. FormatSpec alone is
 * looked up through the model's format table. similar_word scores each candidate with
 * jaro_similarity over decoded code points.
 */
#include "cli/command/vocabulary.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "model/policy/network.hpp"
#include "model/policy/words.hpp"

namespace kestrane::cli::command {

namespace {
// Kept in the enumerator order of ColorOutput and CompletionShell, since word() picks a text by
// the enumerator's number.
constexpr std::array<std::string_view, 3> kColorOutput{"auto", "always", "never"};
constexpr std::array<std::string_view, 5> kShell{"bash", "elvish", "fish", "powershell", "zsh"};

using Kind = model::policy::NetworkPolicy::Kind;
// The command line's NetworkPolicy reads the model's word list by its own numbers, so its three
// values must sit at the same numbers as the model's kinds.
static_assert(static_cast<std::size_t>(NetworkPolicy::Standard) == static_cast<std::size_t>(Kind::Standard) &&
              static_cast<std::size_t>(NetworkPolicy::Server) == static_cast<std::size_t>(Kind::Server) &&
              static_cast<std::size_t>(NetworkPolicy::Unrestricted) == static_cast<std::size_t>(Kind::Unrestricted));

// Decoding first makes Jaro count characters, not bytes: a two-byte é is one position.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(base::utf8_decode_one(text, pos));
  return out;
}
}  // namespace

template <>
std::span<const std::string_view> words<FormatSpec>() {
  return model::exports::kExportedWords;
}
template <>
std::span<const std::string_view> words<ColorOutput>() {
  return kColorOutput;
}
template <>
std::span<const std::string_view> words<ColorScheme>() {
  return model::policy::kColorSchemeWords;
}
template <>
std::span<const std::string_view> words<ConflictMode>() {
  return model::policy::kConflictPolicyWords;
}
template <>
std::span<const std::string_view> words<ContentScope>() {
  return model::policy::kCaptureScopeWords;
}
template <>
std::span<const std::string_view> words<NetworkPolicy>() {
  return model::policy::kNamedNetworkKindWords;
}
template <>
std::span<const std::string_view> words<CompletionShell>() {
  return kShell;
}
template <>
std::span<const std::string_view> words<MissingResources>() {
  return model::policy::kMissingResourceWords;
}
template <>
std::span<const std::string_view> words<VerificationModeArg>() {
  return model::policy::kVerificationModeWords;
}
template <>
std::span<const std::string_view> words<WaitUntil>() {
  return model::policy::kReadinessModeWords;
}

// A row lookup instead of indexing words(), since FormatSpec's numbers do not line up with the
// positions of the exported list.
template <>
std::string_view word<FormatSpec>(FormatSpec value) {
  return model::exports::format_row(value).word;
}

template <>
std::optional<FormatSpec> from_word<FormatSpec>(std::string_view text) {
  for (const model::exports::FormatRow& row : model::exports::kExportedFormats) {
    if (row.word == text) return row.format;
  }
  return std::nullopt;
}

// storage is declared first so it exists before texts takes views into it, and its five texts
// follow DefaultTexts' field order; leaking the array keeps those views valid even after static
// destructors run.
const DefaultTexts& default_texts() {
  // Built from the word lists and numbers on first use (a function-local static is initialised once, other
  // threads wait for it) and never freed.
  static const std::string* const storage =
      new std::string[5]{std::string(word(ColorOutput::Auto)), std::string(word(ConflictMode::Fail)),
                         std::to_string(100), std::to_string(3), std::to_string(4)};
  static const DefaultTexts texts{storage[0], storage[1], storage[2], storage[3], storage[4]};
  return texts;
}

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  if (a == b) return 1.0;
  const std::size_t longest = std::max(a.size(), b.size());
  // Half the longer length minus one, floored at 0: 6 or 7 characters give 2, three or fewer give
  // 0, so then only same-position characters match.
  const std::size_t window = longest / 2 > 0 ? longest / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // b has as many matched positions as a, so j always finds one; pairs that differ in matched
  // order are counted, and half their number is the transpositions. Example: martha and marhta
  // give 6 matches and 2 differing pairs, so (1 + 1 + 5/6) / 3 ≈ 0.944.
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

std::optional<std::string> similar_word(std::string_view text, std::span<const std::string> candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& candidate : candidates) {
    const double score = jaro_similarity(text, candidate);
    // Strictly greater, so a candidate at exactly 0.7 is never suggested. Example: captur against
    // capture scores (1 + 6/7 + 1) / 3 ≈ 0.95.
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace kestrane::cli::command
