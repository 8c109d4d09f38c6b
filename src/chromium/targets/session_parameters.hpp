// Parameter sets every driven target session is configured with, and the small per-session commands.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "chromium/transport/client.hpp"

namespace kestrane::chromium {

// "Target.setAutoAttach": paused, flat attachment of popups, frames and the three worker kinds.
base::json::Value auto_attach_parameters();
// "Network.enable": 16 MiB total, 512 KiB per resource.
base::json::Value network_enable_parameters();
// "Fetch.enable": twelve patterns; the two request-stage ones cover every request when
// `intercept_subresource_requests`, else documents only.
base::json::Value fetch_enable_parameters(bool intercept_subresource_requests);
// "Network.setBlockedURLs" closing http, https, ws and wss.
base::json::Value block_network_parameters();

boost::asio::awaitable<model::Result<void>> enable_fetch(const CdpClient& client, std::string session_id,
                                                         bool intercept_subresource_requests);
boost::asio::awaitable<model::Result<void>> block_network(const CdpClient& client, std::string session_id);
// Browser-level "Target.closeTarget".
boost::asio::awaitable<model::Result<void>> close_target(const CdpClient& client, std::string target_id);

}  // namespace kestrane::chromium
