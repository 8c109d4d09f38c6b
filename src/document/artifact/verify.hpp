// The static verifier: proves, without a browser, that bytes are a self-contained HTML artifact of this
// system — one consistent manifest, the exact content security policy, well-formed page and frame
// documents, no active content, and every rendering resource embedded and accounted for.
//
//   auto report = verify_static(bytes);             // model::Result<model::VerificationReport>
//   auto verified = verify_html_with_state_restoration(bytes, true);   // manifest, report and the tree
//
// Artifacts are untrusted input: every walk is iterative, embedded resources nest at most 64 container
// levels, and frame documents are parsed only while the manifest's frame count allows.
// Thread safety: pure functions; any thread, concurrently.
#pragma once

#include <string_view>

#include "document/document.hpp"
#include "model/id/content_digest.hpp"
#include "model/manifest/manifest.hpp"
#include "model/receipt/receipt.hpp"
#include "model/result.hpp"

namespace kestrane::document {

struct VerifiedHtmlProof {
  model::ArtifactManifest manifest;
  model::VerificationReport report;
  std::string_view html;  // the verified bytes (borrowed)
  model::ContentDigest sha256;
};

struct VerifiedHtml {
  VerifiedHtmlProof proof;
  Document document;
};

// `state_restoration`: true for the normal artifact, false for the sandboxed variant. The result
// borrows `bytes`.
model::Result<VerifiedHtml> verify_html_with_state_restoration(std::string_view bytes, bool state_restoration);
model::Result<model::VerificationReport> verify_static(std::string_view bytes);
model::Result<model::VerificationReport> verify_static_sandboxed(std::string_view bytes);

}  // namespace kestrane::document
