// The inputs of the runners: the artifact operand of the artifact commands ("-" is read whole from the
// standard input, at most 64 MiB; any other text is handed on as a path), the check that an exported
// format's file or bundle directory can be opened before an engine is built, and the bounded read
// they and the batch request share.
//
// Thread safety: free functions; they block on the file system and the standard input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/credentials/credentials.hpp"
#include "core/artifact_service/artifact_service.hpp"
#include "model/result.hpp"

namespace kestrane::cli::runner {

// Reads `reader` until its end, but never more than `limit` + 1 bytes: a result longer than `limit`
// tells an excess without reading it whole. A read failure is the reader's error.
model::Result<std::string> read_capped(const credentials::ByteReader& reader, std::size_t limit);

// "-": the standard input's bytes, reading at most one byte past 64 MiB to see an excess
// ("kestrane.artifact.size", "artifact from stdin exceeds the byte limit"; a read failure is
// "kestrane.artifact.read", "failed to read artifact from stdin: {error}"). Any other text: the path,
// unread.
model::Result<core::ArtifactInput> read_artifact(std::string_view argument,
                                                 const credentials::ByteReader& stdin_reader);

// Looks at `path` without following a final symbolic link: a directory must open for listing, a
// regular file for reading; anything else passes (the format's verifier decides). Failures are
// "kestrane.artifact.read".
model::Result<void> ensure_format_input_readable(std::string_view path);

}  // namespace kestrane::cli::runner
