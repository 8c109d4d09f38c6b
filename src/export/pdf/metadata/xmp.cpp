/*
 * Writes a PdfMetadata record as an XMP packet and reads one back. encode_xmp emits a fixed
 * sequence of elements through a small string Writer that escapes every text and attribute value.
 * decode_xmp works in three stages: TreeReader builds a namespace-resolved element tree from a
 * restricted XML subset, and extract pulls each field out of the rdf:Description. The record is
 * then validated, fields that are derived rather than stored are compared with values recomputed
 * from it, and the record is encoded again. That new encoding must equal the input byte for byte,
 * so only packets that encode_xmp itself would produce are accepted.
 */
#include "export/pdf/metadata/xmp.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <utility>

#include "base/utf8.hpp"
#include "model/error/error.hpp"
#include "model/exports/format_table.hpp"

namespace kestrane::exports::pdf::metadata {

namespace {

// When reading, these namespace names are compared with each element's resolved namespace, not
// with its prefix; the exact prefixes are enforced only by the final re-encoding comparison.
constexpr std::string_view kMetaNs = "adobe:ns:meta/";
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kXmpNs = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kPdfNs = "http://ns.adobe.com/pdf/1.3/";
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
// dc:identifier is this prefix followed by the hex of the artifact digest, and decode_xmp rebuilds
// the same string to compare.
constexpr std::string_view kIdentifierPrefix = "urn:kestrane:source-artifact:sha256:";
// Taken from the shared format table, so the writer and the consistency check in decode_xmp use
// the same media type.
std::string_view pdf_media_type() { return model::exports::format_row(model::exports::ArtifactFormat::Pdf).media_type; }

model::KestraneError xmp_error(std::string message) {
  return model::KestraneError("kestrane.export.pdf_metadata", std::move(message));
}

// ---- Writing ----

class Writer {
 public:
  void raw(std::string_view s) { out_ += s; }
  // Replaces the five XML-significant characters with the entity names that resolve_reference maps
  // back. Every other byte, including non-ASCII UTF-8 and control bytes, is copied unchanged.
  void escaped(std::string_view s) {
    for (char c : s) {
      switch (c) {
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '&': out_ += "&amp;"; break;
        case '\'': out_ += "&apos;"; break;
        case '"': out_ += "&quot;"; break;
        default: out_ += c;
      }
    }
  }
  // Attribute values are escaped; element and attribute names are written as given.
  void start(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs = {}) {
    out_ += '<';
    out_ += name;
    for (const auto& [key, value] : attrs) {
      out_ += ' ';
      out_ += key;
      out_ += "=\"";
      escaped(value);
      out_ += '"';
    }
    out_ += '>';
  }
  void end(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }
  void simple(std::string_view name, std::string_view value) {
    start(name);
    escaped(value);
    end(name);
  }
  // Always writes an x-default item and, unless the language is "und", a second item with the same
  // text tagged with that language. When reading, only the first item, the x-default one, is kept.
  void alt(std::string_view name, std::string_view text, std::string_view language) {
    start(name);
    start("rdf:Alt");
    start("rdf:li", {{"xml:lang", "x-default"}});
    escaped(text);
    end("rdf:li");
    if (language != "und") {
      start("rdf:li", {{"xml:lang", language}});
      escaped(text);
      end("rdf:li");
    }
    end("rdf:Alt");
    end(name);
  }
  // container is the RDF container element, rdf:Seq for the ordered authors and rdf:Bag for the
  // others; each item becomes an rdf:li.
  void array(std::string_view name, std::string_view container, const std::vector<std::string>& items) {
    start(name);
    start(container);
    for (const auto& item : items) simple("rdf:li", item);
    end(container);
    end(name);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Joins with the same ", " separator as the Info Keywords entry; decode_xmp compares pdf:Keywords
// with this output.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  return out;
}

// These are the only two spellings that required_boolean accepts.
std::string_view boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

// Which elements appear, and in what order, follows only from the record. Optional values are left
// out rather than written empty, which matches how the reader treats absent properties. No path
// here returns an error.
model::Result<std::string> encode_xmp(const PdfMetadata& r) {
  Writer w;
  const std::string creator_tool = r.creator_tool();
  const std::string& lang = r.source.language;
  // The begin value holds the UTF-8 byte order mark. TreeReader skips processing instructions
  // whole, so this line is checked only by the re-encoding comparison.
  w.raw("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>");
  // The toolkit attribute repeats creator_tool, so a change to the generator name or version
  // changes the root element too.
  w.start("x:xmpmeta", {{"xmlns:x", kMetaNs}, {"x:xmptk", creator_tool}});
  w.start("rdf:RDF", {{"xmlns:rdf", kRdfNs}});
  // All five prefixes are declared on this element so that every property below resolves;
  // rdf:about is written empty.
  w.start("rdf:Description", {{"rdf:about", ""},
                              {"xmlns:dc", kDcNs},
                              {"xmlns:xmp", kXmpNs},
                              {"xmlns:pdf", kPdfNs},
                              {"xmlns:kestrane", kKestraneNamespace}});
  w.alt("dc:title", r.source.title, lang);
  if (!r.source.authors.empty()) w.array("dc:creator", "rdf:Seq", r.source.authors);
  if (r.source.description) w.alt("dc:description", *r.source.description, lang);
  if (!r.source.keywords.empty()) w.array("dc:subject", "rdf:Bag", r.source.keywords);
  w.simple("dc:format", pdf_media_type());
  w.simple("dc:identifier", std::string(kIdentifierPrefix) + r.source_artifact_sha256.to_hex());
  w.simple("dc:source", r.source_final_url);
  // dc:language is always written, as a one-item bag, and the reader requires exactly one item.
  w.array("dc:language", "rdf:Bag", {lang});
  if (r.source.rights) w.alt("dc:rights", *r.source.rights, lang);
  // The create, modify and metadata dates all carry captured_at, and decode_xmp rejects a packet
  // where any of them differs.
  w.simple("xmp:CreateDate", r.captured_at);
  w.simple("xmp:ModifyDate", r.captured_at);
  w.simple("xmp:MetadataDate", r.captured_at);
  w.simple("xmp:CreatorTool", creator_tool);
  w.simple("pdf:Producer", r.producer());
  w.simple("pdf:PDFVersion", r.pdf_version);
  // Written only when keywords exist; decode_xmp requires the presence of this element to match a
  // non-empty keyword list.
  if (!r.source.keywords.empty()) w.simple("pdf:Keywords", joined(r.source.keywords));
  w.simple("kestrane:SourceRequestedURL", r.source_requested_url);
  w.simple("kestrane:SourceFinalURL", r.source_final_url);
  w.simple("kestrane:SourceRequestedSHA256", r.source_requested_sha256.to_hex());
  w.simple("kestrane:SourceFinalSHA256", r.source_final_sha256.to_hex());
  w.simple("kestrane:SourceArtifactSHA256", r.source_artifact_sha256.to_hex());
  w.simple("kestrane:CapturePolicySHA256", r.capture_policy_sha256.to_hex());
  w.simple("kestrane:CaptureTimestamp", r.captured_at);
  w.simple("kestrane:GeneratorName", r.generator_name);
  w.simple("kestrane:GeneratorVersion", r.generator_version);
  // Numbers are plain decimal from std::to_string, which required_unsigned parses back.
  w.simple("kestrane:ManifestSchemaVersion", std::to_string(r.manifest_schema_version));
  w.simple("kestrane:ArtifactFormatVersion", std::to_string(r.artifact_format_version));
  w.simple("kestrane:BrowserProduct", model::to_string(r.browser_product));
  w.simple("kestrane:BrowserVersion", r.browser_version);
  if (r.browser_revision) w.simple("kestrane:BrowserRevision", *r.browser_revision);
  w.simple("kestrane:ProtocolVersion", r.protocol_version);
  w.simple("kestrane:CaptureLocale", r.capture_locale);
  w.simple("kestrane:CaptureTimezone", r.capture_timezone);
  // When reading, only "static" and "offline" map back to a mode.
  w.simple("kestrane:VerificationModeArg", model::policy::to_string(r.verification_mode));
  w.simple("kestrane:FrameCount", std::to_string(r.frame_count));
  w.simple("kestrane:ResourceCount", std::to_string(r.resources.discovered));
  w.simple("kestrane:EmbeddedResourceCount", std::to_string(r.resources.embedded));
  w.simple("kestrane:ExternalResourceCount", std::to_string(r.resources.external));
  w.simple("kestrane:OmittedResourceCount", std::to_string(r.resources.omitted));
  w.simple("kestrane:FailedResourceCount", std::to_string(r.resources.failed));
  w.simple("kestrane:EmbeddedResourceBytes", std::to_string(r.resources.embedded_bytes));
  w.simple("kestrane:PageCount", std::to_string(r.semantics.page_count));
  w.simple("kestrane:Tagged", boolean(r.semantics.tagged));
  w.simple("kestrane:HasDocumentOutline", boolean(r.semantics.has_document_outline));
  w.simple("kestrane:StructureElementCount", std::to_string(r.semantics.structure_element_count));
  w.simple("kestrane:HasTextStructure", boolean(r.semantics.has_text_structure));
  w.simple("kestrane:StructuralRepairApplied", boolean(r.structural_repair_applied));
  // Optional page extras come last, each left out when absent or empty.
  if (!r.warning_codes.empty()) w.array("kestrane:WarningCodes", "rdf:Bag", r.warning_codes);
  if (r.source.site_name) w.simple("kestrane:SourceSiteName", *r.source.site_name);
  if (r.source.generator) w.simple("kestrane:SourceGenerator", *r.source.generator);
  if (r.source.published_date) w.simple("kestrane:SourcePublishedDate", *r.source.published_date);
  if (r.source.modified_date) w.simple("kestrane:SourceModifiedDate", *r.source.modified_date);
  w.end("rdf:Description");
  w.end("rdf:RDF");
  w.end("x:xmpmeta");
  w.raw("<?xpacket end=\"w\"?>");
  return w.take();
}

namespace {

// ---- Reading, stage 1: the element tree ----

struct XmlNode {
  // Holds a resolved element: the namespace name instead of the prefix, and all its character data
  // and references joined into text, including text that falls between child elements.
  std::string ns;
  std::string local_name;
  std::string text;
  std::vector<XmlNode> children;
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The characters of a reference name ("lt", "#38", "#x26"), or the reason it is refused.
base::Result<std::string, std::string> resolve_reference(std::string_view name) {
  if (name == "lt") return std::string("<");
  if (name == "gt") return std::string(">");
  if (name == "amp") return std::string("&");
  if (name == "apos") return std::string("'");
  if (name == "quot") return std::string("\"");
  // Numeric references take decimal digits, or hexadecimal after a lowercase 'x' only: "#x26"
  // gives "&", while "#X26" fails because 'X' is not a decimal digit. Zero, surrogates, values
  // above 0x10FFFF and uint32 overflow (reported by from_chars) are refused.
  if (name.starts_with('#')) {
    std::string_view digits = name.substr(1);
    int base = 10;
    if (!digits.empty() && digits.front() == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
      return base::err("invalid character reference `&" + std::string(name) + ";`");
    }
    std::string out;
    base::append_utf8(out, static_cast<char32_t>(value));
    return out;
  }
  // utf8_decode_lossy keeps the message printable when the name is not valid UTF-8.
  return base::err("undefined entity `&" + base::utf8_decode_lossy(name) + ";`");
}

// Makes a single forward pass over the input with pos_. Open elements wait on open_ with their
// namespace declarations, and a closed element is attached to its parent or becomes root_. Only
// elements, attributes, text, references, comments and processing instructions are accepted.
class TreeReader {
 public:
  explicit TreeReader(std::string_view input) : in_(input) {}

  model::Result<XmlNode> read() {
    // A leading UTF-8 byte order mark is skipped.
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // Each branch either advances pos_ by at least one byte or fails, so the loop ends.
    while (pos_ < in_.size()) {
      if (in_[pos_] == '<') {
        KESTRANE_TRY(markup());
      } else if (in_[pos_] == '&') {
        KESTRANE_TRY(reference());
      } else {
        KESTRANE_TRY(character_data());
      }
    }
    // Elements still open at the end fail even if a root was already attached.
    if (!open_.empty()) return base::err(xmp_error("XMP element nesting is incomplete"));
    if (!root_) return base::err(xmp_error("XMP root element is missing"));
    // The root must resolve to xmpmeta in the meta namespace, whatever prefix it was written with.
    if (root_->ns != kMetaNs || root_->local_name != "xmpmeta") {
      return base::err(xmp_error("XMP root element has the wrong namespace"));
    }
    return std::move(*root_);
  }

 private:
  // qualified keeps the name as written, so the end tag must repeat the same prefix and not merely
  // resolve to the same namespace.
  struct Open {
    XmlNode node;
    std::string qualified;
    std::vector<std::pair<std::string, std::string>> declarations;  // prefix ("" default) to URI
  };

  static model::KestraneError parse_error(std::string_view text) {
    return xmp_error("XMP could not be parsed: " + std::string(text));
  }

  // Looks in the element's own declarations first, then through the open elements from innermost
  // outward, so a nearer declaration shadows an outer one. "xml" is bound implicitly only if no
  // element redeclares it.
  std::optional<std::string_view> lookup(std::string_view prefix,
                                         const std::vector<std::pair<std::string, std::string>>* innermost) const {
    if (innermost != nullptr) {
      for (const auto& [p, uri] : *innermost) {
        if (p == prefix) return std::string_view(uri);
      }
    }
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      for (const auto& [p, uri] : it->declarations) {
        if (p == prefix) return std::string_view(uri);
      }
    }
    if (prefix == "xml") return kXmlNs;
    return std::nullopt;
  }

  // The namespace and local name of a qualified name, with `innermost` the declarations of the element
  // being read (not yet on the open stack).
  model::Result<std::pair<std::string, std::string>> expanded_name(
      std::string_view qualified, const std::vector<std::pair<std::string, std::string>>* innermost) const {
    // An unprefixed name takes the default namespace, or the empty string when there is none; only
    // a prefixed name can fail, when its prefix is unbound. The first colon splits, so "a:b:c" has
    // prefix "a" and local name "b:c".
    const auto colon = qualified.find(':');
    if (colon == std::string_view::npos) {
      auto uri = lookup("", innermost);
      return std::pair<std::string, std::string>(uri ? std::string(*uri) : std::string(), std::string(qualified));
    }
    const std::string_view prefix = qualified.substr(0, colon);
    auto uri = lookup(prefix, innermost);
    if (!uri) return base::err(xmp_error("XMP namespace prefix is unbound: " + base::utf8_decode_lossy(prefix)));
    return std::pair<std::string, std::string>(std::string(*uri), std::string(qualified.substr(colon + 1)));
  }

  // A second top-level element fails, so the tree has exactly one root.
  model::Result<void> attach(XmlNode node) {
    if (!open_.empty()) {
      open_.back().node.children.push_back(std::move(node));
      return {};
    }
    if (root_) return base::err(xmp_error("XMP contains multiple root elements"));
    root_ = std::move(node);
    return {};
  }

  // Every element counts, self-closing ones included; the guarded increment keeps the counter from
  // wrapping.
  model::Result<void> count_element() {
    if (elements_ < std::numeric_limits<std::size_t>::max()) ++elements_;
    if (elements_ > kXmpElementLimit) return base::err(xmp_error("XMP document exceeds structural limits"));
    return {};
  }

  // Stops at white space or at any of / > = < " ' &, so the name may be empty, which callers
  // reject; non-ASCII bytes count as name characters.
  std::string_view name_at(std::size_t& pos) const {
    const std::size_t start = pos;
    while (pos < in_.size() && !is_xml_space(in_[pos]) && in_[pos] != '/' && in_[pos] != '>' && in_[pos] != '=' &&
           in_[pos] != '<' && in_[pos] != '"' && in_[pos] != '\'' && in_[pos] != '&') {
      ++pos;
    }
    return in_.substr(start, pos - start);
  }

  void skip_space(std::size_t& pos) const {
    while (pos < in_.size() && is_xml_space(in_[pos])) ++pos;
  }

  // Processing instructions and comments are skipped wherever they occur, even before the root,
  // and their contents are not checked. The comment end is searched from offset 4, so "<!-->" does
  // not count as closed.
  model::Result<void> markup() {
    const std::string_view rest = in_.substr(pos_);
    if (rest.starts_with("<?")) {
      const auto end = rest.find("?>");
      if (end == std::string_view::npos) return base::err(parse_error("unterminated processing instruction"));
      pos_ += end + 2;
      return {};
    }
    if (rest.starts_with("<!--")) {
      const auto end = rest.find("-->", 4);
      if (end == std::string_view::npos) return base::err(parse_error("unterminated comment"));
      pos_ += end + 3;
      return {};
    }
    if (rest.starts_with("<![CDATA[") || rest.starts_with("<!DOCTYPE")) {
      return base::err(xmp_error("XMP contains an unsupported XML construct"));
    }
    if (rest.starts_with("<!")) return base::err(parse_error("unsupported markup declaration"));
    if (rest.starts_with("</")) return end_tag();
    return start_tag();
  }

  // The end tag is resolved while the closing element is still on open_, so that element's own
  // declarations apply. The tag must match both the resolved name and the name as written.
  model::Result<void> end_tag() {
    std::size_t pos = pos_ + 2;
    const std::string_view name = name_at(pos);
    skip_space(pos);
    if (name.empty() || pos >= in_.size() || in_[pos] != '>') return base::err(parse_error("malformed end tag"));
    pos_ = pos + 1;
    if (open_.empty()) return base::err(xmp_error("XMP element nesting is invalid"));
    KESTRANE_TRY_ASSIGN(auto expanded, expanded_name(name, nullptr));
    Open closing = std::move(open_.back());
    open_.pop_back();
    if (expanded.first != closing.node.ns || expanded.second != closing.node.local_name || name != closing.qualified) {
      return base::err(xmp_error("XMP element nesting is invalid"));
    }
    return attach(std::move(closing.node));
  }

  // An attribute value with its references resolved.
  model::Result<std::string> attribute_value(std::size_t& pos) {
    // Either quote character opens a value, and the other one may appear inside it. References
    // resolve with the same table as text, so "&amp;" gives "&", while a raw '<' fails.
    if (pos >= in_.size() || (in_[pos] != '"' && in_[pos] != '\'')) {
      return base::err(parse_error("attribute value is not quoted"));
    }
    const char quote = in_[pos++];
    std::string value;
    while (pos < in_.size() && in_[pos] != quote) {
      if (in_[pos] == '<') return base::err(parse_error("'<' in an attribute value"));
      if (in_[pos] == '&') {
        const auto semi = in_.find(';', pos);
        if (semi == std::string_view::npos) return base::err(parse_error("unterminated reference"));
        auto resolved = resolve_reference(in_.substr(pos + 1, semi - pos - 1));
        if (!resolved) return base::err(parse_error(resolved.error()));
        value += *resolved;
        pos = semi + 1;
        continue;
      }
      value += in_[pos++];
    }
    if (pos >= in_.size()) return base::err(parse_error("unterminated attribute value"));
    ++pos;
    return value;
  }

  // Reads attributes until '>' or "/>". Duplicates are detected by written name. Only xmlns and
  // xmlns:prefix attributes are kept, as declarations; values such as rdf:about and xml:lang are
  // parsed and then discarded, and only the re-encoding comparison checks them.
  model::Result<void> start_tag() {
    std::size_t pos = pos_ + 1;
    const std::string_view name = name_at(pos);
    if (name.empty()) return base::err(parse_error("malformed start tag"));
    std::vector<std::pair<std::string, std::string>> declarations;
    std::vector<std::string> seen;
    bool empty = false;
    for (;;) {
      const std::size_t before = pos;
      skip_space(pos);
      if (pos >= in_.size()) return base::err(parse_error("unterminated start tag"));
      if (in_[pos] == '>') {
        ++pos;
        break;
      }
      if (in_.substr(pos).starts_with("/>")) {
        pos += 2;
        empty = true;
        break;
      }
      // Comparing with before enforces white space ahead of each attribute: <a x="1"y="2"> fails
      // here because nothing separates the closing quote from y.
      if (pos == before) return base::err(parse_error("attributes must be separated by white space"));
      const std::string_view attr = name_at(pos);
      if (attr.empty()) return base::err(parse_error("malformed attribute"));
      skip_space(pos);
      if (pos >= in_.size() || in_[pos] != '=') return base::err(parse_error("attribute without value"));
      ++pos;
      skip_space(pos);
      KESTRANE_TRY_ASSIGN(std::string value, attribute_value(pos));
      for (const auto& other : seen) {
        if (other == attr) return base::err(parse_error("duplicate attribute"));
      }
      seen.emplace_back(attr);
      if (attr == "xmlns") {
        declarations.emplace_back("", std::move(value));
      } else if (attr.starts_with("xmlns:")) {
        // xmlns:p="" and a bare "xmlns:" both fail. A default xmlns="" is kept, which makes
        // unprefixed names resolve to the empty namespace.
        if (value.empty() || attr.size() == 6) return base::err(parse_error("invalid namespace declaration"));
        declarations.emplace_back(std::string(attr.substr(6)), std::move(value));
      }
    }
    pos_ = pos;
    KESTRANE_TRY(count_element());
    // The depth limit applies only to elements that stay open; a self-closing element at the limit
    // is still accepted.
    if (!empty && open_.size() >= kXmpDepthLimit) return base::err(xmp_error("XMP document exceeds structural limits"));
    // The new element's declarations are passed in because they are not on open_ yet, so <x:a
    // xmlns:x="..."> can bind its own prefix.
    KESTRANE_TRY_ASSIGN(auto expanded, expanded_name(name, &declarations));
    XmlNode node{std::move(expanded.first), std::move(expanded.second), {}, {}};
    if (empty) return attach(std::move(node));
    open_.push_back(Open{std::move(node), std::string(name), std::move(declarations)});
    return {};
  }

  // A reference in text is appended to the innermost open element's text; outside the root element
  // it fails.
  model::Result<void> reference() {
    const auto semi = in_.find(';', pos_);
    if (open_.empty()) return base::err(xmp_error("XMP reference appears outside the root element"));
    if (semi == std::string_view::npos) return base::err(parse_error("unterminated reference"));
    const std::string_view name = in_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    // A name that is not valid UTF-8 is refused before lookup.
    if (auto bad = base::utf8_validate(name))
      return base::err(xmp_error("XMP reference is invalid: " + bad->message()));
    auto resolved = resolve_reference(name);
    if (!resolved) return base::err(xmp_error("XMP reference is invalid: " + resolved.error()));
    open_.back().node.text += *resolved;
    return {};
  }

  // Reads up to the next '<' or '&'. Outside any element, only white space is allowed and it is
  // dropped; inside, the bytes must be valid UTF-8 and are appended raw, white space included.
  model::Result<void> character_data() {
    std::size_t end = pos_;
    while (end < in_.size() && in_[end] != '<' && in_[end] != '&') ++end;
    const std::string_view data = in_.substr(pos_, end - pos_);
    pos_ = end;
    if (open_.empty()) {
      for (char c : data) {
        if (!is_xml_space(c)) return base::err(xmp_error("XMP text appears outside the root element"));
      }
      return {};
    }
    if (auto bad = base::utf8_validate(data)) return base::err(xmp_error("XMP text is invalid: " + bad->message()));
    open_.back().node.text += data;
    return {};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
  std::vector<Open> open_;
  std::optional<XmlNode> root_;
};

// ---- Reading, stage 2: the fields ----

model::Result<const XmlNode*> find(const XmlNode& parent, std::string_view ns, std::string_view local) {
  const XmlNode* found = nullptr;
  for (const XmlNode& child : parent.children) {
    if (child.ns != ns || child.local_name != local) continue;
    if (found != nullptr) return base::err(xmp_error("XMP field " + std::string(local) + " is duplicated"));
    found = &child;
  }
  return found;
}

model::Result<const XmlNode*> required_child(const XmlNode& parent, std::string_view ns, std::string_view local) {
  KESTRANE_TRY_ASSIGN(const XmlNode* found, find(parent, ns, local));
  if (found == nullptr) return base::err(xmp_error("XMP field " + std::string(local) + " is missing"));
  return found;
}

// A scalar may not contain elements; its text is returned untrimmed, so surrounding white space
// would become part of the value.
model::Result<std::string> scalar(const XmlNode& node) {
  if (!node.children.empty()) return base::err(xmp_error("XMP scalar field contains nested elements"));
  return node.text;
}

model::Result<std::optional<std::string>> optional_text(const XmlNode& parent, std::string_view ns,
                                                        std::string_view local) {
  KESTRANE_TRY_ASSIGN(const XmlNode* found, find(parent, ns, local));
  if (found == nullptr) return std::optional<std::string>();
  KESTRANE_TRY_ASSIGN(std::string text, scalar(*found));
  return std::optional<std::string>(std::move(text));
}

model::Result<std::string> required_text(const XmlNode& parent, std::string_view ns, std::string_view local) {
  KESTRANE_TRY_ASSIGN(const XmlNode* found, required_child(parent, ns, local));
  return scalar(*found);
}

// Every child must be an rdf:li with scalar content, and an empty container gives an empty list;
// text between items is ignored.
model::Result<std::vector<std::string>> list_items(const XmlNode& container) {
  std::vector<std::string> items;
  for (const XmlNode& child : container.children) {
    if (child.ns != kRdfNs || child.local_name != "li")
      return base::err(xmp_error("XMP array contains an invalid item"));
    KESTRANE_TRY_ASSIGN(std::string text, scalar(child));
    items.push_back(std::move(text));
  }
  return items;
}

// An absent property gives an empty list, but a present one must hold the named container. An
// empty bag therefore reads like an absent one, and the re-encoding comparison then rejects it
// because the writer omits empty lists.
model::Result<std::vector<std::string>> optional_array(const XmlNode& parent, std::string_view ns,
                                                       std::string_view local, std::string_view container) {
  KESTRANE_TRY_ASSIGN(const XmlNode* found, find(parent, ns, local));
  if (found == nullptr) return std::vector<std::string>();
  KESTRANE_TRY_ASSIGN(const XmlNode* list, required_child(*found, kRdfNs, container));
  return list_items(*list);
}

// Always reads from the dc namespace. Only the first rdf:li is kept, which the writer emits as
// x-default; the language-tagged copy is left to the re-encoding comparison.
model::Result<std::optional<std::string>> optional_alt(const XmlNode& parent, std::string_view local) {
  KESTRANE_TRY_ASSIGN(const XmlNode* found, find(parent, kDcNs, local));
  if (found == nullptr) return std::optional<std::string>();
  KESTRANE_TRY_ASSIGN(const XmlNode* alt, required_child(*found, kRdfNs, "Alt"));
  KESTRANE_TRY_ASSIGN(std::vector<std::string> items, list_items(*alt));
  if (items.empty()) return base::err(xmp_error("XMP language alternative is empty"));
  return std::optional<std::string>(std::move(items.front()));
}

// Accepts an optional '+' followed by decimal digits filling the whole text, and from_chars fails
// on overflow of T. "+7" reads as 7, which the round trip then rejects because to_string writes
// "7"; " 7" and "7 " fail here.
template <class T>
model::Result<T> required_unsigned(const XmlNode& parent, std::string_view local) {
  KESTRANE_TRY_ASSIGN(std::string text, required_text(parent, kKestraneNamespace, local));
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  T value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::err(xmp_error("XMP field " + std::string(local) + " is invalid"));
  }
  return value;
}

// Parsing is left to ContentDigest::from_str, whose error text is passed on.
model::Result<model::ContentDigest> required_digest(const XmlNode& parent, std::string_view local) {
  KESTRANE_TRY_ASSIGN(std::string text, required_text(parent, kKestraneNamespace, local));
  auto digest = model::ContentDigest::from_str(text);
  if (!digest) return base::err(xmp_error("XMP digest is invalid: " + digest.error()));
  return *digest;
}

model::Result<bool> required_boolean(const XmlNode& parent, std::string_view local) {
  KESTRANE_TRY_ASSIGN(std::string text, required_text(parent, kKestraneNamespace, local));
  if (text == "true") return true;
  if (text == "false") return false;
  return base::err(xmp_error("XMP field " + std::string(local) + " is invalid"));
}

// What stage 2 reads but does not store: stage 3 tests it.
struct Unstored {
  std::string format, identifier, source, create_date, modify_date, metadata_date, creator_tool, producer;
  std::optional<std::string> keywords;
};

// Reads from the single rdf:Description under the single rdf:RDF, ignoring unknown children here.
// The reading order is fixed, so when several fields are wrong, the first one in this order is
// reported.
model::Result<PdfMetadata> extract(const XmlNode& root, Unstored& u) {
  KESTRANE_TRY_ASSIGN(const XmlNode* rdf, required_child(root, kRdfNs, "RDF"));
  KESTRANE_TRY_ASSIGN(const XmlNode* d, required_child(*rdf, kRdfNs, "Description"));
  PdfMetadata r;
  // optional_alt checks the structure of the title first; its absence is then reported on its own.
  KESTRANE_TRY_ASSIGN(auto title, optional_alt(*d, "title"));
  if (!title) return base::err(xmp_error("XMP field title is missing"));
  r.source.title = std::move(*title);
  KESTRANE_TRY_ASSIGN(r.source.authors, optional_array(*d, kDcNs, "creator", "Seq"));
  KESTRANE_TRY_ASSIGN(r.source.description, optional_alt(*d, "description"));
  KESTRANE_TRY_ASSIGN(r.source.keywords, optional_array(*d, kDcNs, "subject", "Bag"));
  KESTRANE_TRY_ASSIGN(u.format, required_text(*d, kDcNs, "format"));
  KESTRANE_TRY_ASSIGN(u.identifier, required_text(*d, kDcNs, "identifier"));
  KESTRANE_TRY_ASSIGN(u.source, required_text(*d, kDcNs, "source"));
  {
    KESTRANE_TRY_ASSIGN(const XmlNode* language, find(*d, kDcNs, "language"));
    if (language == nullptr) return base::err(xmp_error("XMP field language is missing"));
    KESTRANE_TRY_ASSIGN(const XmlNode* bag, required_child(*language, kRdfNs, "Bag"));
    KESTRANE_TRY_ASSIGN(std::vector<std::string> items, list_items(*bag));
    // The writer emits a one-item bag, so any other count fails.
    if (items.size() != 1) return base::err(xmp_error("XMP language array must contain one value"));
    r.source.language = std::move(items.front());
  }
  KESTRANE_TRY_ASSIGN(r.source.rights, optional_alt(*d, "rights"));
  KESTRANE_TRY_ASSIGN(u.create_date, required_text(*d, kXmpNs, "CreateDate"));
  KESTRANE_TRY_ASSIGN(u.modify_date, required_text(*d, kXmpNs, "ModifyDate"));
  KESTRANE_TRY_ASSIGN(u.metadata_date, required_text(*d, kXmpNs, "MetadataDate"));
  KESTRANE_TRY_ASSIGN(u.creator_tool, required_text(*d, kXmpNs, "CreatorTool"));
  KESTRANE_TRY_ASSIGN(u.producer, required_text(*d, kPdfNs, "Producer"));
  KESTRANE_TRY_ASSIGN(r.pdf_version, required_text(*d, kPdfNs, "PDFVersion"));
  KESTRANE_TRY_ASSIGN(u.keywords, optional_text(*d, kPdfNs, "Keywords"));
  const std::string_view k = kKestraneNamespace;
  KESTRANE_TRY_ASSIGN(r.source_requested_url, required_text(*d, k, "SourceRequestedURL"));
  KESTRANE_TRY_ASSIGN(r.source_final_url, required_text(*d, k, "SourceFinalURL"));
  KESTRANE_TRY_ASSIGN(r.source_requested_sha256, required_digest(*d, "SourceRequestedSHA256"));
  KESTRANE_TRY_ASSIGN(r.source_final_sha256, required_digest(*d, "SourceFinalSHA256"));
  KESTRANE_TRY_ASSIGN(r.source_artifact_sha256, required_digest(*d, "SourceArtifactSHA256"));
  KESTRANE_TRY_ASSIGN(r.capture_policy_sha256, required_digest(*d, "CapturePolicySHA256"));
  KESTRANE_TRY_ASSIGN(r.captured_at, required_text(*d, k, "CaptureTimestamp"));
  KESTRANE_TRY_ASSIGN(r.generator_name, required_text(*d, k, "GeneratorName"));
  KESTRANE_TRY_ASSIGN(r.generator_version, required_text(*d, k, "GeneratorVersion"));
  KESTRANE_TRY_ASSIGN(r.manifest_schema_version, required_unsigned<std::uint32_t>(*d, "ManifestSchemaVersion"));
  KESTRANE_TRY_ASSIGN(r.artifact_format_version, required_unsigned<std::uint32_t>(*d, "ArtifactFormatVersion"));
  {
    KESTRANE_TRY_ASSIGN(std::string product, required_text(*d, k, "BrowserProduct"));
    // Only these three spellings read back; any other value fails instead of falling back to the
    // default product.
    if (product == "chrome")
      r.browser_product = model::BrowserProduct::Chrome;
    else if (product == "chromium")
      r.browser_product = model::BrowserProduct::Chromium;
    else if (product == "edge")
      r.browser_product = model::BrowserProduct::Edge;
    else
      return base::err(xmp_error("XMP browser product is invalid"));
  }
  KESTRANE_TRY_ASSIGN(r.browser_version, required_text(*d, k, "BrowserVersion"));
  KESTRANE_TRY_ASSIGN(r.browser_revision, optional_text(*d, k, "BrowserRevision"));
  KESTRANE_TRY_ASSIGN(r.protocol_version, required_text(*d, k, "ProtocolVersion"));
  KESTRANE_TRY_ASSIGN(r.capture_locale, required_text(*d, k, "CaptureLocale"));
  KESTRANE_TRY_ASSIGN(r.capture_timezone, required_text(*d, k, "CaptureTimezone"));
  {
    KESTRANE_TRY_ASSIGN(std::string mode, required_text(*d, k, "VerificationModeArg"));
    if (mode == "static")
      r.verification_mode = model::policy::VerificationMode::Static;
    else if (mode == "offline")
      r.verification_mode = model::policy::VerificationMode::Offline;
    else
      return base::err(xmp_error("XMP verification mode is invalid"));
  }
  KESTRANE_TRY_ASSIGN(r.frame_count, required_unsigned<std::uint32_t>(*d, "FrameCount"));
  KESTRANE_TRY_ASSIGN(r.resources.discovered, required_unsigned<std::uint32_t>(*d, "ResourceCount"));
  KESTRANE_TRY_ASSIGN(r.resources.embedded, required_unsigned<std::uint32_t>(*d, "EmbeddedResourceCount"));
  KESTRANE_TRY_ASSIGN(r.resources.external, required_unsigned<std::uint32_t>(*d, "ExternalResourceCount"));
  KESTRANE_TRY_ASSIGN(r.resources.omitted, required_unsigned<std::uint32_t>(*d, "OmittedResourceCount"));
  KESTRANE_TRY_ASSIGN(r.resources.failed, required_unsigned<std::uint32_t>(*d, "FailedResourceCount"));
  // Bytes, pages and structure elements are parsed as 64-bit and the other counts as 32-bit, so a
  // 32-bit count above 4,294,967,295 fails instead of wrapping.
  KESTRANE_TRY_ASSIGN(r.resources.embedded_bytes, required_unsigned<std::uint64_t>(*d, "EmbeddedResourceBytes"));
  KESTRANE_TRY_ASSIGN(r.semantics.page_count, required_unsigned<std::uint64_t>(*d, "PageCount"));
  KESTRANE_TRY_ASSIGN(r.semantics.tagged, required_boolean(*d, "Tagged"));
  KESTRANE_TRY_ASSIGN(r.semantics.has_document_outline, required_boolean(*d, "HasDocumentOutline"));
  KESTRANE_TRY_ASSIGN(r.semantics.structure_element_count,
                      required_unsigned<std::uint64_t>(*d, "StructureElementCount"));
  KESTRANE_TRY_ASSIGN(r.semantics.has_text_structure, required_boolean(*d, "HasTextStructure"));
  KESTRANE_TRY_ASSIGN(r.structural_repair_applied, required_boolean(*d, "StructuralRepairApplied"));
  KESTRANE_TRY_ASSIGN(r.warning_codes, optional_array(*d, k, "WarningCodes", "Bag"));
  KESTRANE_TRY_ASSIGN(r.source.site_name, optional_text(*d, k, "SourceSiteName"));
  KESTRANE_TRY_ASSIGN(r.source.generator, optional_text(*d, k, "SourceGenerator"));
  KESTRANE_TRY_ASSIGN(r.source.published_date, optional_text(*d, k, "SourcePublishedDate"));
  KESTRANE_TRY_ASSIGN(r.source.modified_date, optional_text(*d, k, "SourceModifiedDate"));
  return r;
}

}  // namespace

// The stages run in order: parse, extract, validate, check the derived fields, re-encode. The
// final byte comparison catches any difference the earlier checks let through, such as white
// space, prefixes, attribute values or element order.
model::Result<PdfMetadata> decode_xmp(std::string_view packet) {
  KESTRANE_TRY_ASSIGN(XmlNode root, TreeReader(packet).read());
  Unstored u;
  KESTRANE_TRY_ASSIGN(PdfMetadata r, extract(root, u));
  // Validation comes before the derived checks, so creator_tool and producer are recomputed only
  // from fields that passed it.
  KESTRANE_TRY(r.validate());
  const auto inconsistent = [] { return base::err(xmp_error("XMP metadata fields are inconsistent")); };
  if (u.format != pdf_media_type()) return inconsistent();
  if (u.identifier != std::string(kIdentifierPrefix) + r.source_artifact_sha256.to_hex()) return inconsistent();
  if (u.source != r.source_final_url) return inconsistent();
  if (u.create_date != r.captured_at || u.modify_date != r.captured_at || u.metadata_date != r.captured_at) {
    return inconsistent();
  }
  if (u.creator_tool != r.creator_tool() || u.producer != r.producer()) return inconsistent();
  // Keywords are checked both ways: pdf:Keywords present with no keywords, or absent with some,
  // both fail.
  if (u.keywords.has_value() != !r.source.keywords.empty()) return inconsistent();
  if (u.keywords && *u.keywords != joined(r.source.keywords)) return inconsistent();
  KESTRANE_TRY_ASSIGN(std::string again, encode_xmp(r));
  // The writer depends only on the record, so this comparison fixes the exact text of every
  // accepted packet.
  if (again != packet) return inconsistent();
  return r;
}

}  // namespace kestrane::exports::pdf::metadata
