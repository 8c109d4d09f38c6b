/*
 * Reads a Markdown export directory back from disk and checks that it has exactly the shape an
 * export writes: a real directory holding index.md and, optionally, a real assets directory with
 * at least one file. The index and each asset are read with bounded reads that share one byte
 * budget, and the number of asset names is capped. After the reads, the assets and the root are
 * listed again, and any change in their names fails the check; an optional callback runs just
 * before that second listing. The awaitable wrapper runs the whole blocking read on the blocking
 * pool and turns join failures into errors.
 */
#include "core/artifact_service/markdown_bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "async/blocking.hpp"
#include "base/utf8.hpp"
#include "core/bounded_io/bounded_io.hpp"
#include "core/runtime/runtime_state.hpp"
#include "storage/fs/io_error.hpp"

namespace kestrane::core {

using exports::markdown::MarkdownBundle;
using model::KestraneError;

namespace {

constexpr std::string_view kRootLabel = "Markdown directory";
constexpr std::string_view kAssetsLabel = "Markdown assets";
constexpr std::string_view kAssetsMessage = "Markdown assets must be stored in a directly addressed directory";

// All verification failures share the kestrane.export.verify code; only the message differs.
KestraneError verify_error(std::string message) { return KestraneError("kestrane.export.verify", std::move(message)); }

std::string errno_text(int error) { return storage::fs::IoError::from_errno(error).text(); }

// Same mapping as in the export path: cancellation becomes the runtime's cancelled error, and any
// other join failure becomes an internal panic error.
template <class T>
model::Result<T> joined(async::JoinResult<model::Result<T>> result) {
  if (!result && result.error().is_cancelled()) {
    return base::err(runtime_cancelled_error());
  }
  if (!result) {
    return base::err(
        KestraneError("kestrane.internal.panic", "Markdown bundle reading failed: " + result.error().to_string()));
  }
  return std::move(*result);
}

// Lets unique_ptr close a DIR stream, which also closes the descriptor the stream was opened from.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads one file of the bundle, mapping the bounded read's outcomes to this file's messages.
model::Result<std::vector<std::uint8_t>> read_bundle_file(const std::string& path, std::uint64_t limit,
                                                          std::string_view io_message, std::string_view kind_message) {
  auto bytes = read_bounded_file_blocking(path, limit, true);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case BoundedReadError::Kind::Io:
      return base::err(verify_error(std::string(io_message) +
                                    (bytes.error().io ? bytes.error().io->text() : std::string("unknown error"))));
    case BoundedReadError::Kind::NotRegularFile: return base::err(verify_error(std::string(kind_message)));
    // The limit passed in is what remains of the shared budget, so a file over it is reported as
    // the whole bundle being too large rather than as a fault of this one file.
    case BoundedReadError::Kind::TooLarge: return base::err(exports::markdown::aggregate_size_error());
  }
  // Reached only for a kind value outside the three listed cases.
  return base::err(verify_error(std::string(kind_message)));
}

}  // namespace

// Uses lstat, not stat: a link to a directory does not count as a directory here, so a swapped-in
// link fails the check.
model::Result<void> require_direct_directory(const std::string& path, std::string_view label,
                                             std::string_view message) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::err(verify_error("failed to inspect " + std::string(label) + ": " + errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::err(verify_error(std::string(message)));
  return {};
}

model::Result<MarkdownNames> directory_names(const std::string& directory, std::string_view label,
                                             std::uint64_t limit) {
  auto enumerate_error = [&](int error) {
    return base::err(verify_error("failed to enumerate " + std::string(label) + ": " + errno_text(error)));
  };
  // Opened without following a link, so a directory swapped for one after its check is not listed.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return enumerate_error(errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return enumerate_error(error);
  }
  MarkdownNames names;
  while (true) {
    // readdir returns null both at the end of the listing and on error; clearing errno first is
    // how the two cases are told apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return enumerate_error(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Checked before adding, so at most limit names are kept: with a limit of 3 the fourth entry
    // fails, and with a limit of 0 any entry fails.
    if (names.size() >= limit) return base::err(exports::markdown::asset_count_error());
    if (!base::is_utf8(name)) return base::err(verify_error(std::string(label) + " contains a non-UTF-8 entry name"));
    names.emplace(name);
  }
  return names;
}

model::Result<MarkdownNames> markdown_root_entries(const std::string& directory) {
  KESTRANE_TRY(
      require_direct_directory(directory, kRootLabel, "Markdown verification requires a directly addressed directory"));
  KESTRANE_TRY_ASSIGN(MarkdownNames names, directory_names(directory, kRootLabel, kMarkdownRootEntryLimit));
  // Allows index.md alone, or index.md plus assets. For example, {index.md, notes.txt} has two
  // entries but no assets and fails, and {assets} fails for lacking index.md.
  const std::size_t expected = names.contains("assets") ? 2 : 1;
  if (!names.contains(std::string(exports::markdown::kIndexPath)) || names.size() != expected) {
    return base::err(verify_error("Markdown directory must contain exactly index.md and referenced assets"));
  }
  return names;
}

model::Result<MarkdownBundle> read_markdown_bundle_with_limits_blocking(
    const std::string& directory, std::uint64_t asset_limit, std::uint64_t byte_limit,
    const std::function<void()>& before_second_listing) {
  // The first root listing is kept so it can be compared with a second listing at the end.
  KESTRANE_TRY_ASSIGN(const MarkdownNames root, markdown_root_entries(directory));
  MarkdownBundle bundle;
  KESTRANE_TRY_ASSIGN(auto index,
                      read_bundle_file(directory + "/index.md", byte_limit, "failed to read the Markdown entrypoint: ",
                                       "Markdown entrypoint must be a directly addressed regular file"));
  bundle.index.assign(index.begin(), index.end());
  std::uint64_t total = index.size();
  // Releases the byte vector now that its text has been copied into the bundle.
  index = {};

  const std::string assets = directory + "/assets";
  std::optional<MarkdownNames> listed;
  if (root.contains("assets")) {
    KESTRANE_TRY(require_direct_directory(assets, kAssetsLabel, kAssetsMessage));
    KESTRANE_TRY_ASSIGN(listed, directory_names(assets, kAssetsLabel, asset_limit));
    if (listed->empty()) return base::err(verify_error("Markdown assets directory must contain at least one asset"));
    for (const std::string& name : *listed) {
      // Each asset may use only what earlier files left: with a limit of 1000 and a 400-byte
      // index, the first asset gets 600. The min keeps the subtraction from wrapping once total
      // reaches the limit.
      KESTRANE_TRY_ASSIGN(auto bytes, read_bundle_file(assets + "/" + name, byte_limit - std::min(total, byte_limit),
                                                       "failed to read a Markdown asset: ",
                                                       "Markdown asset must be a directly addressed regular file"));
      total += bytes.size();
      bundle.assets.emplace(std::string(exports::markdown::kAssetPrefix) + name, std::move(bytes));
    }
  }
  // The callback, when set, runs after all reads and before the re-listing, so any change it makes
  // to the directory is caught below.
  if (before_second_listing) before_second_listing();
  if (listed) {
    KESTRANE_TRY(require_direct_directory(assets, kAssetsLabel, kAssetsMessage));
    KESTRANE_TRY_ASSIGN(const MarkdownNames again, directory_names(assets, kAssetsLabel, asset_limit));
    // The names must match exactly; a file added, removed or renamed during the reads fails the
    // check.
    if (again != *listed) return base::err(verify_error("Markdown asset entries changed during verification"));
  }
  KESTRANE_TRY_ASSIGN(const MarkdownNames root_again, markdown_root_entries(directory));
  if (root_again != root) return base::err(verify_error("Markdown root entries changed during verification"));
  // Final check of the assembled bundle against both limits, the same check the export applies
  // before writing.
  KESTRANE_TRY(bundle.validate_limits(asset_limit, byte_limit));
  return bundle;
}

boost::asio::awaitable<model::Result<MarkdownBundle>> read_markdown_bundle_with_limits(std::string directory,
                                                                                       std::uint64_t asset_limit,
                                                                                       std::uint64_t byte_limit) {
  // Built as a named local: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto job = [directory = std::move(directory), asset_limit, byte_limit] {
    return read_markdown_bundle_with_limits_blocking(directory, asset_limit, byte_limit);
  };
  // The read runs on the blocking pool; this coroutine only waits for it and then maps the join
  // outcome.
  auto result = co_await async::run_blocking(std::move(job));
  co_return joined(std::move(result));
}

}  // namespace kestrane::core
