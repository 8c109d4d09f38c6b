/*
 * Turns a browser IO stream handle into a browser::BodyStream. resource_body_stream spawns
 * read_stream on the executor and returns a reader over a channel holding two items, so reading
 * pauses while two chunks wait unconsumed. read_stream issues IO.read repeatedly, decodes base64
 * chunks, checks the running total against the byte limit and sends each non-empty chunk; a
 * failure is sent as a last error item. However the loop ends, the handle is then closed with
 * IO.close.
 */
#include "chromium/resources/stream.hpp"

#include "async/channel.hpp"
#include "async/race.hpp"
#include "async/task.hpp"
#include "base/bytes/base64.hpp"

namespace kestrane::chromium::resources {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;
using Item = model::Result<browser::ByteChunk>;

namespace {

class ChannelBodyStream final : public browser::BodyStream {
 public:
  explicit ChannelBodyStream(async::ChannelReceiver<Item> receiver) : receiver_(std::move(receiver)) {}
  asio::awaitable<std::optional<Item>> next() override {
    // A failed receive becomes nullopt, which the consumer takes as the end of the body; error
    // items pass through as items.
    auto item = co_await receiver_.receive();
    if (!item) co_return std::nullopt;
    co_return std::optional<Item>(std::move(item).value());
  }

 private:
  async::ChannelReceiver<Item> receiver_;
};

// Delivers the last item unless the token fires first or the consumer is gone.
asio::awaitable<void> send_last(const async::ChannelSender<Item>& tx, const async::CancellationToken& token,
                                KestraneError error) {
  Item item = base::err(std::move(error));
  auto sending = tx.send(std::move(item));
  // The outcome is ignored: the loop ends after this item whether it was delivered or not.
  auto sent = co_await async::race_cancel(token, std::move(sending));
  (void)sent;
}

asio::awaitable<void> read_stream(CdpClient client, std::optional<std::string> session, std::string handle,
                                  std::uint64_t limit, async::CancellationToken token, async::ChannelSender<Item> tx) {
  std::uint64_t total = 0;
  for (;;) {
    json::Value params = json::Object{{"handle", handle}, {"size", kStreamReadBytes}};
    auto reading = client.command("IO.read", std::move(params), session);
    auto read = co_await async::race_cancel(token, std::move(reading));
    if (!read) {
      // The token has fired: deliver the error only if there is room now, never wait for it.
      Item item = base::err(KestraneError("kestrane.resource.stream", "browser resource stream was cancelled"));
      (void)tx.try_send(std::move(item));
      break;
    }
    if (!*read) {
      co_await send_last(tx, token, std::move(*read).error());
      break;
    }
    const json::Value& result = read->value();
    const auto* data = result["data"].as_string();
    // Missing data gives an empty chunk, not an error.
    std::string_view text = data ? std::string_view(*data) : std::string_view();
    browser::ByteChunk chunk;
    // Only an explicit true means base64; a missing or non-boolean flag reads the data as raw text
    // bytes.
    if (result["base64Encoded"].as_bool() == std::optional<bool>(true)) {
      auto decoded = base::base64_decode(text);
      if (!decoded) {
        co_await send_last(
            tx, token,
            KestraneError("kestrane.resource.decode",
                          "browser resource stream contains invalid base64: " + decoded.error().message()));
        break;
      }
      chunk = std::move(decoded).value();
    } else {
      chunk.assign(text.begin(), text.end());
    }
    // Tested before adding, so the total never wraps.
    if (chunk.size() > UINT64_MAX - total) {
      co_await send_last(tx, token, KestraneError("kestrane.resource.limit", "resource body byte count overflowed"));
      break;
    }
    total += chunk.size();
    // The limit applies to the whole body after adding: with limit 100, chunks of 60 and 50 give a
    // total of 110, and the second chunk is never sent.
    if (total > limit) {
      co_await send_last(tx, token,
                         KestraneError::limit("kestrane.resource.limit",
                                              "resource body exceeds the configured byte limit", total, limit));
      break;
    }
    // Empty chunks are not sent, but eof is still checked for them.
    if (!chunk.empty()) {
      Item item = std::move(chunk);
      auto sending = tx.send(std::move(item));
      auto sent = co_await async::race_cancel(token, std::move(sending));
      if (!sent || !*sent) break;  // cancelled, or the consumer is gone
    }
    if (result["eof"].as_bool() == std::optional<bool>(true)) break;
  }
  json::Value close = json::Object{{"handle", handle}};
  // Not raced against the token, so the handle is closed after cancellation too; the result is
  // ignored.
  auto closed = co_await client.command("IO.close", std::move(close), session);
  (void)closed;
}

}  // namespace

std::unique_ptr<browser::BodyStream> resource_body_stream(const asio::any_io_executor& executor, CdpClient client,
                                                          std::optional<std::string> session_id, std::string handle,
                                                          std::uint64_t byte_limit,
                                                          async::CancellationToken cancellation) {
  // A capacity of two bounds how far reading runs ahead of the consumer.
  auto [tx, rx] = async::make_channel<Item>(2);
  async::spawn(executor, read_stream(std::move(client), std::move(session_id), std::move(handle), byte_limit,
                                     std::move(cancellation), std::move(tx)));
  return std::make_unique<ChannelBodyStream>(std::move(rx));
}

}  // namespace kestrane::chromium::resources
