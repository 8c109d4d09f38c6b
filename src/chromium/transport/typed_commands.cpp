/*
 * Writes the JSON params of the typed DevTools commands and reads their replies. The put helper
 * adds a key only for an optional that is set, so unset fields are left out and not sent as null.
 * object_of and required_string check a reply: it must be an object, and each required key must be
 * present and hold a string. Their error texts take the form "invalid type: <kind>, expected
 * struct X" or "missing field `k`". Keys not read are ignored. Results with no fields still
 * require the reply to be an object.
 */
#include "chromium/transport/typed_commands.hpp"

#include <initializer_list>

namespace kestrane::chromium {

namespace json = base::json;

namespace {

// For example, an unset `left` writes no "left" key, while left = 0 writes "left": 0.
template <class T>
void put(json::Object& o, const char* key, const std::optional<T>& v) {
  if (v) o.push_back(key, json::Value(*v));
}

// The pointer returned points into `v`, so `v` must outlive it.
json::Read<const json::Object*> object_of(const json::Value& v, std::string_view record) {
  const json::Object* o = v.as_object();
  if (!o) {
    return base::err(json::Error("invalid type: " + std::string(json::kind_name(v.kind())) + ", expected struct " +
                                 std::string(record)));
  }
  return o;
}

// A missing key and a key of the wrong type give different errors; a null value counts as the
// wrong type. The string is returned as a copy.
json::Read<std::string> required_string(const json::Object& o, const char* key) {
  const json::Value* v = o.find(key);
  if (!v) return base::err(json::Error(std::string("missing field `") + key + "`"));
  if (!v->is_string()) {
    return base::err(json::Error("invalid type: " + std::string(json::kind_name(v->kind())) + ", expected a string"));
  }
  return *v->as_string();
}

}  // namespace

// `url` is always written, even when empty. Keys appear in the order they are pushed.
json::Value CreateTargetCommand::params() const {
  json::Object o;
  o.push_back("url", url);
  put(o, "left", left);
  put(o, "top", top);
  put(o, "width", width);
  put(o, "height", height);
  put(o, "windowState", window_state);
  put(o, "browserContextId", browser_context_id);
  put(o, "enableBeginFrameControl", enable_begin_frame_control);
  put(o, "newWindow", new_window);
  put(o, "background", background);
  put(o, "forTab", for_tab);
  put(o, "hidden", hidden);
  put(o, "focus", focus);
  return o;
}

json::Read<CreateTargetResult> CreateTargetCommand::read_result(const json::Value& v) {
  KESTRANE_TRY_ASSIGN(const json::Object* o, object_of(v, "CreateTargetResult"));
  KESTRANE_TRY_ASSIGN(std::string id, required_string(*o, "targetId"));
  return CreateTargetResult{std::move(id)};
}

json::Value CreateBrowserContextCommand::params() const {
  json::Object o;
  put(o, "disposeOnDetach", dispose_on_detach);
  put(o, "proxyServer", proxy_server);
  put(o, "proxyBypassList", proxy_bypass_list);
  // An empty vector writes an empty array, while an unset optional writes no key at all.
  if (origins_with_universal_network_access) {
    json::Array a;
    for (const auto& s : *origins_with_universal_network_access) a.emplace_back(s);
    o.push_back("originsWithUniversalNetworkAccess", std::move(a));
  }
  return o;
}

json::Read<CreateBrowserContextResult> CreateBrowserContextCommand::read_result(const json::Value& v) {
  KESTRANE_TRY_ASSIGN(const json::Object* o, object_of(v, "CreateBrowserContextResult"));
  KESTRANE_TRY_ASSIGN(std::string id, required_string(*o, "browserContextId"));
  return CreateBrowserContextResult{std::move(id)};
}

// The context id is always sent, even when empty.
json::Value DisposeBrowserContextCommand::params() const {
  return json::Object{{"browserContextId", browser_context_id}};
}

// A reply of null, for example, fails with "invalid type: ..., expected struct
// DisposeBrowserContextResult", even though nothing is read from it.
json::Read<DisposeBrowserContextResult> DisposeBrowserContextCommand::read_result(const json::Value& v) {
  KESTRANE_TRY(object_of(v, "DisposeBrowserContextResult"));
  return DisposeBrowserContextResult{};
}

// All five keys are required; reading stops at the first one that is missing or not a string.
json::Read<GetVersionResult> GetVersionCommand::read_result(const json::Value& v) {
  KESTRANE_TRY_ASSIGN(const json::Object* o, object_of(v, "GetVersionResult"));
  GetVersionResult r;
  KESTRANE_TRY_ASSIGN(r.protocol_version, required_string(*o, "protocolVersion"));
  KESTRANE_TRY_ASSIGN(r.product, required_string(*o, "product"));
  KESTRANE_TRY_ASSIGN(r.revision, required_string(*o, "revision"));
  KESTRANE_TRY_ASSIGN(r.user_agent, required_string(*o, "userAgent"));
  KESTRANE_TRY_ASSIGN(r.js_version, required_string(*o, "jsVersion"));
  return r;
}

// `behavior` is always written and is not checked against any set of values here.
json::Value SetDownloadBehaviorCommand::params() const {
  json::Object o;
  o.push_back("behavior", behavior);
  put(o, "browserContextId", browser_context_id);
  put(o, "downloadPath", download_path);
  put(o, "eventsEnabled", events_enabled);
  return o;
}

json::Read<SetDownloadBehaviorResult> SetDownloadBehaviorCommand::read_result(const json::Value& v) {
  KESTRANE_TRY(object_of(v, "SetDownloadBehaviorResult"));
  return SetDownloadBehaviorResult{};
}

}  // namespace kestrane::chromium
