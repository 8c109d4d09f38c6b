// The MHTML export: the sandboxed variant of an artifact and its manifest as one "multipart/related" text
// with CR LF line ends, base64 bodies in 76-character lines, and the boundary "kestrane-" + the SHA-256 of
// the sandboxed HTML (73 characters: the content fixes it, so the text is deterministic).
//
//   KESTRANE_TRY_ASSIGN(std::string text, encode_mhtml(html, manifest));   // already verified
//
// The verifier accepts only the encoder's own layout, apart from the order of header lines in a block,
// the case of header names and white space around header values. Decoding is bounded: a body longer
// than twice its limit is refused before it is decoded.
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "export/support.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::exports {

// An artifact with structural repair has no MHTML: the repair is a script, and the sandboxed variant
// runs none ("kestrane.artifact.sandbox").
model::Result<std::string> encode_mhtml(std::string_view html, const model::ArtifactManifest& manifest);
model::Result<FormatCheck> verify_mhtml(std::string_view bytes);

// Standard padded base64 in lines of 76 characters joined by CR LF, without a final CR LF.
std::string mime_base64(std::string_view bytes);

using MimeHeaders = std::map<std::string, std::string, std::less<>>;

struct MimePart {
  MimeHeaders headers;  // names in ASCII lower case, values trimmed
  std::string_view body;
};

// One header per CR LF separated line, "name: value"; nothing when any line is malformed (no colon, a
// name with white space, a CR or LF in the value, a repeated name), so folded lines and an empty block
// are refused.
std::optional<MimeHeaders> parse_mime_headers(std::string_view block);

// The decoded body when the part has exactly the encoder's shape; nothing when it does not; an error
// only when the body is not canonical base64.
model::Result<std::optional<std::string>> decode_mhtml_part(const MimePart& part, std::string_view content_type,
                                                            std::uint64_t limit);

}  // namespace kestrane::exports
