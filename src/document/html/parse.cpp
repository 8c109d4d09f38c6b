#include <algorithm>

#include "document/document.hpp"
#include "document/html/tokenizer.hpp"
#include "document/html/tree_builder.hpp"

namespace kestrane::document {

Document Document::parse(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string decoded;
  std::string_view input = bytes;
  if (detail::preprocessed_prefix(bytes) != bytes.size()) {
    decoded = detail::preprocess_input(bytes);
    input = decoded;
  }
  Document doc;
  // Every node but a few implied ones starts at a "<" or is the text after one, and most pages have far
  // fewer text nodes than tags: reserving from the count of "<" avoids regrowing (and copying) the arena.
  // A "<" need not start a node (script text may be nothing else), so the reservation is also held to
  // one node per kBytesPerNode input bytes; a page denser than that grows the arena as it goes.
  constexpr std::size_t kBytesPerNode = 8;
  const std::size_t tags = static_cast<std::size_t>(std::count(input.begin(), input.end(), '<'));
  doc.nodes.reserve(std::min(tags + tags / 2, input.size() / kBytesPerNode) + 16);
  detail::TreeBuilder builder(doc);
  detail::Tokenizer tokenizer(input, builder);
  builder.set_tokenizer(&tokenizer);
  tokenizer.run();
  return doc;
}

}  // namespace kestrane::document
