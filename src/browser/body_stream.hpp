// An asynchronous sequence of byte chunks (a response body as it arrives), each item a chunk or an error.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/result.hpp"

namespace kestrane::browser {

using ByteChunk = std::vector<std::uint8_t>;

// Thread safety: read by one consumer, one `next` at a time (from any runtime thread).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next item, or nullopt once the body has ended. After an error item the stream is not read again.
  virtual boost::asio::awaitable<std::optional<model::Result<ByteChunk>>> next() = 0;
};

// A body already held in memory, handed out item by item (fakes, tests, small bodies).
class BufferedBodyStream final : public BodyStream {
 public:
  BufferedBodyStream() = default;
  explicit BufferedBodyStream(std::deque<model::Result<ByteChunk>> items) : items_(std::move(items)) {}
  void push(model::Result<ByteChunk> item) { items_.push_back(std::move(item)); }

  boost::asio::awaitable<std::optional<model::Result<ByteChunk>>> next() override {
    std::optional<model::Result<ByteChunk>> item;
    if (!items_.empty()) {
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    co_return item;
  }

 private:
  std::deque<model::Result<ByteChunk>> items_;
};

}  // namespace kestrane::browser
