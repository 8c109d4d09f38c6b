/*
 * Maps each ArtifactFormat to its lower-case name and back, using one table whose order must match
 * the enum's.
 */
#include "artifact/records.hpp"

namespace kestrane::artifact {

namespace {
constexpr std::string_view kFormats[] = {"html", "pdf", "markdown", "zip", "self-extracting-html", "mhtml"};
}

// Indexes the table by the enumerator's value, so format must be one of the six enumerators.
std::string_view artifact_format_text(ArtifactFormat format) { return kFormats[static_cast<int>(format)]; }

// Exact, case-sensitive match: "pdf" is found at index 1 and yields Pdf; any unknown text gives
// nullopt.
std::optional<ArtifactFormat> parse_artifact_format(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kFormats); ++i)
    if (kFormats[i] == text) return static_cast<ArtifactFormat>(i);
  return std::nullopt;
}

}  // namespace kestrane::artifact
