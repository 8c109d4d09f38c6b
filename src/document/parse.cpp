#include "document/document.hpp"
#include "document/tokenizer.hpp"
#include "document/tree_builder.hpp"

namespace kestrane::document {

Document Document::parse(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const std::string input = detail::preprocess_input(bytes);
  Document doc;
  // Typical markup yields roughly one node per 40 bytes; reserving avoids most regrowth of the arena.
  doc.nodes.reserve(input.size() / 40 + 16);
  detail::TreeBuilder builder(doc);
  detail::Tokenizer tokenizer(input, builder);
  builder.set_tokenizer(&tokenizer);
  tokenizer.run();
  return doc;
}

}  // namespace kestrane::document
