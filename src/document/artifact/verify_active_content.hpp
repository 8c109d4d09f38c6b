// Active-content rules of the static verifier: nothing in an artifact may run or navigate, and the
// artifact's reserved element ids appear only on elements of their owned shape.
//
// Thread safety: pure functions; any thread.
#pragma once

#include "document/document.hpp"
#include "model/result.hpp"

namespace kestrane::document {

// "kestrane.verification.active_content" on the first element (document order) that is an executable
// script, misuses an owned id, carries an event handler or a JavaScript URL, or is a base element, a
// meta refresh or a request-triggering link.
model::Result<void> validate_active_content(const Document& doc);
// The same, and no element may carry an owned id at all (embedded HTML and SVG resources).
model::Result<void> validate_unowned_content(const Document& doc);

}  // namespace kestrane::document
