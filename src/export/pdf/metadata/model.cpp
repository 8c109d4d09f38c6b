/*
 * Checks and derives the PDF metadata record: character counting and white-space normalisation set
 * the limits, the validators cover required, optional and list fields, and the remaining functions
 * build texts from a valid record. PdfMetadata::create first rejects warning codes that break the
 * limits. It then copies provenance out of the manifest and ends by calling validate, so every
 * record it returns has passed the same checks that decode_xmp applies to a packet. creator_tool
 * and producer compose display strings from the generator and browser fields. info_fields lays out
 * the Info entries and reuses captured_at_pdf for both dates.
 */
#include "export/pdf/metadata/model.hpp"

#include "base/ascii.hpp"
#include "base/time.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "model/error/error.hpp"

namespace kestrane::exports::pdf::metadata {

namespace {

// One code and message cover every failing required or optional field, so the error does not say
// which field failed.
model::KestraneError invalid_field() {
  return model::KestraneError("kestrane.export.pdf_metadata", "PDF metadata contains an invalid required field");
}

// The limit is counted in characters by character_count, not in bytes, so 16,384 two-byte
// characters still pass.
bool required_text_is_valid(std::string_view text) {
  return !text.empty() && character_count(text) <= kFieldCharacters;
}

model::KestraneError invalid_warnings() {
  return model::KestraneError("kestrane.export.pdf_metadata",
                              "PDF warning metadata contains an invalid code or exceeds its limits");
}

// There are three limits: at most 16,384 codes, each non-empty and within 1,024 characters, and a
// running byte total of at most 1,048,576. The total is tested inside the loop, so with codes of
// 1,000 bytes the 1,049th one (total 1,049,000) fails even if the rest are fine.
bool warning_codes_are_valid(const std::vector<std::string>& codes) {
  if (codes.size() > kWarningCodeLimit) return false;
  std::size_t total = 0;
  for (const auto& code : codes) {
    total += code.size();
    if (code.empty() || character_count(code) > kItemCharacters || total > kWarningBytesLimit) return false;
  }
  return true;
}

// Joins with ", " and adds no trailing separator: {"a","b"} gives "a, b", and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// Counts every byte that is not a UTF-8 continuation byte (bit pattern 10xxxxxx), so each
// well-formed sequence counts once: "é" (two bytes) counts 1 and "日本" (six bytes) counts 2.
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Decodes one scalar value per step; utf8_decode_one advances pos past it, so [start, pos) holds
// exactly its source bytes. pending_space is a member and survives between calls, so pushing "a "
// and then "b" gives "a b". With maximum 3 and text "ab", pushing " cd" needs 2+1+1 = 4 > 3, so
// neither the space nor "c" is added.
void NormalizedText::push(std::string_view input, std::size_t maximum) {
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t start = pos;
    const char32_t c = base::utf8_decode_one(input, pos);
    if (base::is_unicode_white_space(c)) {
      // Space seen while text is still empty is dropped, which removes leading space; a trailing
      // space is never written because the space is only emitted just before the next kept
      // character.
      if (!text.empty()) pending_space = true;
      continue;
    }
    // The push returns rather than skipping the character, so a later character that would fit
    // cannot slip in after one that did not.
    if (characters + (pending_space ? 1 : 0) + 1 > maximum) return;
    if (pending_space) {
      text += ' ';
      ++characters;
      pending_space = false;
    }
    // A replacement character is written as its own encoding instead of copying the source bytes,
    // so the output holds a well-formed U+FFFD whatever bytes produced it; every other character
    // is copied byte for byte.
    if (c == base::kReplacementCharacter) {
      base::append_utf8(text, c);
    } else {
      text.append(input.substr(start, pos - start));
    }
    ++characters;
  }
}

// Allows at most 128 items, each non-empty and within 1,024 characters; duplicates are not checked
// here.
bool list_is_valid(const std::vector<std::string>& list) {
  if (list.size() > kListLimit) return false;
  for (const auto& item : list) {
    if (item.empty() || character_count(item) > kItemCharacters) return false;
  }
  return true;
}

// An absent value passes, but a present one must be non-empty, so an empty string and no value are
// treated differently.
bool optional_field_is_valid(const std::optional<std::string>& text) {
  return !text || (!text->empty() && character_count(*text) <= kFieldCharacters);
}

// Same rule as optional_field_is_valid, with the 1,024-character item limit.
bool optional_list_item_is_valid(const std::optional<std::string>& text) {
  return !text || (!text->empty() && character_count(*text) <= kItemCharacters);
}

// source and pdf_version are taken by value and moved in. The URLs and their digests come from the
// manifest's source section, while the artifact digest comes from the caller.
model::Result<PdfMetadata> PdfMetadata::create(SourceMetadata source, const model::ArtifactManifest& manifest,
                                               const model::ContentDigest& artifact_sha256,
                                               const PdfSemantics& semantics, std::string pdf_version) {
  // The warning limits first, before anything else is built.
  if (!warning_codes_are_valid(manifest.warning_codes)) return base::err(invalid_warnings());
  PdfMetadata record;
  record.warning_codes = manifest.warning_codes;
  record.source = std::move(source);
  record.source_requested_url = manifest.source.requested_url.str();
  record.source_final_url = manifest.source.final_url.str();
  record.source_requested_sha256 = manifest.source.requested_url_sha256;
  record.source_final_sha256 = manifest.source.final_url_sha256;
  record.source_artifact_sha256 = artifact_sha256;
  record.capture_policy_sha256 = manifest.capture_policy_sha256;
  // validate later requires captured_at_pdf to accept this string, so the formatting chosen here
  // decides whether create can succeed at all.
  record.captured_at = base::format_rfc3339_expanded(manifest.captured_at, base::UtcSuffix::kNumericZero);
  record.generator_name = manifest.generator.name;
  record.generator_version = manifest.generator.version;
  record.manifest_schema_version = manifest.schema_version;
  record.artifact_format_version = manifest.format_version;
  record.browser_product = manifest.browser.product;
  record.browser_version = manifest.browser.version;
  record.browser_revision = manifest.browser.revision;
  record.protocol_version = manifest.browser.protocol_version;
  record.capture_locale = manifest.environment.locale;
  record.capture_timezone = manifest.environment.timezone;
  record.verification_mode = manifest.verification_mode;
  record.frame_count = manifest.frames;
  record.resources = manifest.resources;
  record.semantics = semantics;
  record.structural_repair_applied = manifest.structural_repair.applied;
  record.pdf_version = std::move(pdf_version);
  // A failure discards the whole record; no partly built record is returned.
  KESTRANE_TRY(record.validate());
  return record;
}

// Checks run in this order, returning at the first failure: warnings, the twelve required strings,
// the language tag and timestamp shape, the optional fields, then the author and keyword lists.
// Numeric, digest and enum fields are not checked.
model::Result<void> PdfMetadata::validate() const {
  if (!warning_codes_are_valid(warning_codes)) return base::err(invalid_warnings());
  for (const std::string* text :
       {&source.title, &source.language, &source_requested_url, &source_final_url, &captured_at, &generator_name,
        &generator_version, &browser_version, &protocol_version, &capture_locale, &capture_timezone, &pdf_version}) {
    if (!required_text_is_valid(*text)) return base::err(invalid_field());
  }
  // captured_at_pdf is used here only for whether it yields a value, so a timestamp that is not
  // UTC with "Z" or "+00:00" makes the record invalid.
  if (!language_tag_is_valid(source.language) || !captured_at_pdf(captured_at)) return base::err(invalid_field());
  if (!optional_field_is_valid(source.description) || !optional_field_is_valid(source.rights)) {
    return base::err(invalid_field());
  }
  // These four use the 1,024-character item limit, which is the same limit from_html normalises
  // them to.
  for (const auto* item : {&source.site_name, &source.generator, &source.published_date, &source.modified_date}) {
    if (!optional_list_item_is_valid(*item)) return base::err(invalid_field());
  }
  if (!optional_field_is_valid(browser_revision)) return base::err(invalid_field());
  if (!list_is_valid(source.authors) || !list_is_valid(source.keywords)) return base::err(invalid_field());
  return {};
}

// Each part is trimmed of Unicode white space, so " gen" and "2.1 " give "gen 2.1". The XMP writer
// also uses this value as its toolkit attribute.
std::string PdfMetadata::creator_tool() const {
  return std::string(base::trim_unicode_white_space(generator_name)) + " " +
         std::string(base::trim_unicode_white_space(generator_version));
}

// Extends creator_tool with " with ", the product's to_string name and the trimmed browser
// version, for example "gen 2.1 with <product> 120.0".
std::string PdfMetadata::producer() const {
  return creator_tool() + " with " + std::string(model::to_string(browser_product)) + " " +
         std::string(base::trim_unicode_white_space(browser_version));
}

// Only fixed positions are checked: digits at 0–3, 5–6, 8–9, 11–12, 14–15 and 17–18, with '-',
// '-', 'T', ':', ':' between them. Requiring at least 20 bytes guarantees every indexed byte
// exists and at least one byte follows the seconds.
std::optional<std::string> PdfMetadata::captured_at_pdf(std::string_view t) {
  auto digits = [&](std::size_t from, std::size_t count) {
    if (t.size() < from + count) return false;
    for (std::size_t i = from; i < from + count; ++i) {
      if (!base::is_ascii_digit(t[i])) return false;
    }
    return true;
  };
  if (t.size() < 20 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) || t[10] != 'T' ||
      !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2)) {
    return std::nullopt;
  }
  std::string_view rest = t.substr(19);
  // An optional fraction is skipped. A '.' with no digit after it, as in ".Z", is rejected.
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    while (n < rest.size() && base::is_ascii_digit(rest[n])) ++n;
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  std::string out = "D:";
  // Copies only the digit positions and drops the fraction: "1234-56-78T90:12:34.5+00:00" becomes
  // "D:12345678901234Z".
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) out += t[i];
  out += 'Z';
  return out;
}

// Author and Keywords are absent when their lists are empty, and Subject is absent when there is
// no description. Both dates share one conversion and are absent together if captured_at does not
// convert. source_final_url fills both Source and KestraneSourceFinalURL.
std::vector<InfoField> PdfMetadata::info_fields() const {
  auto if_any = [](const std::vector<std::string>& items) {
    return items.empty() ? std::nullopt : std::optional<std::string>(joined(items));
  };
  const auto date = captured_at_pdf(captured_at);
  return {
      {"Title", source.title},
      {"Author", if_any(source.authors)},
      {"Subject", source.description},
      {"Keywords", if_any(source.keywords)},
      {"Creator", creator_tool()},
      {"Producer", producer()},
      {"CreationDate", date},
      {"ModDate", date},
      {"Source", source_final_url},
      {"KestraneSourceRequestedURL", source_requested_url},
      {"KestraneSourceFinalURL", source_final_url},
      {"KestraneCaptureTimestamp", captured_at},
      {"KestraneSourceArtifactSHA256", source_artifact_sha256.to_hex()},
  };
}

}  // namespace kestrane::exports::pdf::metadata
