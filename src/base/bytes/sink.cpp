/*
 * Implements two sinks. The descriptor sink keeps the first write error and refuses later writes;
 * the buffering sink gathers writes into a fixed buffer and sends writes too large for it straight
 * through.
 */
#include "base/bytes/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/posix/write_all.hpp"

namespace kestrane::base {

bool FdSink::write(std::span<const std::uint8_t> bytes) {
  if (error_ != 0) return false;
  const posix::WriteAllResult result = posix::write_all(fd_, bytes);
  // Counts the bytes that reached the descriptor even when the write then failed part-way.
  written_ += result.written;
  error_ = result.error;
  return error_ == 0;
}

// A capacity of zero becomes one, so the buffer is never empty.
BufferedSink::BufferedSink(ByteSink& inner, std::size_t capacity)
    : inner_(inner), buffer_(capacity == 0 ? 1 : capacity) {}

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
  // used_ is cleared before the inner write. If the inner sink fails, the buffered bytes are
  // dropped and the sink stays failed.
  used_ = 0;
  if (!inner_.write(std::span<const std::uint8_t>(buffer_.data(), n))) failed_ = true;
  return !failed_;
}

}  // namespace kestrane::base
