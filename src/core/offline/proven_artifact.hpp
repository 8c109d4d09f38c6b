// OfflineHtmlArtifact: HTML bytes that passed the static checks together with a successful offline
// verification report for exactly those bytes; the only accepted source of derived formats.
//
// Thread safety: a value; any thread.
#pragma once

#include "document/artifact/verify.hpp"
#include "model/receipt/receipt.hpp"
#include "model/result.hpp"

namespace kestrane::core::offline {

class OfflineHtmlArtifact {
 public:
  // Accepts the proof only with a report of schema 2, mode offline, the proof's byte count and digest,
  // and no network request; otherwise "kestrane.verification.record". Consumes the proof either way.
  static model::Result<OfflineHtmlArtifact> from_static_proof(document::VerifiedHtmlProof proof,
                                                              model::VerificationReport report);

  const document::VerifiedHtmlProof& proof() const { return proof_; }
  const model::VerificationReport& report() const { return report_; }

 private:
  OfflineHtmlArtifact(document::VerifiedHtmlProof proof, model::VerificationReport report)
      : proof_(std::move(proof)), report_(std::move(report)) {}
  document::VerifiedHtmlProof proof_;
  model::VerificationReport report_;
};

}  // namespace kestrane::core::offline
