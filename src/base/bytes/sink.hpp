// Byte sinks: where writers (JSON, serialisers, encoders) stream their output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::base {

// A destination for bytes. `write` returns false when the sink failed (it then stays failed);
// writers stop at the first failure and the owner of the sink reports why.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(std::span<const std::uint8_t> bytes) = 0;

  bool write(std::string_view text) {
    return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  bool put(char c) { return write(std::string_view(&c, 1)); }
};

// A growable in-memory buffer. Never fails.
class BufferSink final : public ByteSink {
 public:
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  const std::string& str() const& { return data_; }
  std::string take() && { return std::move(data_); }
  std::string take() & { return std::move(data_); }
  std::size_t size() const { return data_.size(); }
  void clear() { data_.clear(); }

 private:
  std::string data_;
};

}  // namespace kestrane::base
