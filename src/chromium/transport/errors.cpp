/*
 * Builds the typed errors of the DevTools transport and writes outgoing command envelopes. Each
 * error gets a fixed "kestrane.browser.*" code and an English message. diagnostic_method filters a
 * method name before it may appear in an error. with_command_details attaches that filtered name
 * and the request id to an error that is already built. encode_command assembles the envelope by
 * hand, so the key order stays fixed however params were built.
 */
#include "chromium/transport/errors.hpp"

#include "base/json/writer.hpp"

namespace kestrane::chromium {

std::string diagnostic_method(std::string_view method) {
  // Empty names and names longer than 128 bytes are redacted before the character scan: a name of
  // 128 bytes passes, one of 129 does not.
  if (method.empty() || method.size() > 128) return "<redacted>";
  // Any byte outside the allowed set redacts the whole name rather than being stripped, so
  // "Page/navigate" becomes "<redacted>".
  for (char c : method) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return "<redacted>";
  }
  return std::string(method);
}

KestraneError cdp_closed_error() {
  return KestraneError("kestrane.browser.cdp_closed", "the CDP connection is closed");
}

KestraneError websocket_error(std::string_view what) {
  return KestraneError("kestrane.browser.cdp_transport", "CDP WebSocket transport failed: " + std::string(what));
}

// The limit is kept both in the text and as a numeric "limit" detail, so callers need not parse
// the message.
KestraneError message_limit_error(std::uint64_t limit) {
  return KestraneError("kestrane.browser.cdp_event_limit",
                       "browser message exceeds the CDP WebSocket message limit of " + std::to_string(limit) + " bytes")
      .with_detail("limit", limit);
}

KestraneError cdp_task_error(std::string_view what) {
  return KestraneError("kestrane.browser.cdp_task", "CDP transport task failed: " + std::string(what));
}

KestraneError cdp_decode_error(std::string_view what) {
  return KestraneError("kestrane.browser.cdp_decode", "browser sent malformed CDP JSON: " + std::string(what));
}

KestraneError with_command_details(KestraneError error, std::string_view method, std::uint64_t id) {
  error.set_detail("cdpMethod", base::json::Value(diagnostic_method(method)));
  error.set_detail("cdpRequestId", base::json::Value(id));
  return error;
}

std::string encode_command(std::uint64_t id, std::string_view method, const base::json::Value& params,
                           const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(128);
  // Keys in byte order: "id", "method", "params", "sessionId"; params are written without a copy.
  out += "{\"id\":" + std::to_string(id) + ",\"method\":";
  base::json::append_string(out, method);
  out += ",\"params\":";
  // Only params go through the serializer with bytewise key order, which sorts nested objects too;
  // method and session id are escaped in place as plain strings.
  out += base::json::to_compact_string(params, base::json::KeyOrder::bytewise);
  if (session_id) {
    out += ",\"sessionId\":";
    base::json::append_string(out, *session_id);
  }
  out += '}';
  return out;
}

}  // namespace kestrane::chromium
