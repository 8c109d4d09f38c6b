#include "core/pipeline/resource_resolver.hpp"

#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/url/data_url.hpp"
#include "base/utf8.hpp"
#include "core/pipeline/cancellation.hpp"
#include "core/pipeline/url_validation.hpp"
#include "document/artifact/fallback.hpp"
#include "document/css/references.hpp"
#include "document/document.hpp"
#include "document/serialize.hpp"
#include "document/transform/frames.hpp"
#include "document/transform/freeze_styles.hpp"
#include "document/transform/sanitize.hpp"

namespace kestrane::core::pipeline {

namespace {

using document::ResourceKind;
using model::KestraneError;

bool is_limit(const KestraneError& error) { return error.code == "kestrane.resource.limit"; }

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The HTTP status error: retryable exactly for server errors, whatever the catalog says.
KestraneError status_error(std::uint16_t status) {
  auto error = KestraneError("kestrane.resource.status", fmt::format("resource returned HTTP status {}", status));
  error.retryable = status >= 500;
  return error;
}

struct NestedRules {
  std::uint16_t limit;
  model::CatalogCode depth_code;
  std::string_view depth_message;
  model::CatalogCode cycle_code;
  std::string_view cycle_message;
};

bool has_frame_element(const document::Document& doc) {
  for (document::NodeId id : doc.walk()) {
    if (document::is_frame_element(doc.nodes[id])) return true;
  }
  return false;
}

}  // namespace

ResourceResolver::ResourceResolver(const RenderContext& context, ResourceState& state, std::uint64_t frame,
                                   PrefetchedLoads prefetched)
    : context_(context), state_(state), frame_(frame), prefetched_(std::move(prefetched)) {}

ResourceLoadContext ResourceResolver::load_context() {
  return ResourceLoadContext{
      context_.page,     context_.session_id,
      context_.frame_id, context_.guard,
      context_.request,  ResourceMaterializer(state_.content_store, state_.budget, context_.request.limits),
      prefetched_};
}

model::Result<std::string> ResourceResolver::missing(const base::Url& url, ResourceKind kind, ResourceId id,
                                                     KestraneError error) {
  model::ResourceOutcome outcome{
      model::FailedOutcome{model::ResourceError{error.code, error.message, error.retryable}}};
  model::ResourceRecord record = resource_record(id, frame_, url, std::move(outcome), std::nullopt);
  // A reference that did not parse has no URL to name.
  std::optional<model::RedactedUrl> named;
  if (!record.requested_url.str().empty()) named = record.requested_url;
  KESTRANE_TRY(state_.record(std::move(record)));
  bump(state_.summary.failed);
  state_.emit_progress(context_.job);
  if (context_.request.content.missing_resources == model::policy::MissingResourcePolicy::Fail) {
    // The capture ends without an artifact whose records could say which resource it was.
    if (named && error.detail("url") == nullptr) error.set_detail("url", base::json::Value(named->str()));
    return base::err(std::move(error));
  }
  state_.warn(context_.job, model::CaptureWarning{error.code.str(), error.message, model::FrameId{frame_},
                                                  model::ResourceId{id}, std::move(named)});
  return std::string(document::empty_resource_data_url(kind));
}

boost::asio::awaitable<model::Result<std::string>> ResourceResolver::resolve(base::Url url, ResourceId id,
                                                                             std::uint16_t depth, ResourceKind kind) {
  KESTRANE_CO_TRY(check_cancelled(context_.job.control()->token()));
  const ResourceLoadKey key = ResourceLoadKey::create(context_.session_id, context_.frame_id, url);
  model::Result<Loaded> loaded = base::err(KestraneError("kestrane.internal.panic", ""));
  if (auto known = state_.failed_loads.find(key); known != state_.failed_loads.end()) {
    loaded = base::err(known->second);
  } else {
    loaded = co_await load(url, id, kind);
  }
  if (!loaded) {
    state_.failed_loads.try_emplace(key, loaded.error());
    co_return missing(url, kind, id, std::move(loaded).error());
  }

  const std::string type = base::ascii_lower(loaded->media_type);
  if (kind == ResourceKind::Image && type != "image/svg+xml" && !document::starts_like_raster_image(loaded->body)) {
    // An error page or stray bytes where an image belongs: broken on the live page too. Embedded, it
    // would stay broken and the artifact would never come to rest in offline verification.
    KestraneError undecodable("kestrane.resource.decode", "image resource is not in a format the browser decodes");
    state_.failed_loads.try_emplace(key, undecodable);
    co_return missing(url, kind, id, std::move(undecodable));
  }
  std::optional<Nested> nested;
  if (type == "text/css") nested = Nested::Stylesheet;
  if (type == "image/svg+xml") nested = Nested::Svg;
  if (type == "text/html" || type == "application/xhtml+xml") nested = Nested::Html;
  if (nested) {
    auto text = co_await process(*nested, url, id, depth, loaded->body);
    if (!text) {
      if (is_limit(text.error())) co_return base::err(std::move(text).error());
      co_return missing(url, kind, id, std::move(text).error());
    }
    loaded->body = as_bytes(*text);
    loaded->stored.reset();
  }
  co_return co_await record_embedded(url, id, std::move(*loaded));
}

boost::asio::awaitable<model::Result<ResourceResolver::Loaded>> ResourceResolver::load(const base::Url& url,
                                                                                       ResourceId id,
                                                                                       ResourceKind kind) {
  const std::string_view scheme = url.scheme();
  if (scheme == "data") co_return co_await load_data_url(url, kind);
  auto context = load_context();
  std::optional<model::ResourceRetrievalSource> source;
  model::Result<browser::LoadedResource> fetched = base::err(KestraneError("kestrane.internal.panic", ""));
  if (scheme == "http" || scheme == "https") {
    if (auto entry = prefetched_.find(id); entry != prefetched_.end()) {
      fetched = std::move(entry->second);
      prefetched_.erase(entry);
    } else {
      const base::Url target = url_without_fragment(url);
      KESTRANE_CO_TRY(co_await validate_network_url(context_.guard, target));
      fetched = co_await context_.page.load_resource_in_session(context_.session_id, context_.frame_id, target,
                                                                context_.request.limits.resource_bytes);
    }
    if (fetched && (fetched->status < 200 || fetched->status > 399)) co_return base::err(status_error(fetched->status));
  } else if (scheme == "blob" || scheme == "file") {
    const bool local_file = scheme == "file";
    fetched = co_await context.load_from_frame(url, id, local_file);
    source =
        local_file ? model::ResourceRetrievalSource::LocalFileRead : model::ResourceRetrievalSource::OwningFrameRead;
  } else {
    co_return base::err(
        KestraneError("kestrane.resource.scheme", fmt::format("resource URL scheme `{}` cannot be embedded", scheme)));
  }
  if (!fetched) co_return base::err(std::move(fetched).error());
  KESTRANE_CO_TRY_ASSIGN(FinishedLoad finished, co_await context.finish_loaded(url, std::move(*fetched), kind, source));
  co_return Loaded{std::move(finished.stored.bytes), std::move(finished.stored.content), std::move(finished.media_type),
                   std::move(finished.provenance)};
}

boost::asio::awaitable<model::Result<ResourceResolver::Loaded>> ResourceResolver::load_data_url(const base::Url& url,
                                                                                                ResourceKind kind) {
  const base::Url target = url_without_fragment(url);
  const std::uint64_t r = context_.request.limits.resource_bytes;
  if (r < (std::uint64_t{1} << 63)) {
    const std::uint64_t doubled = 2 * r;
    const std::uint64_t limit = doubled > std::numeric_limits<std::uint64_t>::max() - 1024
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : doubled + 1024;
    if (target.href().size() > limit) {
      co_return base::err(
          KestraneError("kestrane.resource.limit", "data URL exceeds the configured encoded byte limit"));
    }
  }
  auto parts = base::process_data_url(target);
  if (!parts) {
    co_return base::err(
        KestraneError("kestrane.resource.data_url", "resource data URL is malformed: " + parts.error()));
  }
  std::string mime = parts->mime_type;
  auto body = base::decode_data_url_body(std::move(*parts));
  if (!body) {
    co_return base::err(
        KestraneError("kestrane.resource.data_url", "resource data URL body is malformed: " + body.error().message()));
  }
  auto context = load_context();
  KESTRANE_CO_TRY_ASSIGN(StoredResourceBytes stored, co_await context.materializer.store_bytes(as_bytes(*body)));
  KESTRANE_CO_TRY(state_.budget.reserve_resource_bytes(stored.content.bytes));
  std::string media_type = effective_media_type(mime, kind, url);
  auto provenance =
      resource_provenance(model::ResourceRetrievalSource::InlineData, target, {}, std::nullopt, stored.content.bytes);
  co_return Loaded{std::move(stored.bytes), std::move(stored.content), std::move(media_type), std::move(provenance)};
}

boost::asio::awaitable<model::Result<std::string>> ResourceResolver::process(Nested nested, const base::Url& url,
                                                                             ResourceId id, std::uint16_t depth,
                                                                             const std::vector<std::uint8_t>& body) {
  const auto& limits = context_.request.limits;
  const NestedRules rules = [&]() -> NestedRules {
    switch (nested) {
      case Nested::Stylesheet:
        return {limits.resource_recursion_depth, "kestrane.resource.css_depth",
                "CSS resource recursion exceeds the configured limit", "kestrane.resource.css_cycle",
                "CSS imports contain a cycle"};
      case Nested::Svg:
        return {limits.resource_recursion_depth, "kestrane.resource.svg_depth",
                "SVG resource depth exceeds the configured limit", "kestrane.resource.svg_cycle",
                "SVG resources contain a cycle"};
      case Nested::Html: break;
    }
    return {limits.frame_depth, "kestrane.resource.html_depth",
            "embedded HTML depth exceeds the configured frame limit", "kestrane.resource.html_cycle",
            "embedded HTML resources contain a cycle"};
  }();
  std::set<std::string>* chain = nested == Nested::Stylesheet ? &css_chain_
                                 : nested == Nested::Svg      ? &svg_chain_
                                                              : &html_chain_;
  if (depth >= rules.limit) co_return base::err(KestraneError(rules.depth_code, std::string(rules.depth_message)));
  std::string chain_key = url_without_fragment(url).href();
  if (!chain->insert(chain_key).second) {
    co_return base::err(KestraneError(rules.cycle_code, std::string(rules.cycle_message)));
  }
  model::Result<std::string> out = base::err(KestraneError("kestrane.internal.panic", ""));
  switch (nested) {
    case Nested::Stylesheet: out = co_await process_stylesheet(url, id, depth, body); break;
    case Nested::Svg: out = co_await process_svg(url, depth, body); break;
    case Nested::Html: out = co_await process_html(url, depth, body); break;
  }
  chain->erase(chain_key);
  co_return out;
}

boost::asio::awaitable<model::Result<std::string>> ResourceResolver::resolve_nested(std::string url,
                                                                                    std::uint16_t parent_depth,
                                                                                    ResourceKind kind) {
  KESTRANE_CO_TRY(state_.count_resource());
  bump(state_.summary.discovered);
  KESTRANE_CO_TRY_ASSIGN(const ResourceId id, state_.take_resource_id());
  context_.job.emit(event::ResourceDiscovered{id});
  auto parsed = base::Url::parse(url);
  if (!parsed) {
    // Discovery hands out serialised absolute URLs; one that does not parse again is a failed resource.
    co_return missing(base::Url(), kind, id,
                      KestraneError("kestrane.resource.url", "discovered resource URL does not parse"));
  }
  const std::uint16_t depth =
      parent_depth == std::numeric_limits<std::uint16_t>::max() ? parent_depth : parent_depth + 1;
  co_return co_await resolve(std::move(*parsed), id, depth, kind);
}

boost::asio::awaitable<model::Result<std::string>> ResourceResolver::process_stylesheet(
    const base::Url& url, ResourceId id, std::uint16_t depth, const std::vector<std::uint8_t>& body) {
  const std::string_view text = as_text(body);
  if (auto bad = base::utf8_validate(text)) {
    co_return base::err(KestraneError("kestrane.resource.css_encoding", "stylesheet is not UTF-8: " + bad->message()));
  }
  KESTRANE_CO_TRY_ASSIGN(const std::uint64_t remaining, state_.remaining_resources());
  KESTRANE_CO_TRY_ASSIGN(document::css::CssResources sheet,
                         document::css::discover_css_resources_bounded(text, url, remaining));
  if (sheet.typed_dependencies_differ) {
    state_.warn(context_.job, model::CaptureWarning{"kestrane.resource.css_preservation",
                                                    "stylesheet uses source-preserving CSS resource discovery",
                                                    model::FrameId{frame_}, model::ResourceId{id},
                                                    model::RedactionPolicy().redact(url)});
  }
  std::map<document::ResourceId, std::string> replacements;
  for (const auto& reference : sheet.resources) {
    KESTRANE_CO_TRY_ASSIGN(std::string replacement, co_await resolve_nested(reference.url, depth, ResourceKind::Other));
    replacements.emplace(reference.id, std::move(replacement));
  }
  co_return sheet.rewrite(replacements);
}

boost::asio::awaitable<model::Result<std::string>> ResourceResolver::process_svg(
    const base::Url& url, std::uint16_t depth, const std::vector<std::uint8_t>& body) {
  const auto no_root = [] {
    return KestraneError("kestrane.resource.svg_parse", "SVG resource has no root SVG element");
  };
  std::vector<document::DiscoveredDocumentResource> found;
  {
    auto doc = document::Document::parse(as_text(body));
    if (!doc.find_svg_root()) co_return base::err(no_root());
    KESTRANE_CO_TRY_ASSIGN(const std::uint64_t remaining, state_.remaining_resources());
    KESTRANE_CO_TRY_ASSIGN(auto discovered, document::discover_document_resources_bounded(doc, url, remaining));
    found = std::move(discovered.resources);
  }
  std::map<document::ResourceId, std::string> replacements;
  for (const auto& reference : found) {
    KESTRANE_CO_TRY_ASSIGN(std::string replacement, co_await resolve_nested(reference.url, depth, reference.kind));
    replacements.emplace(reference.id, std::move(replacement));
  }
  auto doc = document::Document::parse(as_text(body));
  auto root = doc.find_svg_root();
  if (!root) co_return base::err(no_root());
  KESTRANE_CO_TRY_ASSIGN(auto again, document::discover_document_resources_bounded(doc, url, found.size()));
  if (again.resources.size() != found.size()) {
    co_return base::err(KestraneError("kestrane.resource.rewrite", "SVG resource inventory changed before rewriting"));
  }
  KESTRANE_CO_TRY(again.rewrite(doc, replacements));
  // Embedded as image/svg+xml, the text is read as XML, where "&nbsp;" is undefined.
  co_return document::serialize_subtree(doc, *root, document::SerializeOptions{.xml_safe = true});
}

boost::asio::awaitable<model::Result<std::string>> ResourceResolver::process_html(
    const base::Url& url, std::uint16_t depth, const std::vector<std::uint8_t>& body) {
  std::vector<document::DiscoveredDocumentResource> found;
  {
    auto doc = document::Document::parse(as_text(body));
    if (has_frame_element(doc)) {
      co_return base::err(
          KestraneError("kestrane.resource.html_frame", "embedded HTML resources cannot contain nested frames"));
    }
    KESTRANE_CO_TRY_ASSIGN(const std::uint64_t remaining, state_.remaining_resources());
    KESTRANE_CO_TRY_ASSIGN(auto discovered, document::discover_document_resources_bounded(doc, url, remaining));
    found = std::move(discovered.resources);
  }
  std::map<document::ResourceId, std::string> replacements;
  for (const auto& reference : found) {
    KESTRANE_CO_TRY_ASSIGN(std::string replacement, co_await resolve_nested(reference.url, depth, reference.kind));
    replacements.emplace(reference.id, std::move(replacement));
  }
  auto doc = document::Document::parse(as_text(body));
  KESTRANE_CO_TRY_ASSIGN(auto again, document::discover_document_resources_bounded(doc, url, found.size()));
  if (again.resources.size() != found.size()) {
    co_return base::err(
        KestraneError("kestrane.resource.rewrite", "embedded HTML resource inventory changed before rewriting"));
  }
  KESTRANE_CO_TRY(again.rewrite(doc, replacements));
  document::sanitize_safe_static(doc);
  KESTRANE_CO_TRY(document::ensure_render_freeze_styles(doc));
  co_return document::serialize_document(doc);
}

boost::asio::awaitable<model::Result<std::string>> ResourceResolver::record_embedded(const base::Url& url,
                                                                                     ResourceId id, Loaded loaded) {
  std::string replacement = data_url(loaded.media_type, loaded.body);
  ResourceMaterializer materializer(state_.content_store, state_.budget, context_.request.limits);
  KESTRANE_CO_TRY_ASSIGN(capture::StoredContent content,
                         co_await materializer.commit_bytes(loaded.body, loaded.stored));
  bump(state_.summary.embedded);
  if (state_.embedded_digests.insert(content.digest).second) {
    const std::uint64_t bytes = loaded.body.size();
    auto& total = state_.summary.embedded_bytes;
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + bytes;
  }
  model::ResourceOutcome outcome{model::EmbeddedOutcome{content.digest, loaded.media_type, loaded.body.size()}};
  KESTRANE_CO_TRY(state_.record(resource_record(id, frame_, url, std::move(outcome), std::move(loaded.provenance))));
  state_.emit_progress(context_.job);
  if (url.fragment()) {
    replacement += '#';
    replacement += *url.fragment();
  }
  co_return replacement;
}

}  // namespace kestrane::core::pipeline
