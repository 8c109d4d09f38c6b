// Resolution of one resource reference into what the offline artifact keeps in its place: the
// content as a base64 data URL (the reference's fragment kept), or, for a resource that cannot be
// embedded under the missing-resources policy "warn", an empty placeholder of its kind. Stylesheets,
// SVG images and HTML documents have their own references resolved first (nested resolutions, one
// after another, in discovery order), with depth limits and cycle checks per kind.
//
// Every resource failure that is not a capture-wide limit ("kestrane.resource.limit") goes through
// `missing`, which records the failed outcome and applies the policy; limits end the capture.
//
// Thread safety: one resolver and the state it borrows are used by one task; nothing inside a
// resolution runs concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url/url.hpp"
#include "browser/interfaces.hpp"
#include "core/capture_service/progress.hpp"
#include "core/pipeline/resource_materialization.hpp"
#include "core/pipeline/resource_state.hpp"
#include "document/transform/discover.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

// What every rendering and resolver of one frame document shares: the page, the browser identifiers
// of the frame that owns the document, the network guard, the request and the job.
struct RenderContext {
  browser::PageSession& page;
  std::string session_id;
  std::string frame_id;
  const browser::NetworkGuard& guard;
  const model::request::CaptureRequest& request;
  JobProgress& job;
};

class ResourceResolver {
 public:
  // `frame` owns every resource resolved here; `prefetched` holds the group's loads made ahead.
  ResourceResolver(const RenderContext& context, ResourceState& state, std::uint64_t frame,
                   PrefetchedLoads prefetched = {});

  // The replacement text for the reference `url` (kept by value: nested resolutions outlive the
  // caller's text), numbered `id`, at nesting `depth`.
  boost::asio::awaitable<model::Result<std::string>> resolve(base::Url url, ResourceId id, std::uint16_t depth,
                                                             document::ResourceKind kind);

  // Records the failed outcome and its progress event; under "fail" returns `error`, under "warn"
  // raises the warning and returns the kind's placeholder.
  model::Result<std::string> missing(const base::Url& url, document::ResourceKind kind, ResourceId id,
                                     model::KestraneError error);

 private:
  struct Loaded {
    std::vector<std::uint8_t> body;
    std::optional<capture::StoredContent> stored;  // while the body is the one loaded
    std::string media_type;
    model::ResourceProvenance provenance;
  };
  enum class Nested : std::uint8_t { Stylesheet, Svg, Html };

  boost::asio::awaitable<model::Result<Loaded>> load(const base::Url& url, ResourceId id, document::ResourceKind kind);
  boost::asio::awaitable<model::Result<Loaded>> load_data_url(const base::Url& url, document::ResourceKind kind);
  boost::asio::awaitable<model::Result<std::string>> process(Nested nested, const base::Url& url, ResourceId id,
                                                             std::uint16_t depth,
                                                             const std::vector<std::uint8_t>& body);
  boost::asio::awaitable<model::Result<std::string>> process_stylesheet(const base::Url& url, ResourceId id,
                                                                        std::uint16_t depth,
                                                                        const std::vector<std::uint8_t>& body);
  boost::asio::awaitable<model::Result<std::string>> process_svg(const base::Url& url, std::uint16_t depth,
                                                                 const std::vector<std::uint8_t>& body);
  boost::asio::awaitable<model::Result<std::string>> process_html(const base::Url& url, std::uint16_t depth,
                                                                  const std::vector<std::uint8_t>& body);
  // Counts, numbers and resolves one nested reference.
  boost::asio::awaitable<model::Result<std::string>> resolve_nested(std::string url, std::uint16_t parent_depth,
                                                                    document::ResourceKind kind);
  boost::asio::awaitable<model::Result<std::string>> record_embedded(const base::Url& url, ResourceId id,
                                                                     Loaded loaded);
  ResourceLoadContext load_context();

  const RenderContext& context_;
  ResourceState& state_;
  std::uint64_t frame_;
  PrefetchedLoads prefetched_;
  std::set<std::string> css_chain_;
  std::set<std::string> svg_chain_;
  std::set<std::string> html_chain_;
};

}  // namespace kestrane::core::pipeline
