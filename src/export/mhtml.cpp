/*
 * Writes an artifact's sandboxed HTML and its manifest as a two-part multipart/related MHTML text,
 * and verifies such a text by reading it back in the encoder's exact layout. encode_mhtml builds
 * the header lines and the base64 bodies with mime_base64, then runs verify_mhtml on its own
 * output before returning it. verify_mhtml checks UTF-8, splits the text with split_parts and
 * parse_mime_headers, requires the exact top headers, and decodes each part with decode_mhtml_part
 * under its byte limit. It then reports structure (boundary digest, locations) and content
 * (manifest encoding, final URL, HTML verification) separately to ensure_verified.
 */
#include "export/mhtml.hpp"

#include <vector>

#include "base/ascii.hpp"
#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "document/artifact/sandboxed.hpp"
#include "document/artifact/verify.hpp"

namespace kestrane::exports {

using model::KestraneError;

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kBoundaryPrefix = "kestrane-";
constexpr std::string_view kTopTypePrefix = R"(multipart/related; type="text/html"; boundary=")";
constexpr std::string_view kHtmlType = R"(text/html; charset="utf-8")";
constexpr std::string_view kManifestType = "application/vnd.kestrane.manifest+json";
constexpr std::string_view kManifestLocation = "kestrane-manifest.json";
// Compared exactly by top_headers_are_exact, like kSubject and the MIME version.
constexpr std::string_view kFrom = "<Saved by Kestrane>";
constexpr std::string_view kSubject = "Kestrane capture";
constexpr std::size_t kLineLength = 76;
// split_parts stops before a fourth part, which bounds the work on a text with many delimiters;
// verify_mhtml then requires exactly two.
constexpr std::size_t kMaxParts = 3;

std::string_view final_url(const model::ArtifactManifest& manifest) { return manifest.source.final_url.str(); }

model::Result<FormatCheck> structure_failure() { return ensure_verified(ArtifactFormat::Mhtml, false, false); }

// True when the name holds a white-space character (ASCII or Unicode); ill-formed UTF-8 is not white space.
bool has_white_space(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    if (base::is_unicode_white_space(base::utf8_decode_one(name, pos))) return true;
  }
  return false;
}

// Part bodies are views into the text given to split_parts, so that text must outlive this value.
struct Parsed {
  MimeHeaders top;
  std::string boundary;
  std::vector<MimePart> parts;
};

// Steps 2 to 5 of reading: the top-level block, the declared boundary and the parts. Nothing is a
// structure failure.
std::optional<Parsed> split_parts(std::string_view text) {
  Parsed parsed;
  const std::size_t head_end = text.find(kBlankLine);
  if (head_end == std::string_view::npos) return std::nullopt;
  auto top = parse_mime_headers(text.substr(0, head_end));
  if (!top) return std::nullopt;
  parsed.top = std::move(*top);
  auto type = parsed.top.find("content-type");
  if (type == parsed.top.end()) return std::nullopt;
  std::string_view value = type->second;
  // The value must be the fixed prefix, then at least one boundary character, then a closing
  // quote; `...boundary="kestrane-ab"` yields the boundary "kestrane-ab".
  if (value.size() < kTopTypePrefix.size() + 2 || !value.starts_with(kTopTypePrefix) || !value.ends_with('"')) {
    return std::nullopt;
  }
  std::string_view boundary = value.substr(kTopTypePrefix.size(), value.size() - kTopTypePrefix.size() - 1);
  if (boundary.empty()) return std::nullopt;
  for (char c : boundary) {
    if (!base::is_ascii_alnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  }
  parsed.boundary = std::string(boundary);
  std::string_view rest = text.substr(head_end + kBlankLine.size());
  // No preamble is allowed: the opening delimiter must follow the blank line directly.
  const std::string opening = "--" + parsed.boundary + "\r\n";
  if (!rest.starts_with(opening)) return std::nullopt;
  rest.remove_prefix(opening.size());
  // The delimiter owns the CR LF before it, so that CR LF is not part of the body.
  const std::string delimiter = "\r\n--" + parsed.boundary;
  while (true) {
    const std::size_t at = rest.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view part = rest.substr(0, at);
    const std::size_t part_head_end = part.find(kBlankLine);
    if (part_head_end == std::string_view::npos) return std::nullopt;
    auto headers = parse_mime_headers(part.substr(0, part_head_end));
    if (!headers) return std::nullopt;
    parsed.parts.push_back(MimePart{std::move(*headers), part.substr(part_head_end + kBlankLine.size())});
    rest.remove_prefix(at + delimiter.size());
    // The close must end the text exactly, so no epilogue is read; the encoder's last line writes
    // this "--" and CR LF.
    if (rest == "--\r\n") return parsed;
    if (rest.size() < 2 || !rest.starts_with(kCrlf)) return std::nullopt;
    rest.remove_prefix(kCrlf.size());
    if (parsed.parts.size() == kMaxParts) return std::nullopt;
  }
}

bool top_headers_are_exact(const MimeHeaders& top) {
  static constexpr std::string_view kNames[] = {"content-type", "from", "mime-version", "snapshot-content-location",
                                                "subject"};
  // Map keys are unique, so five entries holding all five names leave room for no other header.
  // content-type was checked in split_parts, and snapshot-content-location is checked by
  // verify_mhtml.
  if (top.size() != std::size(kNames)) return false;
  for (auto name : kNames) {
    if (!top.contains(name)) return false;
  }
  return top.find("from")->second == kFrom && top.find("subject")->second == kSubject &&
         top.find("mime-version")->second == "1.0";
}

}  // namespace

std::string mime_base64(std::string_view bytes) {
  const std::string encoded = base::base64_encode(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / kLineLength * kCrlf.size());
  // Cuts the encoded text into 76-character lines, and append clamps the last one. For example, 60
  // bytes encode to 80 characters, giving lines of 76 and 4; empty input gives "".
  for (std::size_t at = 0; at < encoded.size(); at += kLineLength) {
    if (at != 0) out += kCrlf;
    out.append(encoded, at, kLineLength);
  }
  return out;
}

namespace {

// The lines mime_base64 writes (full lines joined by CRLF, the last one non-empty, no other white
// space), concatenated; nullopt for any other layout.
std::optional<std::string> compact_of_encoder_lines(std::string_view body) {
  std::string compact;
  compact.reserve(body.size());
  while (!body.empty()) {
    // Every line but the last must be exactly 76 characters: after a 70-character line, the next
    // 76 characters take in its CR LF, which is white space, so the body is refused.
    const std::string_view line = body.substr(0, kLineLength);
    for (char c : line) {
      if (base::is_ascii_whitespace(c)) return std::nullopt;
    }
    compact += line;
    body.remove_prefix(line.size());
    if (body.empty()) break;
    // Refuses a final CR LF with nothing after it, which keeps the last line non-empty.
    if (!body.starts_with(kCrlf) || body.size() == kCrlf.size()) return std::nullopt;
    body.remove_prefix(kCrlf.size());
  }
  return compact;
}

}  // namespace

std::optional<MimeHeaders> parse_mime_headers(std::string_view block) {
  MimeHeaders headers;
  while (true) {
    // The last line has no CR LF; npos makes it the rest of the block.
    const std::size_t end = block.find(kCrlf);
    std::string_view line = block.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (name.empty() || has_white_space(name)) return std::nullopt;
    // Lines are cut at CR LF, so this catches a lone CR or LF.
    if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    // Names are lower-cased before insertion, so "Content-Type" and "content-type" collide and are
    // refused as a repeat.
    if (!headers.emplace(base::ascii_lower(name), std::string(base::trim_unicode_white_space(value))).second) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) return headers;
    block.remove_prefix(end + kCrlf.size());
  }
}

model::Result<std::optional<std::string>> decode_mhtml_part(const MimePart& part, std::string_view content_type,
                                                            std::uint64_t limit) {
  using Decoded = std::optional<std::string>;
  const auto& h = part.headers;
  if (h.size() != 3 || !h.contains("content-location") || !h.contains("content-transfer-encoding") ||
      !h.contains("content-type")) {
    return Decoded{};
  }
  if (h.find("content-type")->second != content_type || h.find("content-transfer-encoding")->second != "base64") {
    return Decoded{};
  }
  // The decoded size is checked exactly after decoding; this bound only keeps an oversized body
  // from being copied and decoded.
  if (part.body.size() > 2 * limit) return Decoded{};  // before anything is decoded
  // A body in the encoder's own layout needs no re-encoding to prove its layout; any other body takes
  // the general path, so its errors are the same either way.
  std::optional<std::string> exact = compact_of_encoder_lines(part.body);
  std::string compact;
  if (exact) {
    compact = std::move(*exact);
  } else {
    // A body in any other layout is decoded from its non-white-space characters; the re-encoding
    // check below refuses it unless it matches mime_base64 byte for byte.
    compact.reserve(part.body.size());
    for (char c : part.body) {
      if (!base::is_ascii_whitespace(c)) compact.push_back(c);
    }
  }
  auto decoded = base::base64_decode(compact);
  // Only here does a malformed part become an error rather than an empty result.
  if (!decoded) {
    return base::err(
        KestraneError("kestrane.export.verify", "MHTML part is not valid base64: " + decoded.error().message()));
  }
  if (decoded->size() > limit) return Decoded{};
  std::string bytes(decoded->begin(), decoded->end());
  // The decoder takes canonical base64 only, so exact lines re-encode to themselves.
  if (!exact && mime_base64(bytes) != part.body) return Decoded{};
  return Decoded{std::move(bytes)};
}

model::Result<std::string> encode_mhtml(std::string_view html, const model::ArtifactManifest& manifest) {
  // The sandboxed variant refuses it too; this says so in words a user of the export acts on.
  if (manifest.structural_repair.applied) {
    return base::err(KestraneError("kestrane.artifact.sandbox",
                                   "MHTML cannot be made from this artifact: the page needed structural repair, "
                                   "which MHTML cannot run; export the other formats without mhtml"));
  }
  KESTRANE_TRY_ASSIGN(std::string sandboxed, document::encode_sandboxed_html(html));
  // The boundary depends on the content, and '-' is not a base64 character, so the delimiter
  // cannot occur inside either base64 body; verify_mhtml recomputes the boundary from the decoded
  // HTML.
  const std::string boundary = std::string(kBoundaryPrefix) + base::sha256_hex(sandboxed);
  const std::string html_body = mime_base64(sandboxed);
  KESTRANE_TRY_ASSIGN(std::string manifest_text, encode_manifest(manifest, false));
  const std::string manifest_body = mime_base64(manifest_text);
  // The final URL is written both as the snapshot location and as the HTML part's location, and
  // verify_mhtml requires the two to match.
  const std::string_view location = final_url(manifest);

  std::string out;
  out.reserve(html_body.size() + manifest_body.size() + 2 * location.size() + 3 * boundary.size() + 512);
  auto line = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out += a;
    out += b;
    out += c;
    out += kCrlf;
  };
  line("From: ", kFrom);
  line("Subject: ", kSubject);
  line("MIME-Version: 1.0");
  line("Snapshot-Content-Location: ", location);
  line("Content-Type: ", kTopTypePrefix, boundary + "\"");
  // An empty line writes the blank line that ends a header block.
  line("");
  line("--", boundary);
  line("Content-Type: ", kHtmlType);
  line("Content-Transfer-Encoding: base64");
  line("Content-Location: ", location);
  line("");
  // The CR LF after each body starts the next delimiter.
  line(html_body);
  line("--", boundary);
  line("Content-Type: ", kManifestType);
  line("Content-Transfer-Encoding: base64");
  line("Content-Location: ", kManifestLocation);
  line("");
  line(manifest_body);
  line("--", boundary, "--");
  // The encoder's output goes through the same verifier as any input; on failure, the error is
  // returned instead of the text.
  KESTRANE_TRY(verify_mhtml(out));
  return out;
}

model::Result<FormatCheck> verify_mhtml(std::string_view bytes) {
  if (auto bad = base::utf8_validate(bytes)) {
    return base::err(KestraneError("kestrane.export.verify", "MHTML output is not valid UTF-8: " + bad->message()));
  }
  auto parsed = split_parts(bytes);
  if (!parsed || !top_headers_are_exact(parsed->top) || parsed->parts.size() != 2) return structure_failure();
  // The HTML part is bounded by the artifact byte limit and the manifest part by the manifest
  // member limit. A wrong shape is a structure failure, and bad base64 is an error.
  KESTRANE_TRY_ASSIGN(auto html, decode_mhtml_part(parsed->parts[0], kHtmlType, model::policy::kArtifactByteLimit));
  if (!html) return structure_failure();
  KESTRANE_TRY_ASSIGN(auto manifest_bytes, decode_mhtml_part(parsed->parts[1], kManifestType, kManifestMemberLimit));
  if (!manifest_bytes) return structure_failure();

  auto stored = model::read_artifact_manifest(std::string_view(*manifest_bytes));
  const std::string& snapshot_location = parsed->top.find("snapshot-content-location")->second;

  // Structure: the boundary is the digest of the decoded HTML, and the part locations are the
  // snapshot location and the fixed manifest name.
  const bool structure_valid = parsed->boundary == std::string(kBoundaryPrefix) + base::sha256_hex(*html) &&
                               parsed->parts[0].headers.find("content-location")->second == snapshot_location &&
                               parsed->parts[1].headers.find("content-location")->second == kManifestLocation;
  // The sandboxed static verification reads the embedded manifest on its way: the HTML is parsed once.
  bool content_valid =
      stored && manifest_encoding_matches(*manifest_bytes, *stored, false) && snapshot_location == final_url(*stored);
  // The HTML verification runs only when the cheaper manifest checks pass, and its proof must
  // carry the same manifest.
  if (content_valid) {
    auto verified = document::verify_html_with_state_restoration(*html, false);
    content_valid = verified && verified->proof.manifest == *stored;
  }
  return ensure_verified(ArtifactFormat::Mhtml, structure_valid, content_valid);
}

}  // namespace kestrane::exports
