// Named character references of HTML (name without the leading "&", replacement text in UTF-8).
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrane::document::detail {

struct NamedReference {
  std::string_view name;
  std::string_view value;
};

// Sorted by name in byte order.
extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;

}  // namespace kestrane::document::detail
