#include "core/pipeline/frame_render.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes/sink.hpp"
#include "base/utf8.hpp"
#include "core/pipeline/url_validation.hpp"
#include "document/serialize.hpp"
#include "document/transform/discover.hpp"

namespace kestrane::core::pipeline {

namespace {

namespace asio = boost::asio;
using model::KestraneError;

struct NumberedReference {
  document::DiscoveredDocumentResource reference;
  ResourceId id = 0;
  bool external_use = false;  // the href of an SVG use naming another file: the artifact cannot show it
};

std::uint64_t count_nodes(const document::Document& doc) {
  std::uint64_t n = 0;
  for ([[maybe_unused]] document::NodeId id : doc.walk()) ++n;
  return n;
}

// Whether the node lies inside the contents of a page's own template. A template carrying
// "shadowrootmode" is how the collector writes a shadow root: its frames are live and already counted.
bool inside_inert_template(const document::Document& doc, document::NodeId id) {
  for (;;) {
    while (doc.contains(id) && doc.nodes[id].parent) id = *doc.nodes[id].parent;
    if (id == doc.root) return false;
    const document::ElementData* owner = nullptr;
    document::NodeId owner_id = 0;
    for (document::NodeId n = 0; n < doc.nodes.size(); ++n) {
      const document::ElementData* e = doc.nodes[n].element();
      if (e != nullptr && e->template_contents == id) {
        owner = e;
        owner_id = n;
        break;
      }
    }
    if (owner == nullptr) return false;
    if (!document::attribute_value(owner->attrs, "shadowrootmode")) return true;
    id = owner_id;
  }
}

// A frame element inside a page's own template has no browsing context, so the collector leaves it as
// written. Such frames become empty embedded documents (no "src"; "srcdoc" kept, else an empty one), so
// rendering embeds them like any inline frame and the artifact never names a document to fetch. Returns
// whether a frame changed; the document is left untouched when none did.
bool embed_inert_template_frames(document::Document& doc) {
  struct Pending {
    document::NodeId id;
    bool inert;
  };
  std::vector<Pending> stack{{doc.root, false}};
  bool changed = false;
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    if (!doc.contains(at.id)) continue;
    document::Node& node = doc.nodes[at.id];
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) stack.push_back({*it, at.inert});
    document::ElementData* element = node.element();
    if (element == nullptr) continue;
    if (element->template_contents) {
      const bool declares_shadow_root = document::attribute_value(element->attrs, "shadowrootmode").has_value();
      stack.push_back({*element->template_contents, at.inert || !declares_shadow_root});
    }
    if (!at.inert || !(element->name.is_html("iframe") || element->name.is_html("frame"))) continue;
    auto& attrs = element->attrs;
    const auto is_plain = [](const document::Attribute& a, std::string_view local) {
      return a.name.ns == document::Namespace::None && a.name.prefix.empty() && a.name.local_name == local;
    };
    const bool had_srcdoc = document::attribute_value(attrs, "srcdoc").has_value();
    const auto removed = std::erase_if(attrs, [&](const document::Attribute& a) { return is_plain(a, "src"); });
    if (!had_srcdoc) attrs.push_back({document::QualifiedName::plain("srcdoc"), {}});
    changed = changed || removed > 0 || !had_srcdoc;
  }
  return changed;
}

// A frame element still naming its document by "src" produced none that the capture could take: the
// policy refused it, its response was empty or failed, it was a download or refused framing, or it was
// still loading. Under "warn" it becomes an empty embedded document with a warning naming it; under
// "fail" the capture ends here, before encoding, with the frame's own failure. Returns whether a frame
// changed; the document is left untouched when none did.
asio::awaitable<model::Result<bool>> embed_frames_without_document(document::Document& doc, const base::Url& base,
                                                                   const RenderContext& context, ResourceState& state,
                                                                   std::uint64_t frame) {
  const model::RedactionPolicy redaction;
  std::vector<document::NodeId> stack{doc.root};
  bool changed = false;
  while (!stack.empty()) {
    const document::NodeId id = stack.back();
    stack.pop_back();
    if (!doc.contains(id)) continue;
    for (auto it = doc.nodes[id].children.rbegin(); it != doc.nodes[id].children.rend(); ++it) stack.push_back(*it);
    document::ElementData* element = doc.nodes[id].element();
    if (element == nullptr) continue;
    if (element->template_contents) stack.push_back(*element->template_contents);
    if (!(element->name.is_html("iframe") || element->name.is_html("frame"))) continue;
    auto& attrs = element->attrs;
    const auto src = document::attribute_value(attrs, "src");
    if (!src || document::attribute_value(attrs, "srcdoc")) continue;
    auto url = base::Url::parse(*src, &base);
    const std::string named = url ? redaction.redact(*url).str() : std::string("an invalid frame URL");
    std::optional<KestraneError> failure;
    if (url && (url->scheme() == "http" || url->scheme() == "https")) {
      auto allowed = co_await validate_network_url(context.guard, *url);
      if (!allowed) failure = std::move(allowed).error();
    }
    if (!failure) failure = KestraneError("kestrane.frame.collection", "frame produced no document");
    if (context.request.content.missing_resources == model::policy::MissingResourcePolicy::Fail) {
      co_return base::err(std::move(*failure).with_detail("frameUrl", named));
    }
    state.warn(context.job, model::CaptureWarning{failure->code.str(),
                                                  "A frame produced no document and is kept empty: " + named + " (" +
                                                      failure->message + ")",
                                                  model::FrameId{frame}, std::nullopt, std::nullopt});
    const auto is_plain = [](const document::Attribute& a, std::string_view local) {
      return a.name.ns == document::Namespace::None && a.name.prefix.empty() && a.name.local_name == local;
    };
    std::erase_if(attrs, [&](const document::Attribute& a) { return is_plain(a, "src"); });
    attrs.push_back({document::QualifiedName::plain("srcdoc"), {}});
    ++state.empty_frames;
    changed = true;
  }
  co_return changed;
}

// A changed document is written out and read back, so every later pass sees what a reader of the text
// would: the tree a parse of the new text gives.
model::Result<void> reparse_changed(document::Document& doc, std::string& html) {
  KESTRANE_TRY_ASSIGN(html, serialize_frame_document(doc));
  doc = document::Document::parse(html);
  return {};
}

// One prefetched load: the checks the resolver would make, then the page's load.
asio::awaitable<model::Result<browser::LoadedResource>> prefetch_one(const RenderContext& context, base::Url url) {
  const base::Url target = url_without_fragment(url);
  const std::string_view scheme = target.scheme();
  if (scheme == "http" || scheme == "https") {
    KESTRANE_CO_TRY(co_await validate_network_url(context.guard, target));
  } else if (scheme == "file") {
    if (context.request.browser.remote_endpoint()) co_return base::err(remote_file_resource_error());
    co_return co_await read_file_resource(target, context.request.content.allowed_file_roots,
                                          context.request.limits.resource_bytes);
  }
  co_return co_await context.page.load_resource_in_session(context.session_id, context.frame_id, target,
                                                           context.request.limits.resource_bytes);
}

asio::awaitable<void> prefetch_into(const RenderContext& context, base::Url url,
                                    std::optional<model::Result<browser::LoadedResource>>& slot) {
  slot.emplace(co_await prefetch_one(context, std::move(url)));
}

// Starts every load of the group at once and waits for all of them.
asio::awaitable<PrefetchedLoads> prefetch_resources(const RenderContext& context, ResourceState& state,
                                                    const std::vector<NumberedReference>& group) {
  std::vector<std::pair<ResourceId, base::Url>> selected;
  for (const auto& numbered : group) {
    if (numbered.external_use) continue;
    auto url = base::Url::parse(numbered.reference.url);
    if (!url) continue;
    const std::string_view scheme = url->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "blob" && scheme != "file") continue;
    if (state.failed_loads.contains(ResourceLoadKey::create(context.session_id, context.frame_id, *url))) continue;
    selected.emplace_back(numbered.id, std::move(*url));
  }
  PrefetchedLoads out;
  if (selected.empty()) co_return out;
  std::vector<std::optional<model::Result<browser::LoadedResource>>> slots(selected.size());
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, prefetch_into(context, selected[0].second, slots[0]), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    ops.push_back(asio::co_spawn(executor, prefetch_into(context, selected[i].second, slots[i]), asio::deferred));
  }
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (errors[i] || !slots[i]) {
      out.emplace(selected[i].first,
                  base::err(KestraneError("kestrane.internal.panic", "resource prefetch ended without a result")));
      continue;
    }
    out.emplace(selected[i].first, std::move(*slots[i]));
  }
  co_return out;
}

bool is_data_image_url(std::string_view url) {
  constexpr std::string_view prefix = "data:image/";
  if (url.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != prefix[i]) return false;
  }
  return true;
}

// The artifact's own policy forbids plugin content ("object-src 'none'"), so an object or embed would show
// a blank box where the page showed its resource. One whose resource was embedded as an image becomes an
// image of that resource with the same attributes (its size included); the others stay as they are,
// inert. Returns how many stayed inert.
std::size_t show_embedded_images(document::Document& doc) {
  std::vector<document::NodeId> owners;
  for (document::NodeId id : doc.walk()) {
    const document::Node& node = doc.nodes[id];
    if (node.is_html_element("object") || node.is_html_element("embed")) owners.push_back(id);
  }
  std::size_t inert = 0;
  for (document::NodeId id : owners) {
    document::ElementData& element = *doc.nodes[id].element();
    const bool object = element.name.is_html("object");
    const auto source = document::attribute_value(element.attrs, object ? "data" : "src");
    if (!source) continue;  // nothing of its own to show: its fallback content is what the page showed
    // Fallback content holds references of its own that the manifest counts: such an owner stays.
    bool fallback = false;
    for (document::NodeId child : doc.nodes[id].children) {
      const document::ElementData* e = doc.nodes[child].element();
      fallback = fallback || (e != nullptr && !e->name.is_html("param"));
    }
    if (fallback || !is_data_image_url(*source)) {
      ++inert;
      continue;
    }
    const document::Text url(*source);
    std::erase_if(element.attrs, [](const document::Attribute& a) {
      if (a.name.ns != document::Namespace::None || !a.name.prefix.empty()) return false;
      const std::string_view local = a.name.local_name;
      return local == "data" || local == "src" || local == "type" || local == "typemustmatch" || local == "name" ||
             local == "form" || local == "codebase" || local == "classid";
    });
    element.attrs.push_back({document::QualifiedName::plain("src"), url});
    element.name = document::QualifiedName::html("img");
    const std::vector<document::NodeId> children = doc.nodes[id].children;
    for (document::NodeId child : children) doc.detach(child);
  }
  return inert;
}

}  // namespace

model::Result<void> apply_inline_frame_replacements(document::Document& doc,
                                                    const std::vector<document::InlineFrame>& frames,
                                                    const InlineFrameReplacements& replacements) {
  for (const auto& frame : frames) {
    auto found = replacements.find(frame.node);
    if (found != replacements.end()) {
      KESTRANE_TRY(doc.replace_inline_frame(frame, found->second.html, found->second.frame_id));
    } else {
      KESTRANE_TRY(doc.replace_inline_frame(frame, frame.srcdoc, std::nullopt));
    }
  }
  return {};
}

model::Result<std::string> serialize_frame_document(const document::Document& doc) {
  if (!doc.contains(doc.root)) return std::string();
  base::BufferSink sink;
  for (document::NodeId child : doc.nodes[doc.root].children) {
    if (!document::serialize_node(doc, child, nullptr, sink)) {
      return base::err(KestraneError("kestrane.artifact.serialize", "frame could not be serialized: write failed"));
    }
  }
  std::string text = std::move(sink).take();
  if (auto bad = base::utf8_validate(text)) {
    return base::err(KestraneError("kestrane.artifact.serialize", "frame is not UTF-8: " + bad->message()));
  }
  return text;
}

asio::awaitable<model::Result<std::string>> render_frame_document(std::string html, base::Url base,
                                                                  const RenderContext& context, ResourceState& state,
                                                                  std::uint64_t frame, std::uint16_t depth) {
  const auto& limits = context.request.limits;

  // One parse serves every pass up to discovery; a pass that changes the document has it read back.
  std::optional<document::Document> doc(document::Document::parse(html));
  if (embed_inert_template_frames(*doc)) KESTRANE_CO_TRY(reparse_changed(*doc, html));
  KESTRANE_CO_TRY_ASSIGN(const bool emptied, co_await embed_frames_without_document(*doc, base, context, state, frame));
  if (emptied) KESTRANE_CO_TRY(reparse_changed(*doc, html));

  // Inline frames the browser did not capture on their own.
  std::vector<document::InlineFrame> inline_frames = doc->inline_frames();
  InlineFrameReplacements replacements;
  for (const auto& inline_frame : inline_frames) {
    if (inline_frame.has_frame_id) continue;
    const bool in_template = inside_inert_template(*doc, inline_frame.node);
    if (in_template && state.template_frames == std::numeric_limits<std::uint32_t>::max() - state.frames_at_start) {
      co_return base::err(KestraneError("kestrane.frame.limit", "frame identifiers are exhausted"));
    }
    if (depth == std::numeric_limits<std::uint16_t>::max()) {
      co_return base::err(KestraneError("kestrane.frame.depth", "frame depth exceeds the supported numeric range"));
    }
    if (depth >= limits.frame_depth) {
      co_return base::err(KestraneError("kestrane.frame.depth", "frame depth exceeds the configured limit")
                              .with_detail("depth", static_cast<std::uint16_t>(depth + 1))
                              .with_detail("limit", limits.frame_depth));
    }
    base::Url frame_base = base;
    if (inline_frame.base_url) {
      auto parsed_base = base::Url::parse(*inline_frame.base_url);
      if (!parsed_base) {
        co_return base::err(KestraneError(
            "kestrane.collector.base_url",
            "collector returned an invalid frame base URL: " + base::url_error_message(parsed_base.error())));
      }
      frame_base = std::move(*parsed_base);
    }
    const std::uint64_t nodes = count_nodes(document::Document::parse(inline_frame.srcdoc));
    auto child_id = state.take_frame_id();
    if (!child_id) {
      co_return base::err(KestraneError("kestrane.frame.limit", "frame identifiers are exhausted"));
    }
    if (in_template) ++state.template_frames;
    context.job.emit(event::FrameCollected{*child_id, nodes});
    KESTRANE_CO_TRY_ASSIGN(std::string rendered, co_await render_frame_document(inline_frame.srcdoc, frame_base,
                                                                                context, state, *child_id, depth + 1));
    replacements.emplace(inline_frame.node, InlineFrameReplacement{std::move(rendered), *child_id});
  }

  // First discovery and numbering: every reference is numbered before any is loaded.
  std::vector<NumberedReference> numbered;
  {
    KESTRANE_CO_TRY(apply_inline_frame_replacements(*doc, inline_frames, replacements));
    KESTRANE_CO_TRY_ASSIGN(const std::uint64_t remaining, state.remaining_resources());
    KESTRANE_CO_TRY_ASSIGN(auto discovered, document::discover_document_resources_bounded(*doc, base, remaining));
    numbered.reserve(discovered.resources.size());
    for (auto& reference : discovered.resources) {
      KESTRANE_CO_TRY(state.count_resource());
      bump(state.summary.discovered);
      KESTRANE_CO_TRY_ASSIGN(const ResourceId id, state.take_resource_id());
      context.job.emit(event::ResourceDiscovered{id});
      const bool external_use = document::is_external_svg_use(*doc, discovered, reference.id);
      numbered.push_back(NumberedReference{std::move(reference), id, external_use});
    }
  }
  // The tree is not held while resources load: it is read again from the text afterwards.
  if (!numbered.empty()) doc.reset();

  const std::size_t width = std::max<std::size_t>(limits.concurrent_resources, 1);
  std::map<document::ResourceId, std::string> texts;
  for (std::size_t start = 0; start < numbered.size(); start += width) {
    const std::size_t end = std::min(numbered.size(), start + width);
    const std::vector<NumberedReference> group(numbered.begin() + static_cast<std::ptrdiff_t>(start),
                                               numbered.begin() + static_cast<std::ptrdiff_t>(end));
    PrefetchedLoads prefetched = co_await prefetch_resources(context, state, group);
    ResourceResolver resolver(context, state, frame, std::move(prefetched));
    for (const auto& item : group) {
      auto url = base::Url::parse(item.reference.url);
      model::Result<std::string> text =
          base::err(KestraneError("kestrane.resource.url", "discovered resource URL does not parse"));
      if (url && item.external_use) {
        // Embedded as a data: URL the icon would vanish without a word; it is a missing resource instead.
        text = resolver.missing(*url, item.reference.kind, item.id,
                                KestraneError("kestrane.resource.rewrite",
                                              "an SVG use element cannot show another file from an offline artifact"));
      } else if (url) {
        text = co_await resolver.resolve(std::move(*url), item.id, 0, item.reference.kind);
      } else {
        text = resolver.missing(base::Url(), item.reference.kind, item.id, std::move(text).error());
      }
      if (!text) co_return base::err(std::move(text).error());
      texts.emplace(item.reference.id, std::move(*text));
    }
  }

  if (!doc) {
    doc.emplace(document::Document::parse(html));
    KESTRANE_CO_TRY(apply_inline_frame_replacements(*doc, inline_frames, replacements));
  }
  KESTRANE_CO_TRY_ASSIGN(auto again, document::discover_document_resources_bounded(*doc, base, numbered.size()));
  if (again.resources.size() != numbered.size()) {
    co_return base::err(
        KestraneError("kestrane.resource.rewrite", "document resource inventory changed before rewriting"));
  }
  KESTRANE_CO_TRY(again.rewrite(*doc, texts));
  if (const std::size_t inert = show_embedded_images(*doc); inert > 0) {
    state.warn(
        context.job,
        model::CaptureWarning{"kestrane.object.inert",
                              fmt::format("{} object or embed element(s) hold content the artifact cannot show", inert),
                              model::FrameId{frame}, std::nullopt, std::nullopt});
  }
  co_return serialize_frame_document(*doc);
}

}  // namespace kestrane::core::pipeline
