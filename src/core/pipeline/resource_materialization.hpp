// Between loading a resource and embedding it: loads through the owning frame, bodies streamed into
// the capture's content store and charged to its budget, and the texts and records kept about every
// resource (media type, data URL, record, provenance).
//
// Thread safety: everything runs on the one task that renders a frame document; the context borrows
// the capture's state exclusively for the duration of a call. The pure functions may run anywhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url/url.hpp"
#include "browser/interfaces.hpp"
#include "capture/budget.hpp"
#include "capture/content_store.hpp"
#include "document/transform/discover.hpp"
#include "model/request/request.hpp"
#include "model/resource/resource_record.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

using ResourceId = std::uint32_t;
// Loads started ahead of resolution, by capture-wide resource identifier.
using PrefetchedLoads = std::map<ResourceId, model::Result<browser::LoadedResource>>;

// A copy of `url` without its fragment (no "#" left).
base::Url url_without_fragment(const base::Url& url);

// "data:" + media type + ";base64," + padded standard base64.
std::string data_url(std::string_view media_type, std::span<const std::uint8_t> bytes);

// A well-formed declared type (lower-cased, parameters dropped) wins; otherwise a guess from the
// kind and the URL's path.
std::string effective_media_type(const std::optional<std::string>& declared, document::ResourceKind kind,
                                 const base::Url& url);

// The record of one resource: the requested URL redacted, with the digest of its full text.
model::ResourceRecord resource_record(ResourceId id, std::uint64_t frame_id, const base::Url& url,
                                      model::ResourceOutcome outcome,
                                      std::optional<model::ResourceProvenance> provenance);

model::ResourceProvenance resource_provenance(model::ResourceRetrievalSource source, const base::Url& final_url,
                                              const std::vector<base::Url>& redirects,
                                              std::optional<std::uint16_t> status, std::uint64_t received_bytes);

// The bytes of one resource as they stand in the content store.
struct StoredResourceBytes {
  std::vector<std::uint8_t> bytes;
  capture::StoredContent content;
};

// The capture's content store with its budget.
class ResourceMaterializer {
 public:
  ResourceMaterializer(capture::ContentStore& store, capture::CaptureBudget& budget,
                       const model::policy::CaptureLimits& limits)
      : store_(store), budget_(budget), limits_(limits) {}

  boost::asio::awaitable<model::Result<StoredResourceBytes>> store_body(browser::BodyStream& body);
  boost::asio::awaitable<model::Result<StoredResourceBytes>> store_bytes(std::span<const std::uint8_t> bytes);
  // The load's own entry when given (it must hold exactly these bytes), else a new entry.
  boost::asio::awaitable<model::Result<capture::StoredContent>> commit_bytes(
      std::span<const std::uint8_t> bytes, const std::optional<capture::StoredContent>& stored);

  capture::CaptureBudget& budget() { return budget_; }

 private:
  boost::asio::awaitable<model::Result<StoredResourceBytes>> read_back(capture::StoredContent content);

  capture::ContentStore& store_;
  capture::CaptureBudget& budget_;
  const model::policy::CaptureLimits& limits_;
};

struct FinishedLoad {
  StoredResourceBytes stored;
  std::string media_type;
  model::ResourceProvenance provenance;
};

// The view of a resolver the loading steps use.
struct ResourceLoadContext {
  browser::PageSession& page;
  const std::string& session_id;
  const std::string& frame_id;
  const browser::NetworkGuard& guard;
  const model::request::CaptureRequest& request;
  ResourceMaterializer materializer;
  PrefetchedLoads& prefetched;

  // A blob: (local_file false) or file: resource read through the owning frame, or the prefetched
  // result for `id`.
  boost::asio::awaitable<model::Result<browser::LoadedResource>> load_from_frame(const base::Url& url, ResourceId id,
                                                                                 bool local_file);
  // Stores the body, charges the budget, decides the media type (from the requested URL) and builds
  // the provenance; `source` replaces the loaded resource's own.
  boost::asio::awaitable<model::Result<FinishedLoad>> finish_loaded(
      const base::Url& url, browser::LoadedResource loaded, document::ResourceKind kind,
      std::optional<model::ResourceRetrievalSource> source);
};

// "kestrane.input.remote_file": a remote browser cannot read the coordinator's files.
model::KestraneError remote_file_resource_error();

}  // namespace kestrane::core::pipeline
