// Byte sinks: where writers (JSON, serialisers, encoders) stream their output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::base {

inline std::span<const std::uint8_t> as_byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_string_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A destination for bytes. `write` returns false when the sink failed (it then stays failed);
// writers stop at the first failure and the owner of the sink reports why.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(std::span<const std::uint8_t> bytes) = 0;

  bool write(std::string_view text) { return write(as_byte_span(text)); }
  bool put(char c) { return write(std::string_view(&c, 1)); }

  // A sink that only collects bytes into a string may hand that string out, so a writer appends to it
  // directly instead of filling a buffer of its own and copying it over. Null for every other sink.
  virtual std::string* append_target() { return nullptr; }
};

// A growable in-memory buffer. Never fails.
class BufferSink final : public ByteSink {
 public:
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  std::string* append_target() override { return &data_; }
  const std::string& str() const& { return data_; }
  std::string take() && { return std::move(data_); }
  std::string take() & { return std::move(data_); }
  std::size_t size() const { return data_.size(); }
  void clear() { data_.clear(); }

 private:
  std::string data_;
};

// Writes to a file descriptor it does not own. Retries interrupted and partial writes; the first
// failure is kept (`error()` is its errno) and every later write fails without touching the descriptor.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override;

  int fd() const { return fd_; }
  bool failed() const { return error_ != 0; }
  // errno of the failed write, 0 while nothing failed.
  int error() const { return error_; }
  std::uint64_t bytes_written() const { return written_; }

 private:
  int fd_;
  int error_ = 0;
  std::uint64_t written_ = 0;
};

// Collects small writes into a fixed-size buffer in front of another sink. Writes at least as large as
// the buffer go straight through once the buffer is flushed. Call `flush()` when the text is complete:
// the destructor does not flush, so a failure cannot go unnoticed.
class BufferedSink final : public ByteSink {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;
  explicit BufferedSink(ByteSink& inner, std::size_t capacity = kDefaultCapacity);
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override;
  bool flush();
  bool failed() const { return failed_; }

 private:
  ByteSink& inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace kestrane::base
