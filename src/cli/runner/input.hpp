// The artifact operand of the artifact commands: "-" is read whole from the standard input (at most
// 64 MiB), any other text is handed on as a path; and the check that an exported format's file or
// bundle directory can be opened before an engine is built.
//
// Thread safety: free functions; they block on the file system and the standard input.
#pragma once

#include <string_view>

#include "cli/credentials/credentials.hpp"
#include "core/artifact_service/artifact_service.hpp"
#include "model/result.hpp"

namespace kestrane::cli::runner {

// "-": the standard input's bytes, reading at most one byte past 64 MiB to see an excess
// ("kestrane.artifact.size", "artifact from stdin exceeds the byte limit"; a read failure is
// "kestrane.artifact.read", "failed to read artifact from stdin: {error}"). Any other text: the path,
// unread.
model::Result<core::ArtifactInput> read_artifact(std::string_view argument, const credentials::ByteReader& stdin_reader);

// Looks at `path` without following a final symbolic link: a directory must open for listing, a
// regular file for reading; anything else passes (the format's verifier decides). Failures are
// "kestrane.artifact.read".
model::Result<void> ensure_format_input_readable(std::string_view path);

}  // namespace kestrane::cli::runner
