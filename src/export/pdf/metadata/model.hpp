// The metadata record of an exported PDF: bibliographic fields read from the captured page, provenance
// from the artifact's manifest, the digest of the HTML it was printed from and the structure summary of
// the PDF; its limits, and the texts derived from it for the Info dictionary and the XMP packet.
//
//   SourceMetadata source = SourceMetadata::from_html(html, manifest);
//   KESTRANE_TRY_ASSIGN(PdfMetadata record, PdfMetadata::create(source, manifest, sha256, semantics, "1.4"));
//   for (const InfoField& field : record.info_fields()) ...
//
// Character counts are Unicode scalar values; page-derived text is normalised before any limit applies.
// Thread safety: values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.hpp"
#include "export/pdf/semantics.hpp"
#include "model/browser/browser_info.hpp"
#include "model/id/content_digest.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::exports::pdf::metadata {

inline constexpr std::size_t kListLimit = 128;
inline constexpr std::size_t kItemCharacters = 1'024;
inline constexpr std::size_t kFieldCharacters = 16'384;
inline constexpr std::size_t kWarningCodeLimit = 16'384;
inline constexpr std::size_t kWarningBytesLimit = 1'048'576;

// The number of characters (UTF-8 lead bytes) of a text.
std::size_t character_count(std::string_view text);

// A normalising accumulator: runs of Unicode white space become one space, none leads or trails, and
// the first character that would take the text (with a pending space) over the maximum ends the push.
struct NormalizedText {
  std::string text;
  std::size_t characters = 0;
  bool pending_space = false;
  void push(std::string_view input, std::size_t maximum);
};

// The field rules.
bool list_is_valid(const std::vector<std::string>& list);
bool optional_field_is_valid(const std::optional<std::string>& text);
bool optional_list_item_is_valid(const std::optional<std::string>& text);
// Appends the text normalised within 1,024 characters when non-empty, new and the list has room.
void push_unique(std::vector<std::string>& list, std::string_view raw);
// Trimmed of white space: 1 to 64 bytes of subtags of 1 to 8 ASCII letters or digits joined by "-".
bool language_tag_is_valid(std::string_view text);
// The first attribute without namespace whose local name is exactly `name`.
std::optional<std::string> attribute(const std::vector<document::Attribute>& attributes, std::string_view name);

struct SourceMetadata {
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::string language;
  std::optional<std::string> rights;
  std::optional<std::string> site_name;
  std::optional<std::string> generator;
  std::optional<std::string> published_date;
  std::optional<std::string> modified_date;

  // Title, language and meta fields of the artifact's documents, inline (srcdoc) frame documents
  // included, walked with an explicit stack; the manifest gives the fallbacks. Never fails.
  static SourceMetadata from_html(std::string_view html, const model::ArtifactManifest& manifest);
  friend bool operator==(const SourceMetadata&, const SourceMetadata&) = default;
};

struct InfoField {
  std::string_view key;  // without the leading "/"
  std::optional<std::string> value;
};

struct PdfMetadata {
  SourceMetadata source;
  std::string source_requested_url;
  std::string source_final_url;
  model::ContentDigest source_requested_sha256;
  model::ContentDigest source_final_sha256;
  model::ContentDigest source_artifact_sha256;
  model::ContentDigest capture_policy_sha256;
  std::string captured_at;
  std::string generator_name;
  std::string generator_version;
  std::uint32_t manifest_schema_version = 0;
  std::uint32_t artifact_format_version = 0;
  model::BrowserProduct browser_product = model::BrowserProduct::Chromium;
  std::string browser_version;
  std::optional<std::string> browser_revision;
  std::string protocol_version;
  std::string capture_locale;
  std::string capture_timezone;
  model::policy::VerificationMode verification_mode = model::policy::VerificationMode::Static;
  std::uint32_t frame_count = 0;
  model::ResourceSummary resources;
  PdfSemantics semantics;
  bool structural_repair_applied = false;
  std::vector<std::string> warning_codes;
  std::string pdf_version;

  // Assembles and validates the record ("kestrane.export.pdf_metadata").
  static model::Result<PdfMetadata> create(SourceMetadata source, const model::ArtifactManifest& manifest,
                                           const model::ContentDigest& artifact_sha256, const PdfSemantics& semantics,
                                           std::string pdf_version);
  model::Result<void> validate() const;
  std::string creator_tool() const;
  std::string producer() const;
  // The 13 managed Info entries, in their fixed order.
  std::vector<InfoField> info_fields() const;
  // "D:YYYYMMDDHHMMSSZ" for a UTC timestamp "YYYY-MM-DDTHH:MM:SS[.f+](Z|+00:00)"; nothing otherwise.
  static std::optional<std::string> captured_at_pdf(std::string_view timestamp);

  friend bool operator==(const PdfMetadata&, const PdfMetadata&) = default;
};

}  // namespace kestrane::exports::pdf::metadata
