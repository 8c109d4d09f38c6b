// The transport task of one DevTools connection, the only user of its WebSocket. It writes what
// callers queue, keeps the table of commands waiting for a reply, drops the entries of commands
// whose callers gave up, routes every incoming message, closes the connection when asked, and,
// whatever ends it, answers every waiting command and closes the event bus.
//
//   auto [queues, task] = start_transport(std::move(stream), std::move(publisher), settings, strand);
//   co_await queues.send(std::move(item));   ...   task.abort();
//
// Thread safety: TransportQueues may be used from any thread at once; TransportTask's methods from
// one thread at a time. The task itself runs on `strand`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "chromium/transport/client.hpp"
#include "chromium/transport/router.hpp"
#include "chromium/transport/stream.hpp"

namespace kestrane::chromium {

// A waited command: written by the task, which keeps `reply` in the pending table until the answer.
struct OutboundCommand {
  std::string method;
  std::optional<std::string> session_id;
  base::json::Value params;
  std::uint64_t id = 0;
  async::OneshotSender<model::Result<base::json::Value>> reply;
};
// A command encoded by its caller; `written` learns when it is flushed (or why not).
struct OutboundEncoded {
  std::string text;
  async::OneshotSender<model::Result<void>> written;
};
struct OutboundClose {};
using Outbound = std::variant<OutboundCommand, OutboundEncoded, OutboundClose>;

// The callers' ends of the task's two queues.
class TransportQueues {
 public:
  TransportQueues(async::ChannelSender<Outbound> outbound, async::ChannelSender<std::uint64_t> abandoned,
                  std::shared_ptr<async::Notify> wake)
      : outbound_(std::move(outbound)), abandoned_(std::move(abandoned)), wake_(std::move(wake)) {}

  // Queues the item, waiting for room; false when the task has ended (the item is dropped).
  // Throws boost::system::system_error(operation_aborted) on per-operation cancellation.
  boost::asio::awaitable<bool> send(Outbound item) const;
  // Reports a request id whose caller stopped waiting; ignored once the task has ended.
  void abandon(std::uint64_t id) const;

 private:
  async::ChannelSender<Outbound> outbound_;
  async::ChannelSender<std::uint64_t> abandoned_;
  std::shared_ptr<async::Notify> wake_;  // the task waits on this for all its sources
};

class TransportTask {
 public:
  TransportTask(async::JoinHandle<model::Result<void>> join, std::weak_ptr<WireStream> stream,
                boost::asio::any_io_executor strand)
      : join_(std::move(join)), stream_(std::move(stream)), strand_(std::move(strand)) {}

  // Nothing when the connection was closed cleanly, else the error that ended it; a JoinError when
  // the task was cancelled or failed. Can be awaited again after a cancelled wait.
  boost::asio::awaitable<async::JoinResult<model::Result<void>>> join() { return join_.join(); }
  // Cancels the task where it waits and closes its socket, so a read or write in flight ends too.
  // The task then skips its end sequence: waiting commands see their reply slots closed.
  void abort() const;

 private:
  async::JoinHandle<model::Result<void>> join_;
  std::weak_ptr<WireStream> stream_;
  boost::asio::any_io_executor strand_;
};

// Starts the task on `strand` (the one the stream was opened on).
std::pair<TransportQueues, TransportTask> start_transport(std::unique_ptr<WireStream> stream, EventPublisher publisher,
                                                          TransportSettings settings,
                                                          boost::asio::any_io_executor strand);

}  // namespace kestrane::chromium
