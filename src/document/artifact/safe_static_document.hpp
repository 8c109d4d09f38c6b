// A captured document made safe and static by the document transform, ready for encoding.
#pragma once

#include "document/document.hpp"

namespace kestrane::document {

struct SafeStaticDocument {
  Document document;
  // The transform installed the structural repair program here or in a nested frame document.
  bool structural_repair_applied = false;
};

}  // namespace kestrane::document
