/*
 * Wraps an HTML artifact into one self-extracting HTML page and checks such pages.
 * render_self_extracting gzips the HTML, base64-encodes it between a fixed head and tail, and
 * writes the HTML's SHA-256 hex into the payload element's data-sha256 attribute. verify_file
 * finds and decodes the payload and inflates it under a byte limit. It passes only a file equal to
 * a fresh rendering of what it carries, whose HTML matches the digest and passes
 * document::verify_static. encode_self_extracting runs the same check on its own output before
 * returning it.
 */
#include "export/self_extracting.hpp"

#include <optional>

#include "base/bytes/base64.hpp"
#include "base/bytes/deflate.hpp"
#include "base/bytes/sha256.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "document/artifact/verify.hpp"
#include "model/id/content_digest.hpp"

namespace kestrane::exports {

using model::KestraneError;

namespace {

// Lines 1 to 3 and the payload element up to its digest.
constexpr std::string_view kHead =
    "<!doctype html><meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; base-uri 'none'; connect-src "
    "'none'; font-src data:; form-action 'none'; frame-src data: blob:; img-src data: blob:; media-src data: "
    "blob:; object-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline' data:\">\n"
    "<title>Opening Kestrane capture</title>\n";
constexpr std::string_view kPayloadMarker =
    "<script id=\"kestrane-compressed\" type=\"application/octet-stream\" data-sha256=\"";
// Base64 never contains '<', so the first "</script>" after the payload is the payload's end tag.
constexpr std::string_view kScriptEnd = "</script>";
// From the payload element's end tag to the end of the file (no line feed after the last line).
constexpr std::string_view kTail =
    "</script>\n"
    "<script>\n"
    "(() => {\n"
    "  const encoded = document.getElementById(\"kestrane-compressed\").textContent.trim();\n"
    "  const binary = atob(encoded);\n"
    "  const bytes = Uint8Array.from(binary, character => character.charCodeAt(0));\n"
    "  new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream(\"gzip\")))\n"
    "    .text()\n"
    "    .then(html => {\n"
    "      document.open();\n"
    "      document.write(html);\n"
    "      document.close();\n"
    "    });\n"
    "})();\n"
    "</script>";
// These asserts pin the shell's size. Head plus marker is 449 bytes, so the digest starts at
// offset 449. Adding the 64-digit digest, the 2 bytes of `">` and the 442-byte tail gives 957
// bytes; without the digest it is the header's 893.
static_assert(kPayloadMarker.size() == 78);
static_assert(kHead.size() + kPayloadMarker.size() == 449);
static_assert(kTail.size() == 442);

constexpr int kGzipLevel = 9;

// Both flags are false here; this is used for every failure of the file's shape, before there is
// HTML to judge.
model::Result<FormatCheck> structure_failure() {
  return ensure_verified(ArtifactFormat::SelfExtractingHtml, false, false);
}

}  // namespace

model::Result<std::string> render_self_extracting(std::string_view html) {
  // Fixed options make the output depend on the HTML alone, which the re-rendering check relies
  // on: any other level or header field would give different bytes.
  auto member = base::deflate_compress(html, {.level = kGzipLevel,
                                              .container = base::DeflateContainer::gzip,
                                              .window_bits = 15,
                                              .memory_level = 8,
                                              .gzip_os = 0xFF});
  if (!member) return base::err(export_io_error(member.error()));
  const std::string digest = base::sha256_hex(html);
  std::string out;
  // The exact size is the head, the marker, 64 hex digits, the 2 bytes of `">`, the base64 text
  // and the tail.
  out.reserve(kHead.size() + kPayloadMarker.size() + digest.size() + 2 + base::base64_encoded_size(member->size()) +
              kTail.size());
  out += kHead;
  out += kPayloadMarker;
  out += digest;
  out += "\">";
  out += base::base64_encode(*member);
  out += kTail;
  return out;
}

namespace {

// `rendered_from`: the HTML the encoder just rendered `bytes` from. Rendering is deterministic, so
// the file is its own rendering exactly when its payload inflates to that HTML, and the encoder's
// self-check need not compress the artifact a second time.
model::Result<FormatCheck> verify_file(std::string_view bytes, std::optional<std::string_view> rendered_from);

}  // namespace

model::Result<std::string> encode_self_extracting(std::string_view html) {
  KESTRANE_TRY_ASSIGN(std::string file, render_self_extracting(html));
  // Passing `html` lets the check compare the inflated payload with the source instead of
  // rendering it again.
  KESTRANE_TRY(verify_file(file, html));
  return file;
}

model::Result<FormatCheck> verify_self_extracting(std::string_view bytes) { return verify_file(bytes, std::nullopt); }

namespace {

model::Result<FormatCheck> verify_file(std::string_view bytes, std::optional<std::string_view> rendered_from) {
  // Invalid UTF-8 gets its own message instead of the flag pair.
  if (auto bad = base::utf8_validate(bytes)) {
    return base::err(
        KestraneError("kestrane.export.verify", "self-extracting output is not valid UTF-8: " + bad->message()));
  }
  const std::size_t marker = bytes.find(kPayloadMarker);
  if (marker == std::string_view::npos) return structure_failure();
  const std::size_t digest_start = marker + kPayloadMarker.size();
  // The digest runs to the next quote, whatever its length. A short or upper-case digest is caught
  // later by the digest and rendering checks, not here.
  const std::size_t quote = bytes.find('"', digest_start);
  if (quote == std::string_view::npos) return structure_failure();
  const std::string_view digest = bytes.substr(digest_start, quote - digest_start);
  const std::size_t close = bytes.find('>', quote);
  if (close == std::string_view::npos) return structure_failure();
  const std::size_t payload_start = close + 1;
  const std::size_t payload_end = bytes.find(kScriptEnd, payload_start);
  if (payload_end == std::string_view::npos) return structure_failure();
  const std::string_view payload = bytes.substr(payload_start, payload_end - payload_start);
  // The bound of 134,217,728 bytes (128 MiB) applies to the base64 text, so an oversized payload
  // is never decoded.
  if (payload.size() > kSelfExtractingPayloadLimit) return structure_failure();

  // Only white space at the ends is trimmed, so a line break inside the payload makes decoding
  // fail. Trimmed white space still fails later, because the fresh rendering has none.
  auto member = base::base64_decode(base::trim_unicode_white_space(payload));
  if (!member) {
    return base::err(KestraneError("kestrane.export.verify",
                                   "self-extracting payload is not valid base64: " + member.error().message()));
  }
  // Inflation stops at the artifact byte limit. Going past it sets over_limit instead of failing,
  // which counts as a structure failure.
  auto inflated = base::inflate_bounded(std::string_view(reinterpret_cast<const char*>(member->data()), member->size()),
                                        base::DeflateContainer::gzip, model::policy::kArtifactByteLimit);
  // A malformed gzip stream is a verification I/O error, not a flag pair.
  if (!inflated) return base::err(export_verify_io_error(inflated.error()));
  if (inflated->over_limit) return structure_failure();
  const std::string& html = inflated->bytes;

  bool rendering_matches = false;
  if (rendered_from) {
    rendering_matches = html == *rendered_from;
  } else {
    // Rendering is deterministic, so the file is genuine exactly when rendering its HTML again
    // gives the same bytes. A payload compressed at another level, a changed shell or added white
    // space all differ here.
    KESTRANE_TRY_ASSIGN(std::string fresh, render_self_extracting(html));
    rendering_matches = fresh == bytes;
  }
  // Structure requires that the digest text parses as a ContentDigest and that the file is its own
  // rendering. Content requires that the digest is the HTML's SHA-256 and that the HTML verifies
  // as an artifact; a rendering of a page that is no artifact gives true,false.
  const bool structure_valid = model::ContentDigest::from_str(digest).has_value() && rendering_matches;
  const bool content_valid = base::sha256_hex(html) == digest && document::verify_static(html).has_value();
  return ensure_verified(ArtifactFormat::SelfExtractingHtml, structure_valid, content_valid);
}

}  // namespace

}  // namespace kestrane::exports
