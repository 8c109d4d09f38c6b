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
constexpr std::size_t kStdinLimit = core::kArtifactInputLimit;
}  // namespace

model::Result<core::ArtifactInput> read_artifact(std::string_view argument,
                                                 const credentials::ByteReader& stdin_reader) {
  if (argument != "-") return core::ArtifactInput::path(model::PortablePath(std::string(argument)));
  std::string bytes;
  // Address space only: pages are touched as bytes arrive, and nothing is copied as the input grows.
  bytes.reserve(kStdinLimit + 1);
  std::vector<char> chunk(std::size_t{1} << 16);
  // One byte past the limit tells an excess from an input of exactly the limit.
  while (bytes.size() <= kStdinLimit) {
    const std::size_t want = std::min(chunk.size(), kStdinLimit + 1 - bytes.size());
    auto n = stdin_reader(chunk.data(), want);
    if (!n) {
      return base::err(KestraneError("kestrane.artifact.read", "failed to read artifact from stdin: " + n.error().message));
    }
    if (*n == 0) break;
    bytes.append(chunk.data(), *n);
  }
  if (bytes.size() > kStdinLimit) {
    return base::err(KestraneError("kestrane.artifact.size", "artifact from stdin exceeds the byte limit"));
  }
  return core::ArtifactInput::bytes(std::move(bytes));
}

model::Result<void> ensure_format_input_readable(std::string_view path_view) {
  const std::string path(path_view);
  auto status = storage::fs::lstat(path);
  if (!status) {
    return base::err(KestraneError("kestrane.artifact.read",
                                   "failed to inspect artifact `" + path + "`: " + status.error().text()));
  }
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
      return base::err(KestraneError("kestrane.artifact.read",
                                     "failed to open artifact `" + path + "`: " + opened.error().text()));
    }
  }
  return {};
}

}  // namespace kestrane::cli::runner
