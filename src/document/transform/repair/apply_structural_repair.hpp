// Installs the structural repair program next to the repair record the in-page collector left in a
// captured document, after checking the record.
// Thread safety: changes a document owned by the caller.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "document/document.hpp"
#include "model/result.hpp"

namespace kestrane::document {

// HTML script elements, in walk order, whose id equals `id` and, when given, whose type equals `type`
// (both exact).
std::vector<NodeId> matching_scripts(const Document& doc, std::string_view id, std::optional<std::string_view> type);

// True when the program was installed (as the last child of head, replacing earlier copies); false when
// the document holds no repair record. A second record, a malformed or invalid record, or a missing head
// fail with "kestrane.transform.structural_repair" and leave the document unchanged.
model::Result<bool> apply_structural_repair(Document& doc);

}  // namespace kestrane::document
