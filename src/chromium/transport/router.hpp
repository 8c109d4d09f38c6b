// Inbound routing: replies to their waiting commands, events to their page channels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "async/oneshot.hpp"
#include "base/json/value.hpp"
#include "chromium/transport/errors.hpp"
#include "chromium/transport/page_events.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {

inline constexpr std::uint64_t kEventByteLimit = 1048576;

// A waited command the transport task has taken for writing.
struct PendingCommand {
  std::string method;
  async::OneshotSender<model::Result<base::json::Value>> reply;
};
using PendingTable = std::map<std::uint64_t, PendingCommand>;

enum class MessageKind { text, binary, ping, pong, close };

struct InboundMessage {
  MessageKind kind = MessageKind::text;
  std::string payload;
};

model::Result<void> route_message(const InboundMessage& message, PendingTable& pending,
                                  const EventPublisher& publisher);
model::Result<void> route_materialized_message(std::string_view text, PendingTable& pending,
                                               const EventPublisher& publisher);
// "Log.entryAdded", "Runtime.exceptionThrown", and requests to http(s)/ws(s) URLs.
bool offline_event(const CdpEvent& event);

}  // namespace kestrane::chromium
