#include "core/bounded_io/bounded_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "storage/fs/ops.hpp"
#include "core/runtime/blocking.hpp"

namespace kestrane::core {

namespace fs = storage::fs;

namespace {
constexpr std::size_t kScratchBytes = 65536;
}

fs::IoError budget_exceeded_error() {
  return fs::IoError::custom(fs::IoKind::Other, "encoded output exceeds the supported byte limit");
}

base::Result<void, BoundedReadError> validate_direct_file_path_blocking(const std::string& path) {
  auto st = fs::lstat(path);
  if (!st) return base::err(BoundedReadError::from_io(std::move(st).error()));
  if (!S_ISREG(st->st_mode)) return base::err(BoundedReadError::not_regular());
  return {};
}

BoundedBytes read_bounded_file_blocking(const std::string& path, std::uint64_t limit, bool direct) {
  if (direct) {
    if (auto v = validate_direct_file_path_blocking(path); !v) return base::err(std::move(v).error());
  }
  // O_NONBLOCK: a named pipe must not wait for a writer before the type check refuses it.
  auto fd = fs::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return base::err(BoundedReadError::from_io(std::move(fd).error()));
  auto st = fs::fstat(fd->get());
  if (!st) return base::err(BoundedReadError::from_io(std::move(st).error()));
  if (!S_ISREG(st->st_mode)) return base::err(BoundedReadError::not_regular());
  if (static_cast<std::uint64_t>(st->st_size) > limit) return base::err(BoundedReadError::too_large());
  if (direct) {
    if (auto v = validate_direct_file_path_blocking(path); !v) return base::err(std::move(v).error());
  }
  // Regular files never block; clear the flag so reads behave as ordinary blocking reads.
  (void)::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);

  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> scratch(kScratchBytes, 0);
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kScratchBytes, limit - total));
    auto n = fs::read_some(fd->get(), scratch.data(), want);
    if (!n) {
      if (n.error().kind() == fs::IoKind::Interrupted) continue;
      return base::err(BoundedReadError::from_io(std::move(n).error()));
    }
    if (*n == 0) return out;
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
    total += *n;
  }
  // Exactly `limit` bytes so far: one more byte means the file grew past the limit.
  for (;;) {
    std::uint8_t extra = 0;
    auto n = fs::read_some(fd->get(), &extra, 1);
    if (!n) {
      if (n.error().kind() == fs::IoKind::Interrupted) continue;
      return base::err(BoundedReadError::from_io(std::move(n).error()));
    }
    if (*n != 0) return base::err(BoundedReadError::too_large());
    return out;
  }
}

boost::asio::awaitable<base::Result<void, BoundedReadError>> validate_direct_file_path(std::string path) {
  auto validate = [path] { return validate_direct_file_path_blocking(path); };
  auto done = co_await run_blocking(std::move(validate));
  if (!done) {
    co_return base::err(BoundedReadError::from_io(fs::IoError::custom(fs::IoKind::Other, "background task failed")));
  }
  co_return std::move(*done);
}

boost::asio::awaitable<BoundedBytes> read_bounded_file(std::string path, std::uint64_t limit, bool direct) {
  auto read = [path, limit, direct] { return read_bounded_file_blocking(path, limit, direct); };
  auto done = co_await run_blocking(std::move(read));
  if (!done) {
    co_return base::err(BoundedReadError::from_io(fs::IoError::custom(fs::IoKind::Other, "background task failed")));
  }
  co_return std::move(*done);
}

}  // namespace kestrane::core
