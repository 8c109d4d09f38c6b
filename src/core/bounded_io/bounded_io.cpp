#include "core/bounded_io/bounded_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "async/blocking.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::core {

namespace fs = storage::fs;

fs::IoError budget_exceeded_error() {
  return fs::IoError::custom(fs::IoKind::Other, "encoded output exceeds the supported byte limit");
}

base::Result<void, BoundedReadError> validate_direct_file_path_blocking(const std::string& path) {
  auto st = fs::lstat(path);
  if (!st) return base::err(BoundedReadError::from_io(std::move(st).error()));
  if (!S_ISREG(st->st_mode)) return base::err(BoundedReadError::not_regular());
  return {};
}

namespace {

// Reads straight into the result, sized from the file's status and grown only if the file grows
// while it is read (a 20 MB artifact used to be copied twice through a 64 KiB scratch buffer).
template <class Out>
base::Result<Out, BoundedReadError> read_whole(const std::string& path, std::uint64_t limit, bool direct) {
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

  Out out;
  out.resize(static_cast<std::size_t>(st->st_size));
  std::size_t total = 0;
  for (;;) {
    if (total < out.size()) {
      auto n = fs::read_some(fd->get(), out.data() + total, out.size() - total);
      if (!n) {
        if (n.error().kind() == fs::IoKind::Interrupted) continue;
        return base::err(BoundedReadError::from_io(std::move(n).error()));
      }
      if (*n == 0) break;  // the file shrank while read
      total += *n;
      continue;
    }
    // At the size the file had: a small read proves the end before the buffer grows. One byte past
    // `limit` means the file grew beyond it.
    std::array<std::uint8_t, 16384> more{};
    const std::uint64_t room = limit - total;  // total never passes limit
    const std::size_t want = room < more.size() ? static_cast<std::size_t>(room) + 1 : more.size();
    auto n = fs::read_some(fd->get(), more.data(), want);
    if (!n) {
      if (n.error().kind() == fs::IoKind::Interrupted) continue;
      return base::err(BoundedReadError::from_io(std::move(n).error()));
    }
    if (*n == 0) break;
    if (total + *n > limit) return base::err(BoundedReadError::too_large());
    out.insert(out.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*n));
    total += *n;
  }
  out.resize(total);
  return out;
}

template <class Out>
boost::asio::awaitable<base::Result<Out, BoundedReadError>> read_whole_async(std::string path, std::uint64_t limit,
                                                                             bool direct) {
  auto read = [path, limit, direct] { return read_whole<Out>(path, limit, direct); };
  auto done = co_await async::run_blocking(std::move(read));
  if (!done) {
    co_return base::err(BoundedReadError::from_io(fs::IoError::custom(fs::IoKind::Other, "background task failed")));
  }
  co_return std::move(*done);
}

}  // namespace

BoundedBytes read_bounded_file_blocking(const std::string& path, std::uint64_t limit, bool direct) {
  return read_whole<std::vector<std::uint8_t>>(path, limit, direct);
}

boost::asio::awaitable<base::Result<void, BoundedReadError>> validate_direct_file_path(std::string path) {
  auto validate = [path] { return validate_direct_file_path_blocking(path); };
  auto done = co_await async::run_blocking(std::move(validate));
  if (!done) {
    co_return base::err(BoundedReadError::from_io(fs::IoError::custom(fs::IoKind::Other, "background task failed")));
  }
  co_return std::move(*done);
}

boost::asio::awaitable<BoundedBytes> read_bounded_file(std::string path, std::uint64_t limit, bool direct) {
  return read_whole_async<std::vector<std::uint8_t>>(std::move(path), limit, direct);
}

boost::asio::awaitable<BoundedText> read_bounded_text(std::string path, std::uint64_t limit, bool direct) {
  return read_whole_async<std::string>(std::move(path), limit, direct);
}

}  // namespace kestrane::core
