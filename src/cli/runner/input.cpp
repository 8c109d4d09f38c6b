/*
 * Resolves the artifact operand and bounds how much of a reader is consumed. The operand "-" is
 * read through read_capped with a cap of one byte past the artifact limit, and the size is then
 * checked against that limit. Any other text becomes a path without touching the file system.
 * ensure_format_input_readable probes a path with lstat and a trial open, and reports failure as
 * "kestrane.artifact.read".
 */
#include "cli/runner/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/fs/ops.hpp"

namespace kestrane::cli::runner {

using model::KestraneError;

namespace {
// The cap for standard input equals the model policy's artifact byte limit.
constexpr std::size_t kStdinLimit = model::policy::kArtifactByteLimit;
}  // namespace

model::Result<std::string> read_capped(const credentials::ByteReader& reader, std::size_t limit) {
  std::string bytes;
  // Address space only: pages are touched as bytes arrive, and nothing is copied as the input grows.
  bytes.reserve(limit + 1);
  std::vector<char> chunk(std::size_t{1} << 16);
  // The loop stops once one byte past the limit is held. For a limit of 10, after 10 bytes `want`
  // is 1; after 11 bytes the loop ends.
  while (bytes.size() <= limit) {
    const std::size_t want = std::min(chunk.size(), limit + 1 - bytes.size());
    auto n = reader(chunk.data(), want);
    if (!n) return base::err(std::move(n).error());
    // A zero-byte read is the end of the input, so a short input ends the loop before the cap.
    if (*n == 0) break;
    bytes.append(chunk.data(), *n);
  }
  return bytes;
}

model::Result<core::ArtifactInput> read_artifact(std::string_view argument,
                                                 const credentials::ByteReader& stdin_reader) {
  if (argument != "-") return core::ArtifactInput::path(model::PortablePath(std::string(argument)));
  auto bytes = read_capped(stdin_reader, kStdinLimit);
  if (!bytes) {
    return base::err(
        KestraneError("kestrane.artifact.read", "failed to read artifact from stdin: " + bytes.error().message));
  }
  // Only the extra probe byte can push the size past the limit.
  if (bytes->size() > kStdinLimit) {
    return base::err(KestraneError("kestrane.artifact.size", "artifact from stdin exceeds the byte limit"));
  }
  return core::ArtifactInput::bytes(std::move(*bytes));
}

model::Result<void> ensure_format_input_readable(std::string_view path_view) {
  const std::string path(path_view);
  auto status = storage::fs::lstat(path);
  if (!status) {
    return base::err(
        KestraneError("kestrane.artifact.read", "failed to inspect artifact `" + path + "`: " + status.error().text()));
  }
  // O_DIRECTORY with O_NOFOLLOW makes the open fail if the entry became something else after
  // lstat.
  if (S_ISDIR(status->st_mode)) {
    auto opened = storage::fs::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) {
      return base::err(KestraneError("kestrane.artifact.read",
                                     "failed to read artifact directory `" + path + "`: " + opened.error().text()));
    }
  } else if (S_ISREG(status->st_mode)) {
    // Non-blocking: a FIFO put in the file's place meanwhile must not hold the command.
    auto opened = storage::fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!opened) {
      return base::err(
          KestraneError("kestrane.artifact.read", "failed to open artifact `" + path + "`: " + opened.error().text()));
    }
  }
  // Sockets, FIFOs, devices and symbolic links get no open attempt here.
  return {};
}

}  // namespace kestrane::cli::runner
