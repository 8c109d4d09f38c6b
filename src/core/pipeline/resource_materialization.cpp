/*
 * Turns resources that the browser reported or loaded into stored, recorded entries. The helpers
 * pick a media type from a validated declared type, the resource kind or the path extension; build
 * data URLs; and build resource records and provenance with redacted URLs plus digests of the full
 * URLs. ResourceMaterializer puts bytes into the content store under the per-resource and total
 * byte limits, and reads them back. ResourceLoadContext serves a load from a prefetched entry, the
 * local filesystem or the page session, then stores the body, reserves its bytes in the budget and
 * builds the provenance.
 */
#include "core/pipeline/resource_materialization.hpp"

#include <algorithm>
#include <utility>

#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "base/bytes/base64.hpp"
#include "base/unicode_space.hpp"
#include "core/pipeline/url_validation.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::core::pipeline {

namespace {

using document::ResourceKind;

// Allowed characters are ASCII letters, digits and the nine listed punctuation characters;
// anything else rejects the declared type.
bool restricted_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
}

// Keeps the text before the first ';', trims it and lowercases it, then requires exactly one '/'
// with non-empty restricted names on both sides. For example, " Text/HTML; charset=x" gives
// "text/html", while "text/html/x", "/css" and "text/" give nothing.
std::optional<std::string> accepted_declared_type(std::string_view declared) {
  const auto semicolon = declared.find(';');
  std::string essence = base::ascii_lower(base::trim_unicode_white_space(declared.substr(0, semicolon)));
  const auto slash = essence.find('/');
  if (slash == std::string::npos || essence.find('/', slash + 1) != std::string::npos) return std::nullopt;
  if (slash == 0 || slash + 1 == essence.size()) return std::nullopt;
  if (!std::all_of(essence.begin(), essence.begin() + static_cast<std::ptrdiff_t>(slash), restricted_name_char) ||
      !std::all_of(essence.begin() + static_cast<std::ptrdiff_t>(slash) + 1, essence.end(), restricted_name_char)) {
    return std::nullopt;
  }
  return essence;
}

// The URL a browser reported, parsed; the requested URL when it does not parse.
base::Url reported_url(std::string_view text, const base::Url& fallback) {
  auto parsed = base::Url::parse(text);
  return parsed ? std::move(*parsed) : fallback;
}

}  // namespace

model::KestraneError remote_file_resource_error() {
  return model::KestraneError("kestrane.input.remote_file",
                              "remote browser resources cannot address the coordinator filesystem");
}

// Copies the URL and clears the fragment only when one is present.
base::Url url_without_fragment(const base::Url& url) {
  base::Url out = url;
  if (out.fragment()) out.set_fragment(std::nullopt);
  return out;
}

std::string data_url(std::string_view media_type, std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kPrefix = "data:";
  static constexpr std::string_view kMarker = ";base64,";
  std::string out;
  // Reserves the exact final length, so the appends below do not reallocate.
  out.reserve(kPrefix.size() + media_type.size() + kMarker.size() + base::base64_encoded_size(bytes.size()));
  out += kPrefix;
  out += media_type;
  out += kMarker;
  out += base::base64_encode(bytes);
  return out;
}

// A declared type wins only if it passes the validation above; otherwise the type comes from the
// kind and the lowercased path.
std::string effective_media_type(const std::optional<std::string>& declared, ResourceKind kind, const base::Url& url) {
  if (declared) {
    if (auto accepted = accepted_declared_type(*declared)) return std::move(*accepted);
  }
  const std::string path = base::ascii_lower(url.pathname());
  // Only an HTML document falls back to text/html; every other kind falls back to octet-stream.
  const std::string fallback = kind == ResourceKind::HtmlDocument ? "text/html" : "application/octet-stream";
  // Every listed extension is at least four characters, so a shorter path can only be typed by its
  // kind.
  if (path.size() < 4) {
    if (kind == ResourceKind::Stylesheet) return "text/css";
    if (kind == ResourceKind::SvgDocument) return "image/svg+xml";
    return fallback;
  }
  // The kind is checked before the extension. For example, a Stylesheet at "/logo.png" still gets
  // text/css.
  if (kind == ResourceKind::Stylesheet || path.ends_with(".css")) return "text/css";
  if (kind == ResourceKind::SvgDocument || path.ends_with(".svg")) return "image/svg+xml";
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"},  {".woff2", "font/woff2"},
      {".woff", "font/woff"},  {".mp4", "video/mp4"},  {".mp3", "audio/mpeg"},
  };
  for (const auto& [extension, type] : kExtensions) {
    if (path.ends_with(extension)) return std::string(type);
  }
  return fallback;
}

model::ResourceRecord resource_record(ResourceId id, std::uint64_t frame_id, const base::Url& url,
                                      model::ResourceOutcome outcome,
                                      std::optional<model::ResourceProvenance> provenance) {
  // The stored URL is redacted, but its digest is taken over the full unredacted href, so records
  // of the same URL can still be matched.
  return model::ResourceRecord{model::ResourceId{id},
                               model::FrameId{frame_id},
                               model::RedactionPolicy().redact(url),
                               model::ContentDigest::sha256(url.href()),
                               std::move(outcome),
                               std::move(provenance)};
}

model::ResourceProvenance resource_provenance(model::ResourceRetrievalSource source, const base::Url& final_url,
                                              const std::vector<base::Url>& redirects,
                                              std::optional<std::uint16_t> status, std::uint64_t received_bytes) {
  model::ResourceProvenance out;
  out.source = source;
  out.final_url = model::RedactionPolicy().redact(final_url);
  out.final_url_sha256 = model::ContentDigest::sha256(final_url.href());
  out.status = status;
  // Each redirect hop is redacted separately; only the final URL also gets a digest.
  for (const auto& redirect : redirects) out.redirects.push_back(model::RedactionPolicy().redact(redirect));
  out.received_bytes = received_bytes;
  return out;
}

// Reads the stored content back on the blocking pool, capped at the per-resource limit, and keeps
// the stored handle with the bytes.
boost::asio::awaitable<model::Result<StoredResourceBytes>> ResourceMaterializer::read_back(
    capture::StoredContent content) {
  KESTRANE_CO_TRY_ASSIGN(auto bytes, co_await content.read(limits_.resource_bytes, async::blocking_pool()));
  co_return StoredResourceBytes{std::move(bytes), std::move(content)};
}

boost::asio::awaitable<model::Result<StoredResourceBytes>> ResourceMaterializer::store_body(browser::BodyStream& body) {
  // The stream is inserted under both the per-resource limit and the total limit for all
  // resources.
  KESTRANE_CO_TRY_ASSIGN(auto content,
                         co_await store_.insert_stream(body, limits_.resource_bytes, limits_.total_resource_bytes));
  co_return co_await read_back(std::move(content));
}

boost::asio::awaitable<model::Result<StoredResourceBytes>> ResourceMaterializer::store_bytes(
    std::span<const std::uint8_t> bytes) {
  KESTRANE_CO_TRY_ASSIGN(auto content,
                         co_await store_.insert_bytes(bytes, limits_.resource_bytes, limits_.total_resource_bytes));
  co_return co_await read_back(std::move(content));
}

// Reuses content that was already stored only if its length and SHA-256 match these bytes exactly;
// otherwise it returns an error rather than storing again. With no stored content, it inserts the
// bytes.
boost::asio::awaitable<model::Result<capture::StoredContent>> ResourceMaterializer::commit_bytes(
    std::span<const std::uint8_t> bytes, const std::optional<capture::StoredContent>& stored) {
  if (stored) {
    if (stored->bytes != bytes.size() || stored->digest != model::ContentDigest::sha256(bytes)) {
      co_return base::err(model::KestraneError("kestrane.resource.store",
                                               "stored resource content does not match the materialized bytes"));
    }
    co_return *stored;
  }
  co_return co_await store_.insert_bytes(bytes, limits_.resource_bytes, limits_.total_resource_bytes);
}

boost::asio::awaitable<model::Result<browser::LoadedResource>> ResourceLoadContext::load_from_frame(
    const base::Url& url, ResourceId id, bool local_file) {
  base::Url target = url_without_fragment(url);
  // A prefetched result is consumed once: the entry is erased, so a second load of the same id
  // goes to the file or the browser.
  if (auto entry = prefetched.find(id); entry != prefetched.end()) {
    auto out = std::move(entry->second);
    prefetched.erase(entry);
    co_return out;
  }
  if (local_file) {
    // A remote browser cannot address the coordinator's files, so local file loads are refused.
    if (request.browser.remote_endpoint()) co_return base::err(remote_file_resource_error());
    co_return co_await read_file_resource(target, request.content.allowed_file_roots, request.limits.resource_bytes);
  }
  // The fragment-free URL is loaded in the frame's session, capped at the per-resource limit.
  co_return co_await page.load_resource_in_session(session_id, frame_id, target, request.limits.resource_bytes);
}

boost::asio::awaitable<model::Result<FinishedLoad>> ResourceLoadContext::finish_loaded(
    const base::Url& url, browser::LoadedResource loaded, document::ResourceKind kind,
    std::optional<model::ResourceRetrievalSource> source) {
  std::string media_type = effective_media_type(loaded.media_type, kind, url);
  browser::BufferedBodyStream no_body;
  // A load without a body is stored as an empty stream, which gives 0 bytes rather than an error.
  browser::BodyStream& body = loaded.body ? *loaded.body : no_body;
  KESTRANE_CO_TRY_ASSIGN(StoredResourceBytes stored, co_await materializer.store_body(body));
  // The budget is reserved after storing, using the byte count the store actually recorded.
  KESTRANE_CO_TRY(materializer.budget().reserve_resource_bytes(stored.content.bytes));
  const base::Url final_url = reported_url(loaded.url, url_without_fragment(url));
  std::vector<base::Url> redirects;
  // Redirect hops that do not parse are dropped from the provenance, not treated as failures.
  for (const auto& hop : loaded.redirects) {
    if (auto parsed = base::Url::parse(hop)) redirects.push_back(std::move(*parsed));
  }
  auto provenance =
      resource_provenance(source.value_or(loaded.source), final_url, redirects, loaded.status, stored.content.bytes);
  co_return FinishedLoad{std::move(stored), std::move(media_type), std::move(provenance)};
}

}  // namespace kestrane::core::pipeline
