// Streaming a 512 MiB body into the content store (hashing while writing), in 1 MiB chunks.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "capture/content_store.hpp"

namespace {

using namespace kestrane;

constexpr std::uint64_t kBody = 512ull << 20;
constexpr std::uint64_t kChunk = 1ull << 20;

// Hands out the same 1 MiB chunk (with a varying first byte) until the body is complete, so the
// benchmark itself never holds the body in memory.
class RepeatingBody final : public browser::BodyStream {
 public:
  explicit RepeatingBody(std::uint64_t total) : remaining_(total), chunk_(kChunk) {
    for (std::size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<std::uint8_t>(i * 7);
  }
  boost::asio::awaitable<std::optional<model::Result<browser::ByteChunk>>> next() override {
    if (remaining_ == 0) co_return std::nullopt;
    remaining_ -= kChunk;
    chunk_[0] = static_cast<std::uint8_t>(remaining_ >> 20);
    co_return std::optional<model::Result<browser::ByteChunk>>(chunk_);
  }

 private:
  std::uint64_t remaining_;
  browser::ByteChunk chunk_;
};

boost::asio::awaitable<void> insert(capture::ContentStore& store, bool* ok) {
  RepeatingBody body(kBody);
  auto stored = co_await store.insert_stream(body, kBody, kBody);
  *ok = stored.has_value();
}

void BM_StreamInsert512MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto store = capture::ContentStore::create();
    if (!store) {
      state.SkipWithError("store");
      return;
    }
    bool ok = false;
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, insert(*store, &ok), boost::asio::detached);
    ctx.run();
    if (!ok) state.SkipWithError("insert failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_StreamInsert512MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
