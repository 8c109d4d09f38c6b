// SourceMetadata::from_html and the rules it uses. Documents of inline (srcdoc) frames are parsed and
// walked in place of their owner's position, with one explicit stack for every document: a page nested
// 100,000 elements deep, or frames nested in frames, never deepens the call stack.
#include <memory>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "export/pdf/metadata/model.hpp"

namespace kestrane::exports::pdf::metadata {

namespace {

// Says where a recognised meta content goes. Description and SocialDescription are kept apart so
// that a plain description can win over a social one whatever their order in the page.
enum class Slot {
  MetaTitle,
  Description,
  SocialDescription,
  Rights,
  SiteName,
  Generator,
  Published,
  Modified,
  Authors,
  Keywords,
  KeywordList
};

struct MetaKey {
  std::string_view key;
  Slot slot;
};

// Keys are compared with the lower-cased, trimmed name or property value, so every entry must be
// lower case to match. Several keys share a slot; for keep_first slots, the matching meta that
// comes first in document order wins, not the key listed first.
constexpr MetaKey kMetaKeys[] = {
    {"og:title", Slot::MetaTitle},
    {"dc.title", Slot::MetaTitle},
    {"twitter:title", Slot::MetaTitle},
    {"dcterms.title", Slot::MetaTitle},
    {"citation_title", Slot::MetaTitle},
    {"description", Slot::Description},
    {"dc.description", Slot::Description},
    {"dcterms.description", Slot::Description},
    {"og:description", Slot::SocialDescription},
    {"twitter:description", Slot::SocialDescription},
    {"copyright", Slot::Rights},
    {"dc.rights", Slot::Rights},
    {"dcterms.rights", Slot::Rights},
    {"og:site_name", Slot::SiteName},
    {"generator", Slot::Generator},
    {"date", Slot::Published},
    {"dc.date", Slot::Published},
    {"citation_date", Slot::Published},
    {"dcterms.issued", Slot::Published},
    {"dcterms.created", Slot::Published},
    {"article:published_time", Slot::Published},
    {"citation_publication_date", Slot::Published},
    {"dcterms.modified", Slot::Modified},
    {"article:modified_time", Slot::Modified},
    {"author", Slot::Authors},
    {"dc.creator", Slot::Authors},
    {"article:author", Slot::Authors},
    {"citation_author", Slot::Authors},
    {"dcterms.creator", Slot::Authors},
    {"dc.subject", Slot::Keywords},
    {"article:tag", Slot::Keywords},
    {"dcterms.subject", Slot::Keywords},
    {"keywords", Slot::KeywordList},
    {"news_keywords", Slot::KeywordList},
    {"citation_keywords", Slot::KeywordList},
};

// Normalises a single input in one step; an empty or all-white-space input gives an empty string.
std::string normalized(std::string_view raw, std::size_t maximum) {
  NormalizedText text;
  text.push(raw, maximum);
  return std::move(text.text);
}

// Only the first non-empty normalised value fills a slot; a meta whose content normalises to
// nothing leaves the slot open for a later one.
void keep_first(std::optional<std::string>& slot, std::string_view raw, std::size_t maximum) {
  if (slot) return;
  std::string value = normalized(raw, maximum);
  if (!value.empty()) slot = std::move(value);
}

// Holds the state of the walk. Candidate titles and descriptions are stored separately and chosen
// between only after the walk; fields with a single source are written straight into out.
struct Collected {
  std::optional<std::string> language;
  std::optional<std::string> document_title;
  std::optional<std::string> head_title;
  std::optional<std::string> meta_title;
  std::optional<std::string> description;
  std::optional<std::string> social_description;
  SourceMetadata out;
};

// The text of a title element: its descendant text nodes in order, within the field limit.
std::string title_text(const document::Document& doc, document::NodeId title) {
  // Text nodes of nested elements count too. Because pending_space carries between pushes, space
  // at the end of one text node and at the start of the next collapses into one.
  NormalizedText text;
  for (document::NodeId id : document::DocumentWalk(doc, title)) {
    // Once the limit is reached, push could add nothing more, so the walk stops instead of
    // visiting the rest of a large subtree.
    if (text.characters >= kFieldCharacters) break;
    if (const auto* t = std::get_if<document::TextData>(&doc.nodes[id].data)) text.push(t->contents, kFieldCharacters);
  }
  return std::move(text.text);
}

// Needs a content attribute and a key. The key comes from name, or from property only when name is
// absent; a name that matches no entry does not fall back to property. Matching ignores ASCII case
// and surrounding white space, so " OG:Title " matches og:title.
void read_meta(Collected& c, const document::ElementData& element) {
  const auto content = attribute(element.attrs, "content");
  if (!content) return;
  auto key = attribute(element.attrs, "name");
  if (!key) key = attribute(element.attrs, "property");
  if (!key) return;
  const std::string wanted = base::ascii_lower(base::trim_unicode_white_space(*key));
  for (const MetaKey& entry : kMetaKeys) {
    if (entry.key != wanted) continue;
    switch (entry.slot) {
      case Slot::MetaTitle: keep_first(c.meta_title, *content, kFieldCharacters); break;
      case Slot::Description: keep_first(c.description, *content, kFieldCharacters); break;
      case Slot::SocialDescription: keep_first(c.social_description, *content, kFieldCharacters); break;
      case Slot::Rights: keep_first(c.out.rights, *content, kFieldCharacters); break;
      case Slot::SiteName: keep_first(c.out.site_name, *content, kItemCharacters); break;
      case Slot::Generator: keep_first(c.out.generator, *content, kItemCharacters); break;
      case Slot::Published: keep_first(c.out.published_date, *content, kItemCharacters); break;
      case Slot::Modified: keep_first(c.out.modified_date, *content, kItemCharacters); break;
      case Slot::Authors: push_unique(c.out.authors, *content); break;
      case Slot::Keywords: push_unique(c.out.keywords, *content); break;
      // Splits on both ';' and ','. "a; b,,c" gives the pieces "a", " b", "" and "c"; push_unique
      // normalises each and drops the empty one and any repeats, leaving a, b, c.
      case Slot::KeywordList: {
        std::string_view rest = *content;
        for (;;) {
          const auto cut = rest.find_first_of(";,");
          push_unique(c.out.keywords, rest.substr(0, cut));
          if (cut == std::string_view::npos) break;
          rest.remove_prefix(cut + 1);
        }
        break;
      }
    }
    // Keys in the table are distinct, so the search ends at the first match.
    return;
  }
}

}  // namespace

// The room check comes before normalising, and once 128 items are held, later values are silently
// dropped. Duplicates are compared after normalising, so "A  B" and " A B" count as the same
// value.
void push_unique(std::vector<std::string>& list, std::string_view raw) {
  if (list.size() >= kListLimit) return;
  std::string value = normalized(raw, kItemCharacters);
  if (value.empty()) return;
  for (const auto& item : list) {
    if (item == value) return;
  }
  list.push_back(std::move(value));
}

// The 64-byte check applies to the trimmed tag. Empty subtags fail, so "en-", "-en" and "en--US"
// are rejected; "zh-Hant-TW" passes, and "abcdefghi" fails at its ninth letter.
bool language_tag_is_valid(std::string_view text) {
  const std::string_view tag = base::trim_unicode_white_space(text);
  if (tag.empty() || tag.size() > 64) return false;
  std::size_t piece = 0;
  for (char c : tag) {
    if (c == '-') {
      if (piece == 0) return false;
      piece = 0;
      continue;
    }
    // piece counts the characters of the current subtag; because of short-circuiting, a character
    // that is not alphanumeric fails before it is counted.
    if (!base::is_ascii_alnum(static_cast<unsigned char>(c)) || ++piece > 8) return false;
  }
  return piece != 0;
}

// The view is copied into an owned string, so the result stays usable after the document it came
// from is gone.
std::optional<std::string> attribute(const std::vector<document::Attribute>& attributes, std::string_view name) {
  auto value = document::attribute_value(attributes, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Visits the nodes of every document in document order. The first valid html lang wins, even when
// it comes from a frame document, and titles and meta elements are gathered from all documents.
SourceMetadata SourceMetadata::from_html(std::string_view html, const model::ArtifactManifest& manifest) {
  Collected c;
  std::vector<std::unique_ptr<document::Document>> documents;
  // unique_ptr keeps each Document at a fixed address while the vector grows, so the raw pointers
  // already held in Visit entries stay valid.
  documents.push_back(std::make_unique<document::Document>(document::Document::parse(html)));
  struct Visit {
    const document::Document* doc;
    document::NodeId node;
    bool in_head;  // a "head" element is among the node's ancestors
  };
  std::vector<Visit> stack{{documents.front().get(), documents.front()->root, false}};
  while (!stack.empty()) {
    // Copied rather than referenced, because the pushes below may reallocate the stack.
    const Visit visit = stack.back();
    stack.pop_back();
    const document::Node& node = visit.doc->nodes[visit.node];
    const document::ElementData* element = node.element();
    bool child_in_head = visit.in_head;
    if (element != nullptr && element->name.ns == document::Namespace::Html) {
      const std::string_view name = element->name.local_name;
      // Only descendants of head are marked as in head; the head element's own visit keeps the
      // inherited flag.
      if (name == "head") child_in_head = true;
      // A lang that fails language_tag_is_valid is skipped, and a later html element can still
      // supply one.
      if (name == "html" && !c.language) {
        if (auto lang = attribute(element->attrs, "lang"); lang && language_tag_is_valid(*lang)) {
          c.language = std::string(base::trim_unicode_white_space(*lang));
        }
      } else if (name == "title") {
        // An empty title leaves both candidates open. document_title takes the first title
        // anywhere, and head_title only one under a head, so a body title that appears earlier
        // does not displace the head title.
        std::string title = title_text(*visit.doc, visit.node);
        if (!title.empty()) {
          if (!c.document_title) c.document_title = title;
          if (visit.in_head && !c.head_title) c.head_title = std::move(title);
        }
      } else if (name == "meta") {
        read_meta(c, *element);
      }
    }
    // Children go on the stack in reverse so that they come off in document order.
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      stack.push_back({visit.doc, *it, child_in_head});
    }
    // Template contents are pushed after the children, so they come off the stack first and are
    // visited before the element's children.
    if (element != nullptr && element->template_contents) {
      stack.push_back({visit.doc, *element->template_contents, child_in_head});
    }
    // An inline frame's document comes right after its owner element.
    if (element != nullptr && (element->name.is_html("iframe") || element->name.is_html("frame"))) {
      if (auto srcdoc = document::attribute_value(element->attrs, "srcdoc")) {
        documents.push_back(std::make_unique<document::Document>(document::Document::parse(*srcdoc)));
        // The frame document is pushed last, so it is walked before its owner's children and
        // template contents; in_head starts as false because that document has its own head.
        stack.push_back({documents.back().get(), documents.back()->root, false});
      }
    }
  }

  // Title order: a title under head, then any title, then a meta title, then the normalised final
  // URL of the manifest.
  SourceMetadata out = std::move(c.out);
  if (c.head_title)
    out.title = std::move(*c.head_title);
  else if (c.document_title)
    out.title = std::move(*c.document_title);
  else if (c.meta_title)
    out.title = std::move(*c.meta_title);
  else
    out.title = normalized(manifest.source.final_url.str(), kFieldCharacters);
  // With neither description present, the record's description stays absent.
  out.description = c.description ? std::move(c.description) : std::move(c.social_description);
  // The page's lang comes first, then the manifest locale if it is a valid tag, then "und", for
  // which the XMP writer emits no language-tagged alternative.
  if (c.language) {
    out.language = std::move(*c.language);
  } else if (language_tag_is_valid(manifest.environment.locale)) {
    out.language = std::string(base::trim_unicode_white_space(manifest.environment.locale));
  } else {
    out.language = "und";
  }
  return out;
}

}  // namespace kestrane::exports::pdf::metadata
