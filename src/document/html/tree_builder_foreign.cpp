// Foreign content: SVG and MathML elements, their name adjustments, and the tokens read under the rules
// for content in a foreign namespace.
#include "base/ascii.hpp"
#include "document/html/tree_builder.hpp"
#include "document/html/tree_builder_support.hpp"

namespace kestrane::document::detail {

namespace {

// One entry of a name adjustment table: the lower-case spelling a token carries and the mixed-case
// spelling that replaces it.
struct NamePair {
  std::string_view from;
  std::string_view to;
};

// SVG element names that get their mixed case back, keyed by their lower-case token form; names
// not listed keep their token spelling.
constexpr NamePair kSvgTagNames[] = {
    {"altglyph", "altGlyph"},
    {"altglyphdef", "altGlyphDef"},
    {"altglyphitem", "altGlyphItem"},
    {"animatecolor", "animateColor"},
    {"animatemotion", "animateMotion"},
    {"animatetransform", "animateTransform"},
    {"clippath", "clipPath"},
    {"feblend", "feBlend"},
    {"fecolormatrix", "feColorMatrix"},
    {"fecomponenttransfer", "feComponentTransfer"},
    {"fecomposite", "feComposite"},
    {"feconvolvematrix", "feConvolveMatrix"},
    {"fediffuselighting", "feDiffuseLighting"},
    {"fedisplacementmap", "feDisplacementMap"},
    {"fedistantlight", "feDistantLight"},
    {"fedropshadow", "feDropShadow"},
    {"feflood", "feFlood"},
    {"fefunca", "feFuncA"},
    {"fefuncb", "feFuncB"},
    {"fefuncg", "feFuncG"},
    {"fefuncr", "feFuncR"},
    {"fegaussianblur", "feGaussianBlur"},
    {"feimage", "feImage"},
    {"femerge", "feMerge"},
    {"femergenode", "feMergeNode"},
    {"femorphology", "feMorphology"},
    {"feoffset", "feOffset"},
    {"fepointlight", "fePointLight"},
    {"fespecularlighting", "feSpecularLighting"},
    {"fespotlight", "feSpotLight"},
    {"fetile", "feTile"},
    {"feturbulence", "feTurbulence"},
    {"foreignobject", "foreignObject"},
    {"glyphref", "glyphRef"},
    {"lineargradient", "linearGradient"},
    {"radialgradient", "radialGradient"},
    {"textpath", "textPath"},
};

// SVG attribute names restored to mixed case the same way; foreign_attribute consults this table
// only for SVG elements, so "viewbox" on a MathML element stays as it is.
constexpr NamePair kSvgAttributeNames[] = {
    {"attributename", "attributeName"},
    {"attributetype", "attributeType"},
    {"basefrequency", "baseFrequency"},
    {"baseprofile", "baseProfile"},
    {"calcmode", "calcMode"},
    {"clippathunits", "clipPathUnits"},
    {"diffuseconstant", "diffuseConstant"},
    {"edgemode", "edgeMode"},
    {"filterunits", "filterUnits"},
    {"glyphref", "glyphRef"},
    {"gradienttransform", "gradientTransform"},
    {"gradientunits", "gradientUnits"},
    {"kernelmatrix", "kernelMatrix"},
    {"kernelunitlength", "kernelUnitLength"},
    {"keypoints", "keyPoints"},
    {"keysplines", "keySplines"},
    {"keytimes", "keyTimes"},
    {"lengthadjust", "lengthAdjust"},
    {"limitingconeangle", "limitingConeAngle"},
    {"markerheight", "markerHeight"},
    {"markerunits", "markerUnits"},
    {"markerwidth", "markerWidth"},
    {"maskcontentunits", "maskContentUnits"},
    {"maskunits", "maskUnits"},
    {"numoctaves", "numOctaves"},
    {"pathlength", "pathLength"},
    {"patterncontentunits", "patternContentUnits"},
    {"patterntransform", "patternTransform"},
    {"patternunits", "patternUnits"},
    {"pointsatx", "pointsAtX"},
    {"pointsaty", "pointsAtY"},
    {"pointsatz", "pointsAtZ"},
    {"preservealpha", "preserveAlpha"},
    {"preserveaspectratio", "preserveAspectRatio"},
    {"primitiveunits", "primitiveUnits"},
    {"refx", "refX"},
    {"refy", "refY"},
    {"repeatcount", "repeatCount"},
    {"repeatdur", "repeatDur"},
    {"requiredextensions", "requiredExtensions"},
    {"requiredfeatures", "requiredFeatures"},
    {"specularconstant", "specularConstant"},
    {"specularexponent", "specularExponent"},
    {"spreadmethod", "spreadMethod"},
    {"startoffset", "startOffset"},
    {"stddeviation", "stdDeviation"},
    {"stitchtiles", "stitchTiles"},
    {"surfacescale", "surfaceScale"},
    {"systemlanguage", "systemLanguage"},
    {"tablevalues", "tableValues"},
    {"targetx", "targetX"},
    {"targety", "targetY"},
    {"textlength", "textLength"},
    {"viewbox", "viewBox"},
    {"viewtarget", "viewTarget"},
    {"xchannelselector", "xChannelSelector"},
    {"ychannelselector", "yChannelSelector"},
    {"zoomandpan", "zoomAndPan"},
};

// Linear scan with an exact, case-sensitive comparison, so only lower-case input can match. A hit
// returns the table's spelling; a miss returns the input view itself, which then lives no longer
// than the caller's string.
template <std::size_t N>
std::string_view adjust(const NamePair (&table)[N], std::string_view name) {
  for (const NamePair& p : table) {
    if (p.from == name) return p.to;
  }
  return name;
}

}  // namespace

// Attribute name adjustments of foreign content; `ns` is the element's namespace.
Attribute TreeBuilder::foreign_attribute(const TokenAttribute& a, Namespace ns) {
  // The prefix checks below see the name after SVG or MathML adjustment. No adjusted spelling
  // starts with xlink:, xml: or xmlns, so that order never changes which branch matches.
  std::string_view name = a.name;
  if (ns == Namespace::Svg) name = adjust(kSvgAttributeNames, name);
  if (ns == Namespace::MathMl && name == "definitionurl") name = "definitionURL";
  // Prefixed names are split after the colon. "xlink:" is six characters, so "xlink:href" gives
  // prefix "xlink" and local name "href" in the XLink namespace. This applies to whichever
  // namespace is passed.
  static constexpr std::string_view kXlink[] = {"xlink:actuate", "xlink:arcrole", "xlink:href", "xlink:role",
                                                "xlink:show",    "xlink:title",   "xlink:type"};
  for (std::string_view x : kXlink) {
    if (name == x) return Attribute{{Namespace::XLink, intern("xlink"), intern(name.substr(6))}, Text(a.value)};
  }
  // The same split with the four-character "xml:" prefix: "xml:lang" gives local name "lang" in
  // the XML namespace.
  if (name == "xml:lang" || name == "xml:space") {
    return Attribute{{Namespace::Xml, intern("xml"), intern(name.substr(4))}, Text(a.value)};
  }
  // A bare xmlns has no prefix, while xmlns:xlink keeps xmlns as its prefix. Every other name,
  // including other prefixed ones, stays whole with no namespace.
  if (name == "xmlns") return Attribute{{Namespace::Xmlns, {}, intern("xmlns")}, Text(a.value)};
  if (name == "xmlns:xlink") return Attribute{{Namespace::Xmlns, intern("xmlns"), intern("xlink")}, Text(a.value)};
  return Attribute{{Namespace::None, {}, intern(name)}, Text(a.value)};
}

// An SVG or MathML element: attribute names and SVG tag names take their adjusted case.
NodeId TreeBuilder::create_foreign_element_for(const Token& t, Namespace ns) {
  std::vector<Attribute> attrs;
  attrs.reserve(t.attrs.size());
  for (const auto& a : t.attrs) attrs.push_back(foreign_attribute(a, ns));
  std::string_view name = t.name;
  // Only SVG names are adjusted: "clippath" becomes "clipPath" there but stays as it is under
  // MathML. A known tag reuses tag_name's interned name; an unknown one interns the adjusted
  // spelling.
  if (ns == Namespace::Svg) name = adjust(kSvgTagNames, name);
  const Tag tag = lookup_tag(name);
  return create_element(QualifiedName{ns, {}, tag != Tag::kUnknown ? tag_name(tag) : intern(name)}, std::move(attrs),
                        tag);
}

// The element goes where appropriate_place says and is pushed, so it becomes the current node. A
// caller that wants it empty pops it next, as the self-closing case does.
NodeId TreeBuilder::insert_foreign(const Token& t, Namespace ns) {
  Location loc = appropriate_place();
  NodeId el = create_element_for(t, ns);
  insert_at(loc, el);
  push(el);
  return el;
}

// An empty stack of open elements counts as not foreign, and current() is not reached in that
// case.
bool TreeBuilder::foreign_content() { return !open_.empty() && info_[current()].ns != Namespace::Html; }

void TreeBuilder::foreign_token(Token& t) {
  using T = Tag;
  if (t.type == TokenType::Comment) {
    insert_comment(t);
    return;
  }
  if (t.type == TokenType::Doctype) {
    parse_error("unexpected-doctype");
    return;
  }
  const Tag tag = t.tag;
  if (t.type == TokenType::StartTag) {
    // These HTML start tags break out of foreign content. font breaks out only with a color, face
    // or size attribute, matched exactly, so a plain <font> inside <svg> becomes an SVG element.
    const bool breakout =
        one_of(tag, {T::kB,       T::kBig,   T::kBlockquote, T::kBody,   T::kBr,     T::kCenter, T::kCode, T::kDd,
                     T::kDiv,     T::kDl,    T::kDt,         T::kEm,     T::kEmbed,  T::kH1,     T::kH2,   T::kH3,
                     T::kH4,      T::kH5,    T::kH6,         T::kHead,   T::kHr,     T::kI,      T::kImg,  T::kLi,
                     T::kListing, T::kMenu,  T::kMeta,       T::kNobr,   T::kOl,     T::kP,      T::kPre,  T::kRuby,
                     T::kS,       T::kSmall, T::kSpan,       T::kStrong, T::kStrike, T::kSub,    T::kSup,  T::kTable,
                     T::kTt,      T::kU,     T::kUl,         T::kVar}) ||
        (tag == T::kFont && (has_attribute(t, "color") || has_attribute(t, "face") || has_attribute(t, "size")));
    if (breakout) {
      parse_error("unexpected-html-element-in-foreign-content");
      // Pops until the current node is an HTML element or a MathML text or HTML integration point.
      // The current insertion mode then handles the token, so <svg><p> closes the svg and opens an
      // HTML p.
      while (!open_.empty()) {
        NodeId c = current();
        if (info_[c].ns == Namespace::Html || is_mathml_text_ip(c) || is_html_ip(c)) break;
        pop();
      }
      process_in(mode_, t);
      return;
    }
    // Any other start tag takes the current node's namespace, so a <circle> under an SVG element
    // is SVG too. A self-closing tag is popped at once and gets no children.
    const Namespace ns = info_[current()].ns;
    insert_foreign(t, ns);
    if (t.self_closing) pop();
    return;
  }
  if (t.type == TokenType::EndTag) {
    if (tag == T::kBr || tag == T::kP) {
      parse_error("unexpected-html-element-in-foreign-content");
      while (!open_.empty()) {
        NodeId c = current();
        if (info_[c].ns == Namespace::Html || is_mathml_text_ip(c) || is_html_ip(c)) break;
        pop();
      }
      process_in(mode_, t);
      return;
    }
    // A mismatch with the current node's name is reported but does not stop the search below.
    if (!base::ascii_iequals(doc_.nodes[current()].element()->name.local_name.view(), t.name)) {
      parse_error("unexpected-end-tag");
    }
    // Walking down from the current node, the first foreign element whose name matches (ignoring ASCII
    // case; token names are lower case) is closed, unless an HTML element comes first: then the insertion
    // mode handles the token.
    const std::size_t q = open_.last_foreign(t.name);
    // Both are indexes into the open stack, with kNone for no match. Following the rule above, q >
    // h means the matching foreign element lies above every HTML element. That element and
    // everything above it are popped.
    const std::size_t h = open_.last_html();
    if (q != OpenElements::kNone && (h == OpenElements::kNone || q > h)) {
      const NodeId target = open_[q];
      while (current() != target) pop();
      pop();
      return;
    }
    process_in(mode_, t);
  }
}

}  // namespace kestrane::document::detail
