// A DevTools stream handle ("Network.loadNetworkResource", "Fetch.takeResponseBodyAsStream") read as
// a bounded stream of byte chunks. A background task reads it with "IO.read" (65536 bytes at a time),
// decodes strict canonical base64, enforces the byte limit before delivery and closes the handle with
// "IO.close" exactly once, whatever ends it. At most two chunks wait between reader and consumer;
// an error is always the last item.
//
// Thread safety: the returned stream belongs to one consumer task; the reading task runs on its own
// strand of `executor`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "async/cancellation.hpp"
#include "browser/body_stream.hpp"
#include "chromium/transport/client.hpp"

namespace kestrane::chromium::resources {

inline constexpr std::uint64_t kStreamReadBytes = 65536;

std::unique_ptr<browser::BodyStream> resource_body_stream(const boost::asio::any_io_executor& executor,
                                                          CdpClient client, std::optional<std::string> session_id,
                                                          std::string handle, std::uint64_t byte_limit,
                                                          async::CancellationToken cancellation);

}  // namespace kestrane::chromium::resources
