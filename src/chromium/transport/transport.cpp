#include "chromium/transport/transport.hpp"

#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/errors.hpp"
#include "async/race.hpp"
#include "async/semaphore.hpp"

namespace kestrane::chromium {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Incoming = model::Result<InboundMessage>;
// How an iteration ended the connection; nothing while it goes on.
using Ended = std::optional<model::Result<void>>;

// What the reader shares with the task. The reader reads a message only once the task has handled
// the one before (one credit), so at most one unhandled message is held in memory.
struct ReadSide {
  ReadSide(std::shared_ptr<WireStream> s, async::ChannelSender<Incoming> tx, std::shared_ptr<async::Notify> w)
      : stream(std::move(s)), incoming(std::move(tx)), wake(std::move(w)) {}
  std::shared_ptr<WireStream> stream;
  async::ChannelSender<Incoming> incoming;
  std::shared_ptr<async::Notify> wake;
  async::Semaphore credit{1};
};

awaitable<void> read_messages(std::shared_ptr<ReadSide> side) {
  for (;;) {
    auto credit = co_await side->credit.acquire(1);
    if (!credit) co_return;
    credit->forget();  // the task gives it back once it has handled the message
    Incoming in = co_await side->stream->read();
    const bool failed = !in;
    if (!side->incoming.try_send(std::move(in))) co_return;
    side->wake->notify_waiters();
    if (failed) co_return;
  }
}

struct Transport {
  Transport(std::shared_ptr<ReadSide> r, async::ChannelReceiver<Incoming> in, async::ChannelReceiver<Outbound> out,
            async::ChannelReceiver<std::uint64_t> ab, EventPublisher p, TransportSettings s)
      : read_side(std::move(r)),
        incoming(std::move(in)),
        outbound(std::move(out)),
        abandoned(std::move(ab)),
        publisher(std::move(p)),
        settings(s) {}

  std::shared_ptr<ReadSide> read_side;
  async::ChannelReceiver<Incoming> incoming;
  async::ChannelReceiver<Outbound> outbound;
  async::ChannelReceiver<std::uint64_t> abandoned;
  std::optional<EventPublisher> publisher;
  TransportSettings settings;
  PendingTable pending;

  WireStream& stream() const { return *read_side->stream; }
  async::Notify& wake() const { return *read_side->wake; }
};

// Releases what the task holds, in this order, however it ends: the socket (a read in flight ends),
// the publisher (every event inbox closes), the abandoned ids, then the outbound queue, whose
// waiting items are dropped so their callers see their slots closed.
class Release {
 public:
  Release(Transport& t, async::JoinHandle<void>& reader) : t_(t), reader_(reader) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    t_.stream().close_socket();
    reader_.abort();
    t_.read_side->credit.close();
    t_.publisher.reset();
    t_.abandoned.close();
    while (t_.abandoned.try_receive()) {
    }
    t_.outbound.close();
    while (t_.outbound.try_receive()) {
    }
    t_.pending.clear();  // after a cancellation: the slots close without an outcome
  }

 private:
  Transport& t_;
  async::JoinHandle<void>& reader_;
};

awaitable<model::Result<void>> send_wire(Transport& t, const std::string& text) {
  auto written = co_await async::with_timeout(t.settings.write_timeout, t.stream().write_text(text));
  // A cancelled task skips the end sequence: the write ended with the cancellation's own error,
  // which no waiting command may receive.
  co_await async::throw_if_cancelled();
  if (!written)
    co_return base::err(KestraneError("kestrane.browser.cdp_transport", "CDP WebSocket send exceeded its deadline"));
  co_return std::move(*written);
}

awaitable<model::Result<void>> close_wire(Transport& t) {
  auto written = co_await async::with_timeout(t.settings.close_timeout, t.stream().write_close_frame());
  co_await async::throw_if_cancelled();
  if (!written) {
    co_return base::err(
        KestraneError("kestrane.browser.cdp_close_timeout", "CDP WebSocket close exceeded its deadline"));
  }
  co_return std::move(*written);
}

awaitable<Ended> handle_outbound(Transport& t, Outbound item) {
  if (std::holds_alternative<OutboundClose>(item)) co_return co_await close_wire(t);
  if (auto* command = std::get_if<OutboundCommand>(&item)) {
    // Its caller stopped waiting before it was taken: never written.
    if (command->reply.is_closed()) co_return std::nullopt;
    std::string text = encode_command(command->id, command->method, command->params, command->session_id);
    // Entered before the first byte is written, so no reply can arrive for an unknown id.
    t.pending.insert_or_assign(command->id, PendingCommand{std::move(command->method), std::move(command->reply)});
    auto written = co_await send_wire(t, text);
    if (!written) co_return std::move(written);
    co_return std::nullopt;
  }
  auto& encoded = std::get<OutboundEncoded>(item);
  if (encoded.written.is_closed()) co_return std::nullopt;
  auto written = co_await send_wire(t, encoded.text);
  (void)encoded.written.send(written);
  if (!written) co_return std::move(written);
  co_return std::nullopt;
}

Ended handle_incoming(Transport& t, Incoming in) {
  t.read_side->credit.add_permits(1);
  if (!in) return model::Result<void>(base::err(std::move(in).error()));
  auto routed = route_message(in.value(), t.pending, *t.publisher);
  if (!routed) return routed;
  return std::nullopt;
}

// One outcome per iteration, from the first ready source in a cyclic order that starts at random,
// so none has priority; a write in progress holds up the others.
awaitable<model::Result<void>> serve(Transport& t) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  for (;;) {
    // Registered before looking: anything queued after the look wakes the task.
    async::Notified ticket = t.wake().register_waiter();
    bool handled = false;
    Ended ended;
    const unsigned start = rng() % 3;
    for (unsigned step = 0; step < 3 && !handled; ++step) {
      const unsigned source = (start + step) % 3;
      if (source == 0) {
        if (auto id = t.abandoned.try_receive()) {
          t.pending.erase(id.value());
          handled = true;
        }
      } else if (source == 1) {
        auto item = t.outbound.try_receive();
        if (item) {
          handled = true;
          ended = co_await handle_outbound(t, std::move(item).value());
        } else if (item.error() == async::TryRecvError::closed) {
          handled = true;
          ended = co_await close_wire(t);
        }
      } else if (auto in = t.incoming.try_receive()) {
        handled = true;
        ended = handle_incoming(t, std::move(in).value());
      }
    }
    if (ended) co_return std::move(*ended);
    if (!handled) co_await ticket.wait();
  }
}

awaitable<model::Result<void>> run_transport(std::shared_ptr<Transport> t) {
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  async::JoinHandle<void> reader = async::spawn(strand, read_messages(t->read_side));
  Release release(*t, reader);
  model::Result<void> result = co_await serve(*t);
  // Every waiting command learns why the connection ended, in ascending id order.
  KestraneError waiting = result ? cdp_closed_error() : result.error();
  for (auto& [id, entry] : t->pending) {
    (void)entry.reply.send(base::err(with_command_details(waiting, entry.method, id)));
  }
  t->pending.clear();
  co_return result;
}

}  // namespace

boost::asio::awaitable<bool> TransportQueues::send(Outbound item) const {
  auto sent = co_await outbound_.send(std::move(item));
  if (!sent) co_return false;
  wake_->notify_waiters();
  co_return true;
}

void TransportQueues::abandon(std::uint64_t id) const {
  if (abandoned_.try_send(id)) wake_->notify_waiters();
}

void TransportTask::abort() const {
  join_.abort();
  asio::post(strand_, [stream = stream_] {
    if (auto alive = stream.lock()) alive->close_socket();
  });
}

std::pair<TransportQueues, TransportTask> start_transport(std::unique_ptr<WireStream> stream, EventPublisher publisher,
                                                          TransportSettings settings, asio::any_io_executor strand) {
  auto wake = std::make_shared<async::Notify>();
  auto [outbound_tx, outbound_rx] = async::make_channel<Outbound>(kOutboundCapacity);
  auto [abandoned_tx, abandoned_rx] = async::make_unbounded_channel<std::uint64_t>();
  auto [incoming_tx, incoming_rx] = async::make_unbounded_channel<Incoming>();
  std::shared_ptr<WireStream> shared_stream = std::move(stream);
  auto read_side = std::make_shared<ReadSide>(shared_stream, std::move(incoming_tx), wake);
  auto t = std::make_shared<Transport>(std::move(read_side), std::move(incoming_rx), std::move(outbound_rx),
                                       std::move(abandoned_rx), std::move(publisher), settings);
  auto join = async::spawn(strand, run_transport(std::move(t)));
  return {TransportQueues(std::move(outbound_tx), std::move(abandoned_tx), std::move(wake)),
          TransportTask(std::move(join), shared_stream, strand)};
}

}  // namespace kestrane::chromium
