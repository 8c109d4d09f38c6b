// Crash recovery: brings every root an interrupted transaction left in a namespace to a final state,
// rolling back, finalising or discarding it according to its newest valid journal snapshot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/error.hpp"
#include "storage/transaction/journal.hpp"
#include "storage/transaction/plan.hpp"

namespace kestrane::storage {

Error recovery_error(const std::string& root, std::optional<JournalPhase> phase, bool commit_complete,
                     bool rollback_complete, std::vector<std::string> failures);
Error recovery_io_error(const std::string& path, std::string_view context, const fs::IoError& io);

model::Result<void> recover_pending_transactions(const TransactionNamespace& ns, const TransactionLimits& limits);
// Undoes the output-directory changes of one transaction, then removes its root.
model::Result<void> rollback_transaction(const std::string& output_directory, const std::string& root,
                                         const TransactionJournal& journal, const TransactionLimits& limits);
// Checks the committed outputs once more, then removes the root.
model::Result<void> finalize_committed(const std::string& output_directory, const std::string& root,
                                       const TransactionJournal& journal, const TransactionLimits& limits);

model::Result<void> ensure_parent_and_move(const std::string& from, const std::string& to);
model::Result<bool> directory_is_empty(const std::string& path);

}  // namespace kestrane::storage
