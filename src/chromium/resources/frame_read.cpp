#include "chromium/resources/frame_read.hpp"

#include <algorithm>
#include <utility>

#include "base/bytes/base64.hpp"
#include "base/json/value.hpp"
#include "chromium/resources/observer.hpp"

namespace kestrane::chromium::resources {

// Embedded from read_blob_slice.js. Fetches the blob (the URL is immutable while it lives) and answers its size,
// its type and the bytes of [start, end) in base64. A revoked URL rejects, which the host reports as a load
// failure.
std::string_view read_blob_slice_script() noexcept;

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;

namespace {

struct Slice {
  std::uint64_t size = 0;
  std::string type;
  std::vector<std::uint8_t> bytes;
};

asio::awaitable<model::Result<Slice>> read_slice(const CdpClient& client, const std::string& session_id,
                                                 const json::Value& context, const std::string& url,
                                                 std::uint64_t start, std::uint64_t end) {
  json::Value params = json::Object{
      {"executionContextId", context},
      {"functionDeclaration", std::string(read_blob_slice_script())},
      {"arguments",
       json::Array{json::Object{{"value", url}}, json::Object{{"value", start}}, json::Object{{"value", end}}}},
      {"returnByValue", true},
      {"awaitPromise", true},
      {"silent", true}};
  auto reply = co_await client.command("Runtime.callFunctionOn", std::move(params), session_id);
  if (!reply) co_return base::err(std::move(reply).error());
  if (const json::Value* thrown = reply->pointer("/exceptionDetails")) {
    const json::Value* description = thrown->pointer("/exception/description");
    const auto* text = description ? description->as_string() : nullptr;
    co_return base::err(
        KestraneError("kestrane.resource.load", "blob resource could not be read in its frame: " +
                                                    (text ? text->str() : std::string("the read script threw"))));
  }
  const json::Value* value = reply->pointer("/result/value");
  const json::Value* size = value ? value->get("size") : nullptr;
  const json::Value* type = value ? value->get("type") : nullptr;
  const json::Value* data = value ? value->get("data") : nullptr;
  if (!size || !size->as_u64() || !type || !type->as_string() || !data || !data->as_string())
    co_return base::err(KestraneError("kestrane.resource.protocol_shape", "blob read reply is not a slice record"));
  auto bytes = base::base64_decode(*data->as_string());
  if (!bytes)
    co_return base::err(KestraneError("kestrane.resource.protocol_shape", "blob read reply carries invalid base64"));
  co_return Slice{*size->as_u64(), *type->as_string(), std::move(*bytes)};
}

}  // namespace

asio::awaitable<model::Result<browser::LoadedResource>> read_blob_in_frame(CdpClient client, std::string session_id,
                                                                           std::string frame_id, base::Url url,
                                                                           std::uint64_t byte_limit) {
  using Out = model::Result<browser::LoadedResource>;
  auto fail = [&](KestraneError e) { return Out(base::err(with_resource_url(std::move(e), url))); };

  json::Value world_params = json::Object{{"frameId", frame_id}, {"worldName", "kestrane-resource-read"}};
  auto world = co_await client.command("Page.createIsolatedWorld", std::move(world_params), session_id);
  if (!world) co_return fail(std::move(world).error());
  const json::Value* context = world->is_object() ? world->get("executionContextId") : nullptr;
  if (!context || !context->as_u64())
    co_return fail(KestraneError("kestrane.resource.protocol_shape", "blob read world has no execution context"));

  const std::string& text = url.href();
  auto first = co_await read_slice(client, session_id, *context, text, 0, std::min(byte_limit, kBlobSliceBytes));
  if (!first) co_return fail(std::move(first).error());
  const std::uint64_t size = first->size;
  if (size > byte_limit)
    co_return fail(KestraneError::limit("kestrane.resource.limit",
                                        "declared resource body length exceeds the configured byte limit", size,
                                        byte_limit));
  auto body = std::make_unique<browser::BufferedBodyStream>();
  std::uint64_t carried = first->bytes.size();
  body->push(browser::ByteChunk(std::move(first->bytes)));
  while (carried < size) {
    auto next =
        co_await read_slice(client, session_id, *context, text, carried, std::min(size, carried + kBlobSliceBytes));
    if (!next) co_return fail(std::move(next).error());
    // A blob never changes; a different size means the URL now names another blob.
    if (next->size != size || next->bytes.empty())
      co_return fail(KestraneError("kestrane.resource.load", "blob resource changed while it was read"));
    carried += next->bytes.size();
    body->push(browser::ByteChunk(std::move(next->bytes)));
  }
  if (carried != size)
    co_return fail(KestraneError("kestrane.resource.load", "blob resource changed while it was read"));

  browser::LoadedResource loaded;
  loaded.length_hint = size;
  loaded.url = text;
  loaded.status = 200;
  if (!first->type.empty()) loaded.media_type = first->type;
  loaded.source = model::ResourceRetrievalSource::OwningFrameRead;
  loaded.body = std::move(body);
  co_return Out(std::move(loaded));
}

}  // namespace kestrane::chromium::resources
