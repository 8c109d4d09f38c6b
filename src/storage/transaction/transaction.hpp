// Installs every output of one export into one output directory, all or nothing, across crashes:
// stage() recovers earlier transactions, plans, writes and verifies staged copies under the journal;
// commit() installs them (per entry, or by swapping in the whole directory when the export made it).
#pragma once

#include <string>
#include <vector>

#include "model/exports/export_format.hpp"
#include "storage/error.hpp"
#include "storage/payload.hpp"
#include "storage/transaction/journal.hpp"
#include "storage/transaction/plan.hpp"

namespace kestrane::storage {

using model::exports::ExportedArtifact;

class ArtifactTransaction {
 public:
  static model::Result<ArtifactTransaction> stage(const std::string& output_directory, OutputDirectoryOrigin origin,
                                                  ConflictPolicy policy, std::vector<PreparedArtifact> prepared,
                                                  const TransactionLimits& limits);

  // One record per output, in staging order.
  model::Result<std::vector<ExportedArtifact>> commit() &&;

  const std::string& root() const { return root_; }
  CommitMode mode() const { return store_.journal().mode; }
  const std::vector<StagedArtifact>& staged() const { return staged_; }

 private:
  ArtifactTransaction(TransactionNamespace ns, std::string output_directory, std::string root, JournalStore store,
                      std::vector<StagedArtifact> staged, TransactionLimits limits, ConflictPolicy policy)
      : namespace_(std::move(ns)),
        output_directory_(std::move(output_directory)),
        root_(std::move(root)),
        store_(std::move(store)),
        staged_(std::move(staged)),
        limits_(limits),
        policy_(policy) {}

  model::Result<void> verify_before_changes();
  model::Result<void> install();
  Error handle_mutating_failure(Error failure);

  TransactionNamespace namespace_;  // holds the lock until the transaction is destroyed
  std::string output_directory_;
  std::string root_;
  JournalStore store_;
  std::vector<StagedArtifact> staged_;
  TransactionLimits limits_;
  ConflictPolicy policy_;
};

model::Result<std::vector<ExportedArtifact>> build_results(const std::string& output_directory,
                                                           const std::vector<StagedArtifact>& staged);

}  // namespace kestrane::storage
