// Checks a structural repair record before it is installed or accepted in an artifact.
//
// Thread safety: pure function; any thread.
#pragma once

#include "model/repair/repair_tree.hpp"
#include "model/result.hpp"

namespace kestrane::document {

// "kestrane.transform.structural_repair" on: a root that is not the html element with marker "0";
// more than 1,000,000 nodes; a marker that is not 1 to 20 ASCII digits or repeats; a name or
// namespace outside 1..256 bytes; a shadow mode other than "open" or "closed". Iterative.
model::Result<void> validate_repair_tree(const model::repair::StructuralRepairTree& tree);

}  // namespace kestrane::document
