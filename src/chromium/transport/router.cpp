/*
 * Decodes each inbound WebSocket frame from the browser and dispatches it. Replies go to the
 * pending command with their id, and events go to the connection-wide channel and, by session id,
 * to the matching page's channels. Messages up to kEventByteLimit are parsed fully by
 * route_materialized_message. Larger ones are first read by a streaming reader that builds only
 * the top-level id and method: replies are still parsed whole, while oversized events are dropped
 * when they are data: URL network events and otherwise become an event-limit error. route_to_page
 * maps each method to the page channels that consume it.
 */
#include "chromium/transport/router.hpp"

#include <optional>

#include "base/json/reader.hpp"
#include "base/url/url.hpp"
#include "base/utf8.hpp"

namespace kestrane::chromium {

namespace json = base::json;

namespace {

struct WireEnvelope {
  std::optional<std::uint64_t> id;
  std::optional<std::string> method;
};

// Accepts null as an absent id; a number that is not a u64, such as -1, fails with the value
// described.
json::Read<std::optional<std::uint64_t>> read_id(json::Reader& in) {
  KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
  if (kind == json::Kind::null) {
    KESTRANE_TRY(in.read_null());
    return std::optional<std::uint64_t>();
  }
  if (kind != json::Kind::number) return base::err(in.positioned(json::Error("invalid type for \"id\", expected u64")));
  KESTRANE_TRY_ASSIGN(json::Number n, in.read_number());
  if (!n.is_u64()) return base::err(in.positioned(json::Error("invalid value: " + n.describe() + ", expected u64")));
  return std::optional<std::uint64_t>(std::get<std::uint64_t>(n.v));
}

json::Read<std::optional<std::string>> read_method(json::Reader& in) {
  KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
  if (kind == json::Kind::null) {
    KESTRANE_TRY(in.read_null());
    return std::optional<std::string>();
  }
  if (kind != json::Kind::string) {
    return base::err(in.positioned(json::Error("invalid type for \"method\", expected a string")));
  }
  KESTRANE_TRY_ASSIGN(std::string_view s, in.read_string());
  return std::optional<std::string>(std::string(s));
}

// Looks only at the top-level "id" and "method"; every other value is skipped unbuilt.
json::Read<WireEnvelope> read_wire_envelope(std::string_view text) {
  json::Reader in(text);
  WireEnvelope env;
  KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
  // A top-level array is read by position as [id, method]; fewer than two elements fails with the
  // count found.
  if (kind == json::Kind::array) {
    KESTRANE_TRY(in.begin_array());
    KESTRANE_TRY_ASSIGN(bool more, in.next_element());
    if (!more) return base::err(in.positioned(json::Error("invalid length 0, expected 2 elements")));
    KESTRANE_TRY_ASSIGN(env.id, read_id(in));
    KESTRANE_TRY_ASSIGN(more, in.next_element());
    if (!more) return base::err(in.positioned(json::Error("invalid length 1, expected 2 elements")));
    KESTRANE_TRY_ASSIGN(env.method, read_method(in));
    KESTRANE_TRY(in.end_array());
  } else if (kind == json::Kind::object) {
    KESTRANE_TRY(in.begin_object());
    // A repeated id or method key fails this read, and the caller turns that failure into a decode
    // error.
    bool seen_id = false, seen_method = false;
    while (true) {
      KESTRANE_TRY_ASSIGN(auto key, in.next_key());
      if (!key) break;
      if (*key == "id") {
        if (seen_id) return base::err(in.positioned(json::Error("duplicate field `id`")));
        seen_id = true;
        KESTRANE_TRY_ASSIGN(env.id, read_id(in));
      } else if (*key == "method") {
        if (seen_method) return base::err(in.positioned(json::Error("duplicate field `method`")));
        seen_method = true;
        KESTRANE_TRY_ASSIGN(env.method, read_method(in));
      } else {
        KESTRANE_TRY(in.skip_value());
      }
    }
  } else {
    return base::err(in.positioned(json::Error("invalid type, expected a CDP message object")));
  }
  KESTRANE_TRY(in.finish());
  return env;
}

// The "url" of params.request and params.response; everything else is skipped unbuilt.
struct InlineUrls {
  std::optional<std::string> request_url;
  std::optional<std::string> response_url;
};

// Reads one request or response object and returns its url. A null holder or a null url both yield
// nullopt, and a url that is not a string fails in read_string.
json::Read<std::optional<std::string>> read_url_holder(json::Reader& in) {
  std::optional<std::string> url;
  KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
  if (kind == json::Kind::null) {
    KESTRANE_TRY(in.read_null());
    return url;
  }
  KESTRANE_TRY(in.begin_object());
  bool seen = false;
  while (true) {
    KESTRANE_TRY_ASSIGN(auto key, in.next_key());
    if (!key) break;
    if (*key == "url") {
      if (seen) return base::err(json::Error("duplicate field `url`"));
      seen = true;
      KESTRANE_TRY_ASSIGN(json::Kind k, in.peek());
      if (k == json::Kind::null) {
        KESTRANE_TRY(in.read_null());
      } else {
        KESTRANE_TRY_ASSIGN(std::string_view s, in.read_string());
        url = std::string(s);
      }
    } else {
      KESTRANE_TRY(in.skip_value());
    }
  }
  return url;
}

// A second pass over the same text, run only after the envelope showed an event; the top level
// must be an object.
json::Read<InlineUrls> read_inline_urls(std::string_view text) {
  json::Reader in(text);
  InlineUrls out;
  KESTRANE_TRY(in.begin_object());
  bool seen_params = false;
  while (true) {
    KESTRANE_TRY_ASSIGN(auto key, in.next_key());
    if (!key) break;
    if (*key != "params") {
      KESTRANE_TRY(in.skip_value());
      continue;
    }
    if (seen_params) return base::err(json::Error("duplicate field `params`"));
    seen_params = true;
    KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
    if (kind == json::Kind::null) {
      KESTRANE_TRY(in.read_null());
      continue;
    }
    KESTRANE_TRY(in.begin_object());
    bool seen_req = false, seen_res = false;
    while (true) {
      KESTRANE_TRY_ASSIGN(auto k, in.next_key());
      if (!k) break;
      if (*k == "request") {
        if (seen_req) return base::err(json::Error("duplicate field `request`"));
        seen_req = true;
        KESTRANE_TRY_ASSIGN(out.request_url, read_url_holder(in));
      } else if (*k == "response") {
        if (seen_res) return base::err(json::Error("duplicate field `response`"));
        seen_res = true;
        KESTRANE_TRY_ASSIGN(out.response_url, read_url_holder(in));
      } else {
        KESTRANE_TRY(in.skip_value());
      }
    }
  }
  return out;
}

// Only the exact string "Document" in params.type counts; a missing or non-string type does not.
bool is_document(const json::Value& params) {
  const auto* type = params["type"].as_string();
  return type && *type == "Document";
}

void deliver(const EventSender& channel, const CdpEvent& event, std::uint64_t size) {
  // A closed or unread channel gives the event back; it is simply dropped there.
  (void)channel.send(event, size);
}

// Fans one page event out by method, and the same event and size go to every channel chosen. The
// offline and targets deliveries are decided inside the chain and sent after it, so the offline
// delivery can be gated on live receivers.
void route_to_page(const EventChannels& ch, const CdpEvent& event, std::uint64_t size) {
  const std::string& m = *event.method;
  const json::Value& params = *event.params;
  // Set for requestWillBeSent and for log, exception and WebSocket-creation events; offline_event
  // then filters these candidates.
  bool offline_candidate = false;
  bool targets = false;
  if (m == "Fetch.requestPaused" || m == "Page.frameNavigated" || m == "Page.frameAttached") {
    // The interception judges a request by the document of the frame that sent it.
    deliver(ch.interception, event, size);
    // A new main document ends the requests of the one it replaced.
    if (m == "Page.frameNavigated") deliver(ch.activity, event, size);
  } else if (m == "Network.requestWillBeSent") {
    deliver(ch.activity, event, size);
    deliver(ch.resources, event, size);
    if (is_document(params)) deliver(ch.navigation, event, size);
    offline_candidate = true;
  } else if (m == "Network.loadingFailed") {
    deliver(ch.activity, event, size);
    deliver(ch.resources, event, size);
    if (is_document(params)) deliver(ch.navigation, event, size);
  } else if (m == "Network.loadingFinished") {
    deliver(ch.activity, event, size);
    deliver(ch.resources, event, size);
  } else if (m == "Network.responseReceived") {
    deliver(ch.resources, event, size);
    if (is_document(params)) deliver(ch.navigation, event, size);
  } else if (m == "Network.dataReceived") {
    // Only a dataReceived that carries a string data field reaches resources; navigation gets
    // every one.
    if (params["data"].is_string()) deliver(ch.resources, event, size);
    // A navigation counts its document's body against the resource limit as it arrives.
    deliver(ch.navigation, event, size);
  } else if (m == "Page.loadEventFired" || m == "Page.domContentEventFired" || m == "Inspector.targetCrashed") {
    deliver(ch.navigation, event, size);
  } else if (m == "Log.entryAdded" || m == "Runtime.exceptionThrown" || m == "Network.webSocketCreated") {
    offline_candidate = true;
  } else if (m == "Target.attachedToTarget" || m == "Target.detachedFromTarget") {
    targets = true;
    // A dedicated worker's attachment says its script's end will be reported.
    deliver(ch.activity, event, size);
  } else if (m == "Page.javascriptDialogOpening") {
    deliver(ch.dialogs, event, size);
  }
  // The URL is parsed only for a channel somebody reads.
  if (offline_candidate && ch.offline.live_receivers() > 0 && offline_event(event)) deliver(ch.offline, event, size);
  if (targets) deliver(ch.targets, event, size);
}

}  // namespace

// Returns true outright for log entries and thrown exceptions. Requests and WebSocket creations
// return true only when their URL parses with an http, https, ws or wss scheme, so a data: request
// returns false.
bool offline_event(const CdpEvent& event) {
  const std::string& m = *event.method;
  if (m == "Log.entryAdded" || m == "Runtime.exceptionThrown") return true;
  // A WebSocket raises no requestWillBeSent; its creation is the attempt.
  const bool socket = m == "Network.webSocketCreated";
  if (!socket && m != "Network.requestWillBeSent") return false;
  // The URL lives at params.url for a WebSocket and at params.request.url for a request.
  const json::Value* url = event.params->pointer(socket ? "/url" : "/request/url");
  if (!url || !url->is_string()) return false;
  auto parsed = base::Url::parse(*url->as_string());
  if (!parsed) return false;
  const std::string_view scheme = parsed.value().scheme();
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

model::Result<void> route_message(const InboundMessage& message, PendingTable& pending,
                                  const EventPublisher& publisher) {
  // Control frames carry no CDP data: ping and pong are ignored, and close returns
  // cdp_closed_error.
  switch (message.kind) {
    case MessageKind::ping:
    case MessageKind::pong: return {};
    case MessageKind::close: return base::err(cdp_closed_error());
    case MessageKind::binary:
      // Binary frames must hold valid UTF-8 before being handled like text; text frames are not
      // checked here.
      if (auto bad = base::utf8_validate(message.payload)) {
        return base::err(
            KestraneError("kestrane.browser.cdp_decode", "browser sent non-UTF-8 CDP data: " + bad->message()));
      }
      break;
    case MessageKind::text: break;
  }
  std::string_view text = message.payload;
  // When text.size() equals kEventByteLimit this branch is still taken; one byte more sends the
  // message to the streaming envelope read.
  if (text.size() <= kEventByteLimit) return route_materialized_message(text, pending, publisher);

  auto env = read_wire_envelope(text);
  if (!env) return base::err(cdp_decode_error(env.error().text()));
  // Replies are bounded only by the WebSocket message limit.
  if (env.value().id) return route_materialized_message(text, pending, publisher);
  // An oversized message with neither id nor method is dropped without error.
  if (!env.value().method) return {};
  const std::string& method = *env.value().method;
  std::optional<std::string> url;
  // A failed URL read leaves url empty, and the message is then reported as over the limit.
  if (auto urls = read_inline_urls(text)) {
    if (method == "Network.requestWillBeSent") url = urls.value().request_url;
    if (method == "Network.responseReceived") url = urls.value().response_url;
  }
  // Oversized network events with a data: URL are dropped instead of producing the limit error;
  // comparing the first 5 bytes also rejects URLs shorter than 5.
  if (url && url->compare(0, 5, "data:") == 0) return {};
  // The error carries the size, the limit and the filtered method, but neither the URL nor the
  // params.
  return base::err(KestraneError("kestrane.browser.cdp_event_limit", "browser event exceeds the CDP event byte limit")
                       .with_detail("attempted", static_cast<std::uint64_t>(text.size()))
                       .with_detail("cdpEventMethod", diagnostic_method(method))
                       .with_detail("limit", kEventByteLimit));
}

model::Result<void> route_materialized_message(std::string_view text, PendingTable& pending,
                                               const EventPublisher& publisher) {
  json::ParseOptions options;
  // last_wins lets a repeated key overwrite the earlier one instead of failing the parse.
  options.duplicate_keys = json::DuplicateKeys::last_wins;
  // A page's own text can hold unpaired surrogates, which the browser writes as escapes.
  options.lone_surrogates = json::LoneSurrogates::replace;
  auto parsed = json::parse(text, options);
  if (!parsed) return base::err(cdp_decode_error(parsed.error().text()));
  json::Value value = std::move(parsed).value();
  json::Object* obj = value.as_object();
  // Valid JSON that is not an object, or an empty object, is ignored.
  if (!obj || obj->empty()) return {};

  // Only an id readable as u64 marks a reply; a negative or string id falls through, and the
  // message is treated as a possible event.
  if (const json::Value* id_value = obj->find("id"); id_value && id_value->as_u64()) {
    std::uint64_t id = *id_value->as_u64();
    auto it = pending.find(id);
    // A reply with no pending command, such as a repeated or late one, is dropped.
    if (it == pending.end()) return {};
    // The entry is removed before replying, so a second reply with the same id finds nothing.
    PendingCommand command = std::move(it->second);
    pending.erase(it);
    if (const json::Value* error = obj->find("error")) {
      KestraneError e = with_command_details(
          KestraneError("kestrane.browser.cdp_command", "browser rejected the CDP command"), command.method, id);
      if (const json::Object* eo = error->as_object()) {
        // Only an integer code is copied; message and data are recorded just as flags that they
        // were present.
        if (const json::Value* code = eo->find("code"); code && code->as_i64())
          e.set_detail("cdpCode", *code->as_i64());
        // The browser's own texts never enter the error.
        if (eo->contains("message")) e.set_detail("cdpMessageRedacted", true);
        if (eo->contains("data")) e.set_detail("cdpDataRedacted", true);
      }
      (void)command.reply.send(base::err(std::move(e)));
    } else {
      // A reply without a result resolves with a default Value rather than failing.
      json::Value* result = obj->find("result");
      (void)command.reply.send(result ? std::move(*result) : json::Value());
    }
    return {};
  }

  json::Value* method = obj->find("method");
  // Without a string method the object is neither a reply nor an event, and it is dropped.
  if (!method || !method->is_string()) return {};
  CdpEvent event;
  // Method, params and session id are moved out of the parsed tree into shared immutable parts, so
  // every inbox receiving the event shares them.
  event.method = std::make_shared<const std::string>(std::move(*method->as_string()));
  json::Value* params = obj->find("params");
  event.params = std::make_shared<const json::Value>(params ? std::move(*params) : json::Value());
  // A sessionId that is not a string counts as no session, so the event reaches only the
  // connection-wide channel.
  if (json::Value* sid = obj->find("sessionId"); sid && sid->is_string()) {
    event.session_id = std::make_shared<const std::string>(std::move(*sid->as_string()));
  }
  // size is the byte length of the whole message, and it is charged to every inbox the event
  // reaches.
  const std::uint64_t size = text.size();
  if (event.session_id) {
    // The registry lock is held only for the look-up; sends happen after it is released.
    if (auto page = publisher.routes().lookup(*event.session_id)) route_to_page(page->channels, event, size);
  }
  // Every event reaches the connection-wide channel, whether or not it was routed to a page.
  deliver(publisher.all(), event, size);
  return {};
}

}  // namespace kestrane::chromium
