// The captured scroll position of a document, recorded on its root html element where the state
// restoration script and the verifier find it.
// Thread safety: changes a document owned by the caller.
#pragma once

#include <string_view>
#include <vector>

#include "document/document.hpp"

namespace kestrane::document {

// Removes every no-namespace attribute of this local name and appends one with the value at the end.
void set_attribute(std::vector<Attribute>& attrs, std::string_view local_name, std::string_view value);

// "data-kestrane-scroll-x" and "data-kestrane-scroll-y" on the first HTML html element, the texts as given.
// Fails with "kestrane.transform.document" when there is no such element.
model::Result<void> set_document_scroll_state(Document& doc, std::string_view x, std::string_view y);

}  // namespace kestrane::document
