// Error constructors and the method-name filter shared by every layer of a DevTools connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "model/error/error.hpp"

namespace kestrane::chromium {

using model::KestraneError;

// The method name as it may appear in messages and details: unchanged when 1 to 128 bytes of ASCII
// letters, digits, "_" and ".", else "<redacted>".
std::string diagnostic_method(std::string_view method);

KestraneError cdp_closed_error();
KestraneError websocket_error(std::string_view what);
// A message from the browser above the connection's message limit, read no further: a limit, not a
// transport fault, so it is not retryable. Its size is not known, only that it exceeds `limit`.
KestraneError message_limit_error(std::uint64_t limit);
KestraneError cdp_task_error(std::string_view what);
KestraneError cdp_decode_error(std::string_view what);
// Sets "cdpMethod" (through diagnostic_method) and "cdpRequestId", replacing earlier values.
KestraneError with_command_details(KestraneError error, std::string_view method, std::uint64_t id);

// The command envelope: compact JSON, keys in byte order at every level.
std::string encode_command(std::uint64_t id, std::string_view method, const base::json::Value& params,
                           const std::optional<std::string>& session_id);

}  // namespace kestrane::chromium
