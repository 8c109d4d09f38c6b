/*
 * Lets derived formats come only from HTML whose offline verification report vouches for exactly
 * those bytes; the private constructor leaves from_static_proof as the only way in.
 */
#include "core/offline/proven_artifact.hpp"

#include "model/error/error.hpp"

namespace kestrane::core::offline {

model::Result<OfflineHtmlArtifact> OfflineHtmlArtifact::from_static_proof(document::VerifiedHtmlProof proof,
                                                                          model::VerificationReport report) {
  // Every condition must hold: one flipped digest bit, an extra byte, a single network request or
  // another schema refuses.
  const bool accepted = report.schema_version == 2 && report.mode == model::policy::VerificationMode::Offline &&
                        report.bytes == proof.html.size() && report.artifact_sha256 == proof.sha256 &&
                        report.network_requests == 0;
  if (!accepted)
    return base::err(model::KestraneError("kestrane.verification.record",
                                          "representation source requires successful offline HTML verification"));
  return OfflineHtmlArtifact(std::move(proof), std::move(report));
}

}  // namespace kestrane::core::offline
