// The ZIP export: a deterministic archive of exactly two Deflate members, "index.html" (the artifact's
// bytes) and "kestrane-manifest.json" (the manifest's readable JSON and "\n"), both dated 1980-01-01
// 00:00, made on Unix with mode 0644; no comment, extra field, directory entry or ZIP64 record.
//
//   KESTRANE_TRY_ASSIGN(std::string archive, encode_zip(html, manifest));   // already verified
//   KESTRANE_TRY(verify_zip(archive));
//
// The verifier accepts exactly that shape. Reading is bounded whatever the headers claim: at most
// 64 MiB + 1 bytes of the HTML member and 16 MiB + 1 of the manifest are inflated.
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "export/support.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::exports {

model::Result<std::string> encode_zip(std::string_view html, const model::ArtifactManifest& manifest);
model::Result<FormatCheck> verify_zip(std::string_view archive);

// "kestrane.export.zip", "ZIP artifact processing failed: {text}".
model::KestraneError zip_error(std::string_view text);
// "kestrane.export.verify", "ZIP artifact verification failed: {text}".
model::KestraneError zip_verify_error(std::string_view text);

}  // namespace kestrane::exports
