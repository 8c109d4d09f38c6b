// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrane::base::posix {

struct WriteAllResult {
  std::size_t written = 0;  // bytes accepted before the error, or all of them
  int error = 0;            // 0, or the errno of the request that failed
};

// Writes every byte of `bytes`, retrying interrupted and partial writes. A request that accepts nothing
// (write(2) answers 0 only for an empty request) fails with ENOSPC rather than spinning.
// Thread safety: any thread; concurrent writers to one descriptor may interleave.
WriteAllResult write_all(int fd, std::span<const std::uint8_t> bytes);
WriteAllResult write_all(int fd, std::string_view bytes);

}  // namespace kestrane::base::posix
