// The closed word lists that command-line options accept, the artifact operand type, and the default texts
// options share. Words are matched exactly and case-sensitively; their declaration order is the order of
// help listings, comparisons and error lists. An option whose words name a model enumeration takes that
// enumeration and the model's own word list, so the command line, the configuration and the records
// spell each value alike.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/exports/format_table.hpp"
#include "model/policy/content.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/readiness.hpp"

namespace kestrane::cli::command {

// The formats `--format` names: the exported rows of the model's format table (Kestrane HTML is the input, never
// a --format word), with the table's words.
using FormatSpec = model::exports::ArtifactFormat;
enum class ColorOutput { Auto, Always, Never };
using ColorScheme = model::policy::ColorScheme;
using ConflictMode = model::policy::ConflictPolicy;
using ContentScope = model::policy::CaptureScope;
// The model's network kinds without custom, which no word alone selects (its rules come with it).
enum class NetworkPolicy { Standard, Server, Unrestricted };
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh };
using MissingResources = model::policy::MissingResourcePolicy;
using VerificationModeArg = model::policy::VerificationMode;
using WaitUntil = model::policy::ReadinessMode;

// words<E>() lists E's words in declaration order; word(e) is e's only written form.
template <class E>
std::span<const std::string_view> words();

template <class E>
std::string_view word(E value) {
  return words<E>()[static_cast<std::size_t>(value)];
}

// The value whose word equals `text` exactly, or nullopt.
template <class E>
std::optional<E> from_word(std::string_view text) {
  const auto list = words<E>();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// FormatSpec's words are not numbered from its first value.
template <>
std::string_view word<FormatSpec>(FormatSpec value);
template <>
std::optional<FormatSpec> from_word<FormatSpec>(std::string_view text);

// An artifact operand: a file path, or "-" for standard input. Never empty.
struct ArtifactArgument {
  std::string text;
  bool is_stdin() const { return text == "-"; }
  friend bool operator==(const ArtifactArgument&, const ArtifactArgument&) = default;
};

inline constexpr std::string_view kEmptyArtifactMessage = "artifact path must not be empty";

// The shared default texts ("auto", "fail", "100", "3", "4"), computed once per process on first use.
// Thread safety: may be called from any thread; the first call computes the texts under a once-only guard.
struct DefaultTexts {
  std::string_view color;        // --color
  std::string_view on_exists;    // --on-exists of capture and artifact export
  std::string_view max_pages;    // --max-pages of crawl
  std::string_view max_depth;    // --max-depth of crawl
  std::string_view concurrency;  // --concurrency of crawl
};
const DefaultTexts& default_texts();

// Jaro similarity of two texts, compared by code point (1 for equal texts, 0 when one is empty).
double jaro_similarity(std::string_view a, std::string_view b);

// The word of `candidates` most similar to `text` when its similarity is above 0.7 (the first of equals).
std::optional<std::string> similar_word(std::string_view text, std::span<const std::string> candidates);

}  // namespace kestrane::cli::command
