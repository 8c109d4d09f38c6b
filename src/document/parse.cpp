#include <algorithm>

#include "document/document.hpp"
#include "document/tokenizer.hpp"
#include "document/tree_builder.hpp"

namespace kestrane::document {

Document Document::parse(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const std::string input = detail::preprocess_input(bytes);
  Document doc;
  // Every node but a few implied ones starts at a "<" or is the text after one, and most pages have far
  // fewer text nodes than tags: reserving from the count of "<" avoids regrowing (and copying) the arena.
  const std::size_t tags = static_cast<std::size_t>(std::count(input.begin(), input.end(), '<'));
  doc.nodes.reserve(tags + tags / 2 + 16);
  detail::TreeBuilder builder(doc);
  detail::Tokenizer tokenizer(input, builder);
  builder.set_tokenizer(&tokenizer);
  tokenizer.run();
  return doc;
}

}  // namespace kestrane::document
