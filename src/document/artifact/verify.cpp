/*
 * Runs static verification in a fixed order: parse the bytes, read and validate the manifest,
 * refuse structural repair for the sandboxed variant, check the policy, then walk the page and
 * frame documents. A report is built only when every step passes, from the SHA-256 and length of
 * the input bytes. verify_static and verify_static_sandboxed differ only in the flag they pass,
 * and they return just the report.
 */
#include "document/artifact/verify.hpp"

#include "base/bytes/sha256.hpp"
#include "document/artifact/inspect.hpp"
#include "document/artifact/verify_documents.hpp"

namespace kestrane::document {

model::Result<VerifiedHtml> verify_html_with_state_restoration(std::string_view bytes, bool state_restoration) {
  Document doc = Document::parse(bytes);
  KESTRANE_TRY_ASSIGN(model::ArtifactManifest manifest, inspect_document(doc));
  if (!state_restoration && manifest.structural_repair.applied) {
    return base::err(model::KestraneError("kestrane.verification.structural_repair",
                                          "sandboxed artifacts cannot apply structural repair"));
  }
  KESTRANE_TRY(validate_csp(doc, manifest, state_restoration));
  KESTRANE_TRY(validate_artifact_documents(doc, manifest, state_restoration));
  // The digest covers the input bytes exactly as given, not a reserialized tree.
  const model::ContentDigest digest(base::sha256(bytes));
  model::VerificationReport report;
  // These report fields do not depend on the input: schema 2, static mode and zero network
  // requests.
  report.schema_version = 2;
  report.mode = model::policy::VerificationMode::Static;
  report.artifact_sha256 = digest;
  report.bytes = bytes.size();
  report.network_requests = 0;
  return VerifiedHtml{VerifiedHtmlProof{std::move(manifest), report, bytes, digest}, std::move(doc)};
}

model::Result<model::VerificationReport> verify_static(std::string_view bytes) {
  KESTRANE_TRY_ASSIGN(VerifiedHtml verified, verify_html_with_state_restoration(bytes, true));
  return verified.proof.report;
}

model::Result<model::VerificationReport> verify_static_sandboxed(std::string_view bytes) {
  KESTRANE_TRY_ASSIGN(VerifiedHtml verified, verify_html_with_state_restoration(bytes, false));
  return verified.proof.report;
}

}  // namespace kestrane::document
