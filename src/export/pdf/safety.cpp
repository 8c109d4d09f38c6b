/*
 * Checks a PDF for safety in two independent parts that verify_parsed_pdf combines. The raw bytes
 * are checked for a sound envelope, and the parsed document is checked for structure.
 * pdf_structure_valid looks at the trailer, catalog and page tree first, then passes every object
 * of the table through passive_value and dictionary_is_passive. Those reject forbidden keys, kinds
 * and actions, and hand each /A entry to action_object_is_safe. Last, each page's /Contents is
 * decoded under its own DecodeBudget and tokenized by content_stream_parses. Every check turns a
 * qpdf exception into failure, and VisitedPath carries cycle and already-passed state through one
 * walk.
 */
#include "export/pdf/safety.hpp"

#include <array>
#include <limits>

#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFTokenizer.hh>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kestrane::exports::pdf {

namespace {

using namespace std::string_view_literals;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

// Saturates at the largest size_t instead of wrapping to zero, so an incremented depth can never
// fall back under kMaxDepth.
std::size_t inc(std::size_t depth) { return depth == std::numeric_limits<std::size_t>::max() ? depth : depth + 1; }

// Keys whose mere presence fails a dictionary, whatever their value.
constexpr std::array kForbiddenKeys = {"/AA"sv,
                                       "/AF"sv,
                                       "/EF"sv,
                                       "/JS"sv,
                                       "/XFA"sv,
                                       "/AcroForm"sv,
                                       "/Collection"sv,
                                       "/JavaScript"sv,
                                       "/OpenAction"sv,
                                       "/EmbeddedFiles"sv,
                                       "/RichMediaContent"sv,
                                       "/RichMediaSettings"sv};
// Direct name values of /Type or /Subtype that fail a dictionary.
constexpr std::array kForbiddenKinds = {"/3D"sv,
                                        "/PS"sv,
                                        "/Movie"sv,
                                        "/Sound"sv,
                                        "/Screen"sv,
                                        "/Filespec"sv,
                                        "/RichMedia"sv,
                                        "/JavaScript"sv,
                                        "/EmbeddedFile"sv,
                                        "/FileAttachment"sv,
                                        "/RichMediaInstance"sv,
                                        "/RichMediaPresentation"sv};
// Action types (/S) that fail outright; /URI and /GoTo are handled before this list is consulted.
constexpr std::array kForbiddenActions = {"/Hide"sv,       "/GoToE"sv,      "/GoToR"sv,      "/Movie"sv,
                                          "/Named"sv,      "/Sound"sv,      "/Trans"sv,      "/Launch"sv,
                                          "/Thread"sv,     "/Rendition"sv,  "/ResetForm"sv,  "/GoTo3DView"sv,
                                          "/ImportData"sv, "/JavaScript"sv, "/SubmitForm"sv, "/SetOCGState"sv};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  for (auto item : list) {
    if (item == name) return true;
  }
  return false;
}

// The object as a value of the examined object (true) or as a reference not to be followed (false).
bool is_reference(QPDFObjectHandle h) { return h.isIndirect(); }

// object_is_passive on a value: `top` examines an object of the table itself, otherwise a reference
// passes without being followed.
bool passive_value(const PdfDocument& document, QPDFObjectHandle object, std::size_t depth, bool top) {
  // A nesting deeper than kMaxDepth fails rather than passes, so what cannot be examined is
  // treated as active.
  if (depth > kMaxDepth) return false;
  // Below the top, a reference is not followed: its target is itself an object of the table and
  // gets its own top-level turn from pdf_structure_valid, so each object is walked once and cycles
  // cannot loop.
  if (!top && is_reference(object)) return true;
  if (object.isArray()) {
    for (auto& item : object.aitems()) {
      if (!passive_value(document, item, inc(depth), false)) return false;
    }
    return true;
  }
  // A stream is judged by its dictionary only; its data is not read here.
  if (object.isStream()) return dictionary_is_passive(document, object.getDict(), inc(depth));
  if (object.isDictionary()) return dictionary_is_passive(document, object, inc(depth));
  return true;
}

}  // namespace

bool is_direct_name(QPDFObjectHandle object, std::string_view name) {
  return !object.isIndirect() && object.isName() && object.getName() == name;
}

bool has_type(QPDFObjectHandle dictionary, std::string_view type) {
  if (!dictionary.isDictionary()) return false;
  auto value = dictionary.getKey("/Type");
  return value.isName() && value.getName() == type;
}

// Checks only the framing: a '%PDF-1.x' header line, a final %%EOF after optional whitespace, and
// a startxref offset that lands on a classic 'xref' keyword or on an object declaring /Type /XRef.
bool pdf_envelope_valid(std::string_view bytes) {
  // Also guarantees that bytes[7] and bytes[8] below exist.
  if (bytes.size() < 16) return false;
  // One version digit, then CR or LF at once: '%PDF-1.7\n' passes, while '%PDF-2.0' and '%PDF-1.7
  // ' fail.
  if (!bytes.starts_with("%PDF-1.") || !base::is_ascii_digit(bytes[7]) || (bytes[8] != '\r' && bytes[8] != '\n')) {
    return false;
  }
  std::string_view data = trim_end(bytes);
  if (data.empty() || !data.ends_with("%%EOF")) return false;
  // Drops the five bytes of %%EOF and the whitespace before them, so the search finds the last
  // startxref.
  data = trim_end(data.substr(0, data.size() - 5));
  const auto at = data.rfind("startxref");
  if (at == std::string_view::npos) return false;
  // The 9 skips the keyword; what remains must be digits only, e.g. 'startxref\n1234\n%%EOF' gives
  // 1234.
  const std::string_view digits = trim(data.substr(at + 9));
  if (digits.empty()) return false;
  std::uint64_t offset = 0;
  for (char c : digits) {
    if (!base::is_ascii_digit(c)) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // An offset that would pass the uint64 maximum fails instead of wrapping.
    if (offset > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    offset = offset * 10 + d;
  }
  // An offset equal to the size leaves an empty rest, which fails both tests below.
  if (offset > bytes.size()) return false;
  const std::string_view rest = bytes.substr(offset);
  if (rest.size() >= 4 && rest.starts_with("xref")) return true;
  // For a cross-reference stream, the marker must show within the first 1024 bytes at the offset,
  // with or without the space; substr clamps on a shorter tail.
  const std::string_view window = rest.substr(0, 1024);
  return window.find("/Type /XRef") != std::string_view::npos || window.find("/Type/XRef") != std::string_view::npos;
}

bool pdf_uri_is_safe(std::string_view bytes) {
  if (!base::is_utf8(bytes)) return false;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;  // bytes of multi-byte characters are all 0x80 or above
  }
  const auto colon = bytes.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = base::ascii_lower(bytes.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// Reads only a direct name; an indirect or non-name value counts as not forbidden here.
bool dictionary_kind_is_forbidden(QPDFObjectHandle dictionary, std::string_view key) {
  auto value = dictionary.getKey(std::string(key));
  if (value.isIndirect() || !value.isName()) return false;
  return contains(kForbiddenKinds, value.getName());
}

bool object_is_passive(const PdfDocument& document, QPDFObjectHandle object, std::size_t depth) {
  return passive_value(document, object, depth, false);
}

// Fails on a forbidden key, a forbidden /Type or /Subtype, a forbidden action, an unsafe /URI or
// an unsafe /A, then checks every value one level deeper without following references.
bool dictionary_is_passive(const PdfDocument& document, QPDFObjectHandle dictionary, std::size_t depth) {
  try {
    if (depth > kMaxDepth) return false;
    const std::set<std::string> keys = dictionary.getKeys();
    for (const auto& key : keys) {
      if (contains(kForbiddenKeys, key)) return false;
    }
    if (dictionary_kind_is_forbidden(dictionary, "/Type") || dictionary_kind_is_forbidden(dictionary, "/Subtype")) {
      return false;
    }
    auto s = dictionary.getKey("/S");
    const bool direct_s = !s.isIndirect() && s.isName();
    if (direct_s && s.getName() == "/URI") {
      auto uri = dictionary.getKey("/URI");
      if (uri.isIndirect() || !uri.isString() || !pdf_uri_is_safe(uri.getStringValue())) return false;
    } else if (direct_s && s.getName() == "/GoTo") {
      // passes
    } else if (direct_s && contains(kForbiddenActions, s.getName())) {
      return false;
    } else if (is_direct_name(dictionary.getKey("/Type"), "/Action")) {
      return false;
    }
    // A /StructElem's /A holds attribute objects rather than an action, so it is exempt; every
    // other /A must pass action_object_is_safe on a fresh path.
    if (keys.count("/A") != 0 && !is_direct_name(dictionary.getKey("/Type"), "/StructElem")) {
      VisitedPath path;
      if (!action_object_is_safe(document, dictionary.getKey("/A"), path, depth)) return false;
    }
    if (keys.empty()) return true;
    // Values sit one level deeper, so a non-empty dictionary at depth 128 fails here while an
    // empty one at that depth passes.
    if (inc(depth) > kMaxDepth) return false;
    for (const auto& key : keys) {
      if (!passive_value(document, dictionary.getKey(key), inc(depth), false)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A referenced string costs one more level, so at depth 128 a direct string is returned while a
// referenced one gives nullopt.
std::optional<std::string> resolved_string(const PdfDocument&, QPDFObjectHandle object, std::size_t depth) {
  try {
    if (depth > kMaxDepth) return std::nullopt;
    if (object.isIndirect()) {
      // One reference followed (qpdf hands out the target of a reference directly); a missing object
      // resolves to null.
      if (inc(depth) > kMaxDepth) return std::nullopt;
    }
    if (object.isString()) return object.getStringValue();
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Accepts an action, an array of actions, or a reference to either, when each action is a /URI
// with a safe string or a /GoTo, its /Next chain is safe and the dictionary is passive; a stream
// or any other object fails.
bool action_object_is_safe(const PdfDocument& document, QPDFObjectHandle object, VisitedPath& path, std::size_t depth) {
  try {
    if (depth > kMaxDepth) return false;
    if (object.isIndirect()) {
      const QPDFObjGen id = object.getObjGen();
      // A reference already on the current path is a cycle.
      if (path.path.count(id) != 0) return false;
      // An object that passed at this depth or deeper is accepted again without a walk, since less
      // depth remained then: passed at 5, met at 3, it is accepted; met at 7, it is walked again.
      if (auto passed = path.passed_at.find(id); passed != path.passed_at.end() && depth <= passed->second) return true;
      if (object.isNull()) return false;  // a missing object resolves to null
      path.path.insert(id);
      // Examine the target itself: a direct copy stands for it, so the reference is not met again.
      QPDFObjectHandle target = object.shallowCopy();
      const bool safe = action_object_is_safe(document, target, path, inc(depth));
      path.path.erase(id);
      // Keeps the largest passing depth: passes at 3 and then 7 store 7.
      if (safe) path.passed_at[id] = std::max(path.passed_at[id], depth);
      return safe;
    }
    if (object.isArray()) {
      for (auto& item : object.aitems()) {
        if (!action_object_is_safe(document, item, path, inc(depth))) return false;
      }
      return true;
    }
    if (object.isDictionary() && !object.isStream()) {
      // A dictionary without /S is not an action and fails; at kMaxDepth there is no room left for
      // its values.
      if (!object.hasKey("/S") || depth >= kMaxDepth) return false;
      // /S through references: each step one deeper; qpdf's handle resolves the whole chain at once, so
      // a chain of references to references cannot be built by a file (they would be one object).
      auto s = object.getKey("/S");
      // Depth is below kMaxDepth by now, so only depth 127 fails here: 128 + 1 > 128.
      if (s.isIndirect() && inc(depth) + 1 > kMaxDepth) return false;
      if (!s.isName()) return false;
      const std::string name = s.getName();
      // Any /S other than /URI and /GoTo leaves this false, so the action fails.
      bool acceptable = false;
      if (name == "/URI") {
        if (!object.hasKey("/URI")) return false;
        auto uri = resolved_string(document, object.getKey("/URI"), inc(depth));
        acceptable = uri && pdf_uri_is_safe(*uri);
      } else if (name == "/GoTo") {
        acceptable = true;
      }
      bool next = true;
      // /Next may be one action or an array; it shares the path, so a loop through /Next fails.
      if (object.hasKey("/Next")) next = action_object_is_safe(document, object.getKey("/Next"), path, inc(depth));
      // The passivity check also applies the forbidden key and kind lists to the action dictionary
      // itself.
      return acceptable && next && dictionary_is_passive(document, object, inc(depth));
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// Tokenizes without building objects. Arrays and dictionaries nest up to kMaxDepth, operator words
// are allowed only outside them and clear the pending operands, and the end must leave nothing
// open and no operand lacking an operator. Braces and bad tokens fail.
bool content_stream_parses(std::string_view data) {
  try {
    auto input = std::make_shared<BufferInputSource>("content", std::string(data));
    QPDFTokenizer tokenizer;
    tokenizer.allowEOF();
    std::size_t open = 0;
    std::size_t operands = 0;
    for (;;) {
      auto token = tokenizer.readToken(input, "content", true);
      switch (token.getType()) {
        case QPDFTokenizer::tt_eof: return open == 0 && operands == 0;
        case QPDFTokenizer::tt_bad:
        case QPDFTokenizer::tt_brace_open:
        case QPDFTokenizer::tt_brace_close: return false;
        case QPDFTokenizer::tt_array_open:
        case QPDFTokenizer::tt_dict_open:
          if (++open > kMaxDepth) return false;
          break;
        case QPDFTokenizer::tt_array_close:
        case QPDFTokenizer::tt_dict_close:
          if (open == 0) return false;
          // A closed outermost array or dictionary counts as one operand.
          if (--open == 0) ++operands;
          break;
        case QPDFTokenizer::tt_word:
          if (open != 0) return false;
          operands = 0;
          // After BI only non-word tokens may come until the word ID; any other word fails.
          if (token.getValue() == "BI") {
            // Inline image: key and value pairs up to ID, the data, then EI.
            for (;;) {
              auto entry = tokenizer.readToken(input, "content", true);
              if (entry.getType() == QPDFTokenizer::tt_eof || entry.getType() == QPDFTokenizer::tt_bad) return false;
              if (entry.getType() == QPDFTokenizer::tt_word) {
                if (entry.getValue() != "ID") return false;
                break;
              }
            }
            // Makes the tokenizer take the raw image bytes as one token instead of tokenizing
            // binary data.
            tokenizer.expectInlineImage(input);
            if (tokenizer.readToken(input, "content", true).getType() != QPDFTokenizer::tt_inline_image) return false;
            auto end = tokenizer.readToken(input, "content", true);
            if (end.getType() != QPDFTokenizer::tt_word || end.getValue() != "EI") return false;
          }
          break;
        default:
          // Other tokens count as operands only at the outer level; inside an array or dictionary
          // they belong to it.
          if (open == 0) ++operands;
          break;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
}

// /Contents may be a stream, an array of streams, or references to either; each stream is decoded
// under the shared budget and must parse on its own, and a direct null passes.
bool parse_content_object(const PdfDocument& document, QPDFObjectHandle object, VisitedPath& path,
                          DecodeBudget& budget) {
  try {
    if (object.isIndirect()) {
      const QPDFObjGen id = object.getObjGen();
      if (path.path.count(id) != 0) return false;
      if (path.passed_at.count(id) != 0) return true;  // contents carry no depth
      path.path.insert(id);
      bool ok = false;
      if (object.isStream()) {
        auto data = read_stream_bounded(object, budget);
        ok = data && content_stream_parses(*data);
      } else if (object.isArray()) {
        ok = parse_content_object(document, object.shallowCopy(), path, budget);
      }
      path.path.erase(id);
      if (ok) path.passed_at[id] = 0;
      return ok;
    }
    if (object.isNull()) return true;
    if (object.isArray()) {
      for (auto& item : object.aitems()) {
        if (!parse_content_object(document, item, path, budget)) return false;
      }
      return true;
    }
    if (object.isStream()) {
      auto data = read_stream_bounded(object, budget);
      if (!data) return false;
      return content_stream_parses(*data);
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// Each page in qpdf's page list must be typed /Page and have an indirect /Parent typed /Pages; any
// miss or exception gives nullopt.
std::optional<std::vector<QPDFObjGen>> validated_page_ids(const PdfDocument& document) {
  try {
    std::vector<QPDFObjGen> ids;
    for (auto& page : document.qpdf().getAllPages()) {
      const QPDFObjGen id = page.getObjGen();
      auto object = document.qpdf().getObjectByObjGen(id);
      if (!has_type(object, "/Page")) return std::nullopt;
      auto parent = object.getKey("/Parent");
      if (!parent.isIndirect() || !has_type(parent, "/Pages")) return std::nullopt;
      ids.push_back(id);
    }
    return ids;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The cheap checks of catalog and page tree run first; the walk of the whole table and the
// decoding of contents run only on a file that passed them.
bool pdf_structure_valid(const PdfDocument& document) {
  try {
    QPDF& qpdf = document.qpdf();
    auto trailer = qpdf.getTrailer();
    if (trailer.hasKey("/Encrypt")) return false;
    auto catalog = trailer.getKey("/Root");
    if (!has_type(catalog, "/Catalog")) return false;
    auto pages = catalog.getKey("/Pages");
    if (!pages.isIndirect() || !has_type(pages, "/Pages")) return false;
    auto count = pages.getKey("/Count");
    // /Count must be positive and equal the number of pages qpdf finds, so a document with no
    // pages fails.
    if (!count.isInteger() || count.getIntValue() <= 0) return false;
    if (static_cast<std::size_t>(count.getIntValue()) != qpdf.getAllPages().size()) return false;
    auto ids = validated_page_ids(document);
    if (!ids) return false;
    // The trailer is not an object of the table, so it is walked on its own.
    if (!dictionary_is_passive(document, trailer, 0)) return false;
    for (auto& object : qpdf.getAllObjects()) {
      // top is true: each object of the table has its own dictionary examined, while the
      // references inside it wait for their own turn.
      if (!passive_value(document, object, 0, true)) return false;
    }
    for (const QPDFObjGen& id : *ids) {
      auto page = qpdf.getObjectByObjGen(id);
      if (!page.isDictionary()) return false;
      if (!page.hasKey("/Contents")) continue;
      // A fresh path and budget for each page: the decode limit applies page by page, and a
      // content stream shared by several pages is decoded again for each.
      VisitedPath path;
      DecodeBudget budget{kDecodeLimit, false};
      if (!parse_content_object(document, page.getKey("/Contents"), path, budget)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Both flags are computed whatever the other says; a null document makes the content flag false.
model::Result<FormatCheck> verify_parsed_pdf(std::string_view bytes, const PdfDocument* document) {
  const bool structure = pdf_envelope_valid(bytes);
  const bool content = document != nullptr && pdf_structure_valid(*document);
  return ensure_verified(ArtifactFormat::Pdf, structure, content);
}

}  // namespace kestrane::exports::pdf
