// Bounded file input and output: reading a whole file only when it is a regular file of at most a
// given size (and refusing one that grows past it while read), and a writer adaptor that refuses,
// whole, any write that would exceed its byte budget. Callers map the outcomes to their own errors.
//
//   auto bytes = co_await read_bounded_file(path, 16 * 1024 * 1024, /*direct=*/true);
//   if (!bytes && bytes.error().kind == BoundedReadError::Kind::TooLarge) ...
//
// Thread safety: the reads hold no shared state and do their file-system calls on the runtime's
// blocking pool; a BoundedWriter is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "storage/fs/io_error.hpp"

namespace kestrane::core {

struct BoundedReadError {
  enum class Kind : std::uint8_t { Io, NotRegularFile, TooLarge };
  Kind kind = Kind::Io;
  std::optional<storage::fs::IoError> io;  // for Io

  static BoundedReadError from_io(storage::fs::IoError e) { return {Kind::Io, std::move(e)}; }
  static BoundedReadError not_regular() { return {Kind::NotRegularFile, std::nullopt}; }
  static BoundedReadError too_large() { return {Kind::TooLarge, std::nullopt}; }
};

using BoundedBytes = base::Result<std::vector<std::uint8_t>, BoundedReadError>;
using BoundedText = base::Result<std::string, BoundedReadError>;

// Succeeds only for a regular file, looked up without following a final symbolic link.
boost::asio::awaitable<base::Result<void, BoundedReadError>> validate_direct_file_path(std::string path);

// The whole file when it holds at most `limit` bytes. `direct`: the path itself must name a regular
// file (a symbolic link in the last position is refused), checked before and again after opening.
// A named pipe is refused without waiting for a writer.
boost::asio::awaitable<BoundedBytes> read_bounded_file(std::string path, std::uint64_t limit, bool direct);
// The same, as text (the bytes unchanged), for callers that work on a std::string.
boost::asio::awaitable<BoundedText> read_bounded_text(std::string path, std::uint64_t limit, bool direct);

// The blocking forms of the two above, for code already on a blocking thread.
base::Result<void, BoundedReadError> validate_direct_file_path_blocking(const std::string& path);
BoundedBytes read_bounded_file_blocking(const std::string& path, std::uint64_t limit, bool direct);

// The error of a write past the budget (kind other).
storage::fs::IoError budget_exceeded_error();

// Charges every write against a byte budget; a write larger than what remains fails whole and
// reaches nothing. `Inner` offers `IoResult<std::size_t> write(std::span<const std::uint8_t>)`
// (a FileArtifactWriter); flushing is not budgeted.
template <class Inner>
class BoundedWriter {
 public:
  BoundedWriter(Inner inner, std::uint64_t budget) : inner_(std::move(inner)), remaining_(budget) {}

  base::Result<std::size_t, storage::fs::IoError> write(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > remaining_) return base::err(budget_exceeded_error());
    auto written = inner_.write(bytes);
    if (!written) return base::err(std::move(written).error());
    remaining_ -= std::min<std::uint64_t>(*written, remaining_);
    return *written;
  }

  std::uint64_t remaining() const { return remaining_; }
  Inner& inner() { return inner_; }
  // Hands the inner writer back to its creator.
  Inner into_inner() && { return std::move(inner_); }

 private:
  Inner inner_;
  std::uint64_t remaining_;
};

}  // namespace kestrane::core
