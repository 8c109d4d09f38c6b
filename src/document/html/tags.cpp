/*
 * Maps tag names to the Tag enumeration and back, both directions built from the one table kTags.
 * lookup_tag builds, on its first call, buckets indexed by first letter and name length, then
 * compares the name only against the few entries in its bucket. Any name not in the table gives
 * Tag::kUnknown. tag_string builds, on its first call, an array indexed by the enum value. Both
 * tables are function-local statics, so each is built once, and C++11 makes that initialisation
 * thread-safe.
 */
#include "document/html/tags.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace kestrane::document::detail {
namespace {

// Pairs a spelling with its enumerator. Matching is exact bytes, so "foreignObject" matches only
// with its capital O.
struct Entry {
  std::string_view name;
  Tag tag;
};

// Sorted by name in byte order.
constexpr Entry kTags[] = {
    {"a", Tag::kA},
    {"address", Tag::kAddress},
    {"annotation-xml", Tag::kAnnotationXml},
    {"applet", Tag::kApplet},
    {"area", Tag::kArea},
    {"article", Tag::kArticle},
    {"aside", Tag::kAside},
    {"b", Tag::kB},
    {"base", Tag::kBase},
    {"basefont", Tag::kBasefont},
    {"bgsound", Tag::kBgsound},
    {"big", Tag::kBig},
    {"blockquote", Tag::kBlockquote},
    {"body", Tag::kBody},
    {"br", Tag::kBr},
    {"button", Tag::kButton},
    {"caption", Tag::kCaption},
    {"center", Tag::kCenter},
    {"code", Tag::kCode},
    {"col", Tag::kCol},
    {"colgroup", Tag::kColgroup},
    {"dd", Tag::kDd},
    {"desc", Tag::kDesc},
    {"details", Tag::kDetails},
    {"dialog", Tag::kDialog},
    {"dir", Tag::kDir},
    {"div", Tag::kDiv},
    {"dl", Tag::kDl},
    {"dt", Tag::kDt},
    {"em", Tag::kEm},
    {"embed", Tag::kEmbed},
    {"fieldset", Tag::kFieldset},
    {"figcaption", Tag::kFigcaption},
    {"figure", Tag::kFigure},
    {"font", Tag::kFont},
    {"footer", Tag::kFooter},
    {"foreignObject", Tag::kForeignObject},
    {"form", Tag::kForm},
    {"frame", Tag::kFrame},
    {"frameset", Tag::kFrameset},
    {"h1", Tag::kH1},
    {"h2", Tag::kH2},
    {"h3", Tag::kH3},
    {"h4", Tag::kH4},
    {"h5", Tag::kH5},
    {"h6", Tag::kH6},
    {"head", Tag::kHead},
    {"header", Tag::kHeader},
    {"hgroup", Tag::kHgroup},
    {"hr", Tag::kHr},
    {"html", Tag::kHtml},
    {"i", Tag::kI},
    {"iframe", Tag::kIframe},
    {"image", Tag::kImage},
    {"img", Tag::kImg},
    {"input", Tag::kInput},
    {"keygen", Tag::kKeygen},
    {"li", Tag::kLi},
    {"link", Tag::kLink},
    {"listing", Tag::kListing},
    {"main", Tag::kMain},
    {"malignmark", Tag::kMalignmark},
    {"marquee", Tag::kMarquee},
    {"math", Tag::kMath},
    {"menu", Tag::kMenu},
    {"meta", Tag::kMeta},
    {"mglyph", Tag::kMglyph},
    {"mi", Tag::kMi},
    {"mn", Tag::kMn},
    {"mo", Tag::kMo},
    {"ms", Tag::kMs},
    {"mtext", Tag::kMtext},
    {"nav", Tag::kNav},
    {"nobr", Tag::kNobr},
    {"noembed", Tag::kNoembed},
    {"noframes", Tag::kNoframes},
    {"noscript", Tag::kNoscript},
    {"object", Tag::kObject},
    {"ol", Tag::kOl},
    {"optgroup", Tag::kOptgroup},
    {"option", Tag::kOption},
    {"p", Tag::kP},
    {"param", Tag::kParam},
    {"plaintext", Tag::kPlaintext},
    {"pre", Tag::kPre},
    {"rb", Tag::kRb},
    {"rp", Tag::kRp},
    {"rt", Tag::kRt},
    {"rtc", Tag::kRtc},
    {"ruby", Tag::kRuby},
    {"s", Tag::kS},
    {"script", Tag::kScript},
    {"search", Tag::kSearch},
    {"section", Tag::kSection},
    {"select", Tag::kSelect},
    {"small", Tag::kSmall},
    {"source", Tag::kSource},
    {"span", Tag::kSpan},
    {"strike", Tag::kStrike},
    {"strong", Tag::kStrong},
    {"style", Tag::kStyle},
    {"sub", Tag::kSub},
    {"summary", Tag::kSummary},
    {"sup", Tag::kSup},
    {"svg", Tag::kSvg},
    {"table", Tag::kTable},
    {"tbody", Tag::kTbody},
    {"td", Tag::kTd},
    {"template", Tag::kTemplate},
    {"textarea", Tag::kTextarea},
    {"tfoot", Tag::kTfoot},
    {"th", Tag::kTh},
    {"thead", Tag::kThead},
    {"title", Tag::kTitle},
    {"tr", Tag::kTr},
    {"track", Tag::kTrack},
    {"tt", Tag::kTt},
    {"u", Tag::kU},
    {"ul", Tag::kUl},
    {"var", Tag::kVar},
    {"wbr", Tag::kWbr},
    {"xmp", Tag::kXmp},
};

}  // namespace

Tag lookup_tag(std::string_view name) {
  // Buckets by first letter and length hold one to three names each.
  constexpr std::size_t kMaxLength = 16;
  struct Buckets {
    std::vector<const Entry*> b[26][kMaxLength];
  };
  static const Buckets buckets = [] {
    Buckets t;
    // Each entry starts with a lowercase letter and is at most 14 bytes long, so the indexes stay
    // in range. For example, "dir" and "div" share bucket [3][3].
    for (const Entry& e : kTags) t.b[e.name[0] - 'a'][e.name.size()].push_back(&e);
    return t;
  }();
  // Empty names, names of 16 bytes or more, and names whose first byte is not a lowercase letter
  // are rejected before they can index out of range. An upper-case first letter therefore gives
  // kUnknown.
  if (name.empty() || name.size() >= kMaxLength || name[0] < 'a' || name[0] > 'z') return Tag::kUnknown;
  for (const Entry* e : buckets.b[name[0] - 'a'][name.size()]) {
    if (e->name == name) return e->tag;
  }
  return Tag::kUnknown;
}

std::string_view tag_string(Tag tag) {
  static const auto table = [] {
    // Value-initialised, so an enumerator with no table entry maps to a default-constructed, empty
    // view.
    std::array<std::string_view, static_cast<std::size_t>(Tag::kCount)> t{};
    for (const Entry& e : kTags) t[static_cast<std::size_t>(e.tag)] = e.name;
    return t;
  }();
  // The tag must be below Tag::kCount; the index is not checked.
  return table[static_cast<std::size_t>(tag)];
}

}  // namespace kestrane::document::detail
