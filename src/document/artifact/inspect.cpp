/*
 * Reads and checks the manifest embedded in an HTML artifact. inspect_document finds the single
 * manifest script, requires it to be a direct child of head with exactly its two attributes,
 * parses its text, and hands it to validate_manifest. That function checks versions, resource
 * counts against records, embedded byte totals, frame ownership, scroll coordinates, the repair
 * record and every URL digest, and returns the first failure found. inspect_html does the same
 * after parsing raw bytes.
 */
#include "document/artifact/inspect.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "base/ascii.hpp"
#include "document/artifact/layout.hpp"
#include "document/transform/repair/repair_script.hpp"

namespace kestrane::document {

namespace {

using model::KestraneError;

// The decimal float grammar: sign, then inf / infinity / nan, or digits with an optional fraction and
// exponent (at least one digit in the mantissa).
bool is_float_literal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The word forms match in any letter case. "infinity" and "nan" pass the grammar here but are
  // refused later by the range check in parse_scroll_coordinate.
  if (base::ascii_iequals(s, "inf") || base::ascii_iequals(s, "infinity") || base::ascii_iequals(s, "nan")) return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  // An exponent needs at least one digit after its optional sign, so "1e" and "1e+" are rejected.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Any text left over, such as "1x" or hex forms, fails the grammar.
  return i == s.size();
}

// Every recorded URL against the digest of its unredacted text. External outcomes, the other pair, never get here:
// the resource summary rules refuse them first.
model::Result<void> check_url_digests(const model::ArtifactManifest& m) {
  auto check = [](const model::RedactedUrl& url, const model::ContentDigest& digest,
                  const std::string& field) -> model::Result<void> {
    if (model::agrees_with_unredacted_digest(url, digest)) return {};
    return base::err(
        KestraneError("kestrane.verification.manifest", "manifest URL " + field + " does not match its SHA-256 digest")
            .with_detail("field", field));
  };
  // Each failure names the manifest field in pointer form, such as
  // "/resourceRecords/3/requestedUrl", both in the message and in the "field" detail.
  KESTRANE_TRY(check(m.source.requested_url, m.source.requested_url_sha256, "/source/requestedUrl"));
  KESTRANE_TRY(check(m.source.final_url, m.source.final_url_sha256, "/source/finalUrl"));
  for (std::size_t i = 0; i < m.resource_records.size(); ++i) {
    const model::ResourceRecord& record = m.resource_records[i];
    const std::string at = "/resourceRecords/" + std::to_string(i);
    KESTRANE_TRY(check(record.requested_url, record.requested_url_sha256, at + "/requestedUrl"));
    // Only records with provenance have a final URL to check.
    if (record.provenance) {
      KESTRANE_TRY(
          check(record.provenance->final_url, record.provenance->final_url_sha256, at + "/provenance/finalUrl"));
    }
  }
  return {};
}

}  // namespace

bool is_manifest_element(const Node& node) {
  const ElementData* e = node.element();
  if (e == nullptr || !e->name.is_html("script")) return false;
  auto id = attribute_value(e->attrs, "id");
  auto type = attribute_value(e->attrs, "type");
  // Unlike the encoder's removal test, recognition needs both the exact id and the exact type.
  return id && *id == kManifestId && type && *type == kManifestType;
}

// Joins only the direct text children, in order. Element children and ids the document does not
// hold are skipped, and an unknown id gives "".
std::string text_contents(const Document& doc, NodeId id) {
  std::string out;
  if (!doc.contains(id)) return out;
  for (NodeId child : doc.nodes[id].children) {
    if (!doc.contains(child)) continue;
    if (const auto* text = std::get_if<TextData>(&doc.nodes[child].data)) out += text->contents.view();
  }
  return out;
}

model::Result<double> parse_scroll_coordinate(std::string_view text) {
  if (text.empty()) {
    return base::err(KestraneError("kestrane.verification.manifest",
                                   "captured scroll state is invalid: cannot parse float from empty string"));
  }
  if (!is_float_literal(text)) {
    return base::err(
        KestraneError("kestrane.verification.manifest", "captured scroll state is invalid: invalid float literal"));
  }
  double value = 0;
  // A leading "+" is stripped before from_chars, which does not accept one. A leading "-" is kept.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out-of-range magnitudes are infinite (or zero when tiny), as the grammar allows.
  if (ec == std::errc::result_out_of_range) {
    const bool tiny =
        digits.find_first_of("eE") != std::string_view::npos && digits[digits.find_first_of("eE") + 1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return base::err(
        KestraneError("kestrane.verification.manifest", "captured scroll state is invalid: invalid float literal"));
  }
  // Accepted values are finite with magnitude at most 1e9. This also catches inf and nan let
  // through by the grammar.
  if (!std::isfinite(value) || std::fabs(value) > 1e9) {
    return base::err(
        KestraneError("kestrane.verification.manifest", "captured scroll state exceeds the supported range"));
  }
  return value;
}

model::Result<void> validate_manifest(const model::ArtifactManifest& m) {
  using model::ResourceOutcome;
  // Both versions must be exactly 2; newer and older values alike are refused.
  if (m.schema_version != 2 || m.format_version != 2) {
    return base::err(
        KestraneError("kestrane.verification.format", "artifact format or schema version is incompatible"));
  }
  const model::ResourceSummary& s = m.resources;
  auto summary_error = [](std::string message) {
    return base::err(KestraneError("kestrane.verification.resource_summary", std::move(message)));
  };
  // The same summary rule the encoder enforces, checked again on input read back from a file.
  if (static_cast<std::uint32_t>(s.embedded + s.external + s.omitted + s.failed) != s.discovered) {
    return summary_error("manifest does not account for every discovered resource");
  }
  if (m.resource_records.size() > UINT32_MAX) {
    return summary_error(
        "manifest resource record count exceeds the supported range: out of range integral type conversion attempted");
  }
  if (s.discovered != m.resource_records.size()) {
    return summary_error("manifest resource record count does not match discovered resources");
  }
  // Slots follow the outcome variant's alternative order: embedded, external, omitted, failed, as
  // the comparison below reads them.
  std::uint32_t counts[4] = {0, 0, 0, 0};
  std::map<model::ContentDigest, std::uint64_t> lengths;
  for (std::size_t i = 0; i < m.resource_records.size(); ++i) {
    const model::ResourceRecord& record = m.resource_records[i];
    const std::uint64_t frame = record.frame_id.value;
    // Record ids must equal their position, starting at 0. Frame ids run from 1 to m.frames, so
    // with records present a zero frame count already fails here.
    if (record.id.value != i || frame < 1 || frame > m.frames) {
      return summary_error("manifest resource identifiers or frame ownership are inconsistent");
    }
    std::uint32_t& count = counts[record.outcome.value.index()];
    // Counts stop at UINT32_MAX instead of wrapping to 0.
    if (count != UINT32_MAX) ++count;
    if (const auto* embedded = std::get_if<ResourceOutcome::Embedded>(&record.outcome.value)) {
      if (!record.provenance) {
        return base::err(KestraneError("kestrane.verification.resource_provenance",
                                       "embedded resource record has no retrieval provenance"));
      }
      // Bytes are summed once per distinct digest. Two records of the same 100-byte content add
      // 100 to the total, not 200. One digest listed with two lengths is refused.
      auto [it, inserted] = lengths.emplace(embedded->digest, embedded->bytes);
      if (!inserted && it->second != embedded->bytes) {
        return base::err(KestraneError("kestrane.verification.embedded_resource",
                                       "one resource digest is associated with conflicting byte lengths"));
      }
    }
  }
  std::uint64_t total = 0;
  for (const auto& [digest, length] : lengths) {
    // Refuses a total that would pass UINT64_MAX, before adding it.
    if (length > UINT64_MAX - total) return summary_error("manifest embedded resource byte count overflowed");
    total += length;
  }
  if (counts[0] != s.embedded || counts[1] != s.external || counts[2] != s.omitted || counts[3] != s.failed ||
      total != s.embedded_bytes) {
    return summary_error("manifest resource records do not match the resource summary");
  }
  if (s.external != 0) return summary_error("safe-static artifacts cannot retain external rendering resources");
  // Reached with no records only when frames is 0, since any record would already have failed the
  // frame-ownership check.
  if (m.frames == 0)
    return base::err(KestraneError("kestrane.verification.frames", "artifact manifest must account for the top frame"));
  KESTRANE_TRY(parse_scroll_coordinate(m.view_state.scroll_x));
  KESTRANE_TRY(parse_scroll_coordinate(m.view_state.scroll_y));
  const auto& repair = m.structural_repair;
  // A repair that was applied needs a digest, and an unapplied one must have none.
  if (repair.applied != repair.script_sha256.has_value()) {
    return base::err(KestraneError("kestrane.verification.structural_repair",
                                   "structural repair state and script digest are inconsistent"));
  }
  // The digest must name one of the repair programs this code knows, which includes earlier ones.
  if (repair.script_sha256 && structural_repair_program(repair.script_sha256->bytes()) == nullptr) {
    return base::err(KestraneError("kestrane.verification.structural_repair",
                                   "structural repair script digest does not match the artifact format"));
  }
  return check_url_digests(m);
}

model::Result<model::ArtifactManifest> inspect_document(const Document& doc) {
  std::optional<NodeId> manifest_id;
  bool several = false;
  // The walk stops at a second match; one duplicate is enough to refuse.
  for (NodeId id : doc.walk()) {
    if (!doc.contains(id) || !is_manifest_element(doc.nodes[id])) continue;
    if (manifest_id) {
      several = true;
      break;
    }
    manifest_id = id;
  }
  if (!manifest_id || several) {
    return base::err(KestraneError("kestrane.verification.manifest", "artifact must contain one Kestrane manifest"));
  }
  auto head = doc.find_html_element("head");
  const Node& element = doc.nodes[*manifest_id];
  // Exactly two attributes means the element has only id and type, both already checked by
  // is_manifest_element.
  if (!head || element.parent != head || element.element()->attrs.size() != 2) {
    return base::err(KestraneError("kestrane.verification.manifest",
                                   "artifact manifest must be a direct child of the document head"));
  }
  // The manifest text is the joined text children. Escapes left by the encoder are JSON escapes,
  // so the JSON reader decodes them itself.
  auto manifest = model::read_artifact_manifest(text_contents(doc, *manifest_id));
  if (!manifest) {
    return base::err(
        KestraneError("kestrane.verification.manifest", "artifact manifest is malformed: " + manifest.error().text()));
  }
  KESTRANE_TRY(validate_manifest(*manifest));
  return std::move(manifest).value();
}

model::Result<model::ArtifactManifest> inspect_html(std::string_view bytes) {
  return inspect_document(Document::parse(bytes));
}

}  // namespace kestrane::document
