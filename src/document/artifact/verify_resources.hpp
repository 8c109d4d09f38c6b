// Embedded-resource rules of the static verifier: every rendering reference is a data: URL whose bytes
// are counted by (digest, media type, length); stylesheets, HTML and SVG are searched for references of
// their own, up to 64 container levels; after the walk the counts are reconciled with the manifest.
//
// Thread safety: pure functions over state owned by one verification; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "base/url/url.hpp"
#include "document/document.hpp"
#include "model/id/content_digest.hpp"
#include "model/manifest/manifest.hpp"
#include "model/result.hpp"

namespace kestrane::document {

struct ContentKey {
  model::ContentDigest digest;
  std::string media_type;  // normalised
  std::uint64_t length = 0;
  friend auto operator<=>(const ContentKey&, const ContentKey&) = default;
};

struct ResourceTally {
  std::uint32_t references = 0;
  std::map<ContentKey, std::uint32_t> observed;
};

// "file:///kestrane-artifact.html": references in artifact documents resolve against it.
const base::Url& verification_base_url();

// Discovers the document's references and validates each at depth 0.
model::Result<void> validate_document_references(const Document& doc, ResourceTally& tally);
// `url` is the serialisation of a resolved absolute URL.
model::Result<void> validate_embedded_resource(std::string_view url, ResourceTally& tally, std::uint32_t depth);
// The reference count and the observed bytes against the manifest's records and failed resources.
model::Result<void> reconcile_resources(const ResourceTally& tally, const model::ArtifactManifest& manifest);

}  // namespace kestrane::document
