#include "base/bytes/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrane::base {

bool FdSink::write(std::span<const std::uint8_t> bytes) {
  if (error_ != 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (n == 0) {
      // write(2) returns 0 only for a zero-length request; treat it as "no space" rather than spin.
      error_ = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

BufferedSink::BufferedSink(ByteSink& inner, std::size_t capacity) : inner_(inner), buffer_(capacity == 0 ? 1 : capacity) {}

bool BufferedSink::write(std::span<const std::uint8_t> bytes) {
  if (failed_) return false;
  if (bytes.size() <= buffer_.size() - used_) {
    if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  if (!flush()) return false;
  if (bytes.size() >= buffer_.size()) {
    if (!inner_.write(bytes)) failed_ = true;
    return !failed_;
  }
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return true;
}

bool BufferedSink::flush() {
  if (failed_) return false;
  if (used_ == 0) return true;
  std::size_t n = used_;
  used_ = 0;
  if (!inner_.write(std::span<const std::uint8_t>(buffer_.data(), n))) failed_ = true;
  return !failed_;
}

}  // namespace kestrane::base
