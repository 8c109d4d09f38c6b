// Reading a `blob:` resource through the frame that owns it. The browser cannot fetch blob URLs on the
// host's behalf ("Network.loadNetworkResource" refuses the scheme) and the observer never keeps their
// bodies, so the bytes are read by a small script in an isolated world of that frame (the page's own
// globals cannot interfere), slice by slice so that no reply nears the transport's message limit.
//
// Thread safety: a free coroutine; it shares nothing but the client, which is safe to use from any task.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/url/url.hpp"
#include "browser/records.hpp"
#include "chromium/transport/client.hpp"
#include "model/error/error.hpp"

namespace kestrane::chromium::resources {

// Largest slice of a blob carried by one reply.
inline constexpr std::uint64_t kBlobSliceBytes = 8 * 1024 * 1024;

// The blob's bytes as a LoadedResource (status 200, the blob's type as media type, source
// OwningFrameRead). A blob larger than `byte_limit` is refused before any byte is carried.
boost::asio::awaitable<model::Result<browser::LoadedResource>> read_blob_in_frame(CdpClient client,
                                                                                  std::string session_id,
                                                                                  std::string frame_id, base::Url url,
                                                                                  std::uint64_t byte_limit);

}  // namespace kestrane::chromium::resources
