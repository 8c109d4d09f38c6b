// Makes a document safe and static: removes scripts (JSON data scripts stay), base elements, refresh and
// policy metas, prohibited links, event-handler attributes and "javascript:" URL attributes. Frame
// documents in "srcdoc" are not entered; each is sanitised on its own.
// Thread safety: changes a document owned by the caller; no shared state.
#pragma once

#include "document/document.hpp"

namespace kestrane::document {

void sanitize_safe_static(Document& doc);

}  // namespace kestrane::document
