/*
 * Checks that every rendering reference in an artifact document is an embedded data: URL, and
 * tallies the bytes it finds. validate_document_references discovers a document's references and
 * passes each one to validate_embedded_resource. That function decodes the body and records one
 * observation keyed by digest, normalised media type and length. For CSS, HTML and SVG bodies it
 * also discovers their own references and validates them one level deeper. The caller's
 * ResourceTally is the only shared state. reconcile_resources compares that tally with the
 * manifest, so it must run after every document has been walked.
 */
#include "document/artifact/verify_resources.hpp"

#include "base/bytes/sha256.hpp"
#include "base/url/data_url.hpp"
#include "base/utf8.hpp"
#include "document/artifact/fallback.hpp"
#include "document/artifact/verify_active_content.hpp"
#include "document/css/references.hpp"
#include "document/transform/discover.hpp"

namespace kestrane::document {

namespace {

using model::KestraneError;

// Passed as the discovery bound so that discovery stops at no count; the reference total is
// limited separately by count_reference.
constexpr std::uint64_t kNoLimit = UINT64_MAX;
// Containers are searched at depths 0 through 63, which is 64 levels. A CSS, HTML or SVG body
// reached at depth 64 is refused, but a non-container at that depth still passes.
constexpr std::uint32_t kMaxContainerDepth = 63;

// Refuses instead of incrementing when the total already holds UINT32_MAX, so the count can never
// wrap around to a small value that happens to match the manifest.
model::Result<void> count_reference(ResourceTally& tally) {
  if (tally.references == UINT32_MAX) {
    return base::err(KestraneError("kestrane.verification.resource_summary",
                                   "artifact resource reference count exceeds the supported range"));
  }
  ++tally.references;
  return {};
}

// True when any element in the tree is an HTML iframe or frame with a srcdoc attribute, whatever
// its value. Ids from the walk that the document does not contain are skipped.
bool has_inline_frame(const Document& doc) {
  for (NodeId id : doc.walk()) {
    if (!doc.contains(id)) continue;
    const ElementData* e = doc.nodes[id].element();
    if (e != nullptr && (e->name.is_html("iframe") || e->name.is_html("frame")) &&
        attribute_value(e->attrs, "srcdoc")) {
      return true;
    }
  }
  return false;
}

// Each URL is counted before it is validated, so a reference that then fails has already been
// counted. The depth given here applies to every URL in the list: 0 for a document's own
// references, and the container's depth plus one for references found inside a container.
model::Result<void> validate_found(const std::vector<std::string>& urls, ResourceTally& tally, std::uint32_t depth) {
  for (const std::string& url : urls) {
    KESTRANE_TRY(count_reference(tally));
    KESTRANE_TRY(validate_embedded_resource(url, tally, depth));
  }
  return {};
}

// Discovers every rendering reference with no bound, resolving against the fixed verification
// base, and moves the URL strings out. A discovery failure becomes a reference error carrying the
// caller's text, with the discovery error attached as its source.
model::Result<std::vector<std::string>> document_references(const Document& doc, const char* failure) {
  auto found = discover_document_resources_bounded(doc, verification_base_url(), kNoLimit);
  if (!found) {
    return base::err(KestraneError("kestrane.verification.reference", failure).with_source(std::move(found).error()));
  }
  std::vector<std::string> urls;
  urls.reserve(found->resources.size());
  for (DiscoveredDocumentResource& r : found->resources) urls.push_back(std::move(r.url));
  return urls;
}

}  // namespace

// The URL is parsed once, on the first call, and kept for the rest of the process.
const base::Url& verification_base_url() {
  static const base::Url url = *base::Url::parse("file:///kestrane-artifact.html");
  return url;
}

model::Result<void> validate_document_references(const Document& doc, ResourceTally& tally) {
  KESTRANE_TRY_ASSIGN(auto urls, document_references(doc, "artifact contains an invalid rendering resource reference"));
  return validate_found(urls, tally, 0);
}

// The caller has already counted `url` itself; this function counts only the references it finds
// inside a container body, through validate_found. Every decodable data: URL adds an observation,
// even one whose depth is then refused.
model::Result<void> validate_embedded_resource(std::string_view url, ResourceTally& tally, std::uint32_t depth) {
  // Serialised URLs have a lower-case scheme.
  if (!url.starts_with("data:")) {
    return base::err(KestraneError("kestrane.verification.external_reference",
                                   "artifact contains a render-fetch reference that is not embedded"));
  }
  // A URL with no comma fails here, with the parser's message appended, for example "data URL has
  // no comma".
  auto parts = base::process_data_url(url);
  if (!parts) {
    return base::err(KestraneError("kestrane.verification.embedded_resource",
                                   "artifact contains a malformed data resource: " + parts.error()));
  }
  // Normalised in the same way as the manifest side in reconcile_resources, so equal contents
  // produce equal keys.
  const std::string media_type = normalize_media_type(parts->mime_type);
  auto body = base::decode_data_url_body(std::move(parts).value());
  if (!body) {
    return base::err(KestraneError("kestrane.verification.embedded_resource",
                                   "artifact contains a malformed data resource body: " + body.error().message()));
  }
  const std::string& bytes = *body;
  // Identical bytes under the same normalised type share one key. A count of 2 means two
  // references, and reconcile_resources must match it with two records or fallbacks.
  ++tally.observed[ContentKey{model::ContentDigest(base::sha256(bytes)), media_type, bytes.size()}];

  const bool css = media_type == "text/css";
  const bool html = media_type == "text/html" || media_type == "application/xhtml+xml";
  const bool svg = media_type == "image/svg+xml";
  // Any other type, such as an image, has no references of its own to follow.
  if (!css && !html && !svg) return {};
  if (depth > kMaxContainerDepth) {
    return base::err(KestraneError("kestrane.verification.embedded_resource",
                                   "embedded resource nesting exceeds the verification limit"));
  }
  std::vector<std::string> urls;
  if (css) {
    // CSS discovery reads the bytes as text, so they are validated as UTF-8 first, and the
    // validator's detail is appended to the error.
    if (auto bad = base::utf8_validate(bytes)) {
      return base::err(KestraneError("kestrane.verification.embedded_resource",
                                     "embedded stylesheet is not UTF-8: " + bad->message()));
    }
    auto sheet = css::discover_css_resources_bounded(bytes, verification_base_url(), kNoLimit);
    if (!sheet) {
      return base::err(
          KestraneError("kestrane.verification.reference", "embedded stylesheet contains an invalid resource reference")
              .with_source(std::move(sheet).error()));
    }
    for (css::DiscoveredCssResource& r : sheet->resources) urls.push_back(std::move(r.url));
  } else {
    // HTML and SVG bodies both go through the HTML parser; only HTML is checked for srcdoc frames,
    // and only SVG must have an SVG root.
    const Document doc = Document::parse(bytes);
    if (html && has_inline_frame(doc)) {
      return base::err(KestraneError("kestrane.verification.embedded_resource",
                                     "embedded HTML resources cannot contain nested frames"));
    }
    if (svg && !doc.find_svg_root()) {
      return base::err(
          KestraneError("kestrane.verification.embedded_resource", "embedded SVG has no root SVG element"));
    }
    // Active-content rules apply inside embedded documents too, for example to scripts and to
    // artifact-owned element ids.
    KESTRANE_TRY(validate_unowned_content(doc));
    KESTRANE_TRY_ASSIGN(urls, document_references(doc, html ? "embedded HTML contains an invalid resource reference"
                                                            : "embedded SVG contains an invalid resource reference"));
  }
  return validate_found(urls, tally, depth + 1);
}

// Runs three checks in order. First, the raw reference total must equal the manifest's discovered
// count. Second, each embedded record's key must be observed at least as many times as records
// name it, and matched counts are consumed from a copy of the tally. Third, every leftover
// observation must be an empty fallback, and the leftovers must sum to the failed count.
model::Result<void> reconcile_resources(const ResourceTally& tally, const model::ArtifactManifest& manifest) {
  if (tally.references != manifest.resources.discovered) {
    return base::err(KestraneError("kestrane.verification.resource_summary",
                                   "artifact resource reference count does not match its manifest"));
  }
  std::map<ContentKey, std::uint32_t> expected;
  for (const model::ResourceRecord& record : manifest.resource_records) {
    if (const auto* e = std::get_if<model::EmbeddedOutcome>(&record.outcome.value)) {
      ++expected[ContentKey{e->digest, normalize_media_type(e->media_type), e->bytes}];
    }
  }
  // Copied because matched counts are subtracted and the tally is const.
  std::map<ContentKey, std::uint32_t> observed = tally.observed;
  // Example: two manifest records for the same PNG need an observed count of at least 2 for that
  // key. An observed count of 3 leaves 1, which must then be a fallback.
  for (const auto& [key, count] : expected) {
    auto it = observed.find(key);
    if (it == observed.end() || it->second < count) {
      return base::err(KestraneError("kestrane.verification.embedded_resource",
                                     "embedded resource bytes do not match their manifest digest records"));
    }
    it->second -= count;
  }
  // What is left must be the empty fallbacks of resources that failed.
  static const std::vector<ContentKey> fallbacks = [] {
    std::vector<ContentKey> keys;
    for (std::string_view url : empty_resource_data_urls()) {
      auto parts = base::process_data_url(url);
      std::string media = normalize_media_type(parts->mime_type);
      auto bytes = base::decode_data_url_body(std::move(parts).value());
      keys.push_back(ContentKey{model::ContentDigest(base::sha256(*bytes)), std::move(media), bytes->size()});
    }
    return keys;
  }();
  std::uint32_t fallback_total = 0;
  for (const auto& [key, count] : observed) {
    if (count == 0) continue;
    bool is_fallback = false;
    // A leftover key that matches no fallback is content the manifest does not account for.
    for (const ContentKey& f : fallbacks) is_fallback = is_fallback || f == key;
    if (!is_fallback) {
      return base::err(KestraneError("kestrane.verification.embedded_resource",
                                     "artifact contains embedded bytes with no resource outcome"));
    }
    // Checked before the addition so the total cannot wrap past UINT32_MAX.
    if (count > UINT32_MAX - fallback_total) {
      return base::err(KestraneError("kestrane.verification.embedded_resource",
                                     "embedded fallback count exceeds the supported range"));
    }
    fallback_total += count;
  }
  // Example: two fallback images with failed = 2 pass. One recorded PNG plus one fallback with
  // failed = 1 pass. Two copies of the PNG with one record leave a PNG that is no fallback, and
  // that is refused at the earlier check.
  if (fallback_total != manifest.resources.failed) {
    return base::err(KestraneError("kestrane.verification.embedded_resource",
                                   "embedded fallbacks do not match failed resource outcomes"));
  }
  return {};
}

}  // namespace kestrane::document
