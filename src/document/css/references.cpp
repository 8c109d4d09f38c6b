/*
 * Finds references in CSS at the level of tokens and turns them into resolved resources.
 * collect_css_components walks the tokens once, keeping a heap stack of Level records instead of
 * recursing, and passes each candidate to a lambda that counts it against the limit.
 * css_references_bounded runs that walk from the start and turns a stop at the limit into an
 * error. discover_css_resources_bounded cross-checks the scan against the strict parser, then
 * resolves and numbers each countable value.
 */
#include "document/css/references.hpp"

#include <algorithm>
#include <limits>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "document/css/strict_parser.hpp"
#include "document/css/tokenizer.hpp"

namespace kestrane::document::css {
namespace {

bool is_trivia(CssTokenType t) { return t == CssTokenType::Whitespace || t == CssTokenType::Comment; }

bool opens_block(CssTokenType t) {
  return t == CssTokenType::Function || t == CssTokenType::LeftParen || t == CssTokenType::LeftSquare ||
         t == CssTokenType::LeftCurly;
}

CssTokenType closer_of(CssTokenType t) {
  switch (t) {
    case CssTokenType::LeftSquare: return CssTokenType::RightSquare;
    case CssTokenType::LeftCurly: return CssTokenType::RightCurly;
    default: return CssTokenType::RightParen;
  }
}

// One block level of the walk.
struct Level {
  CssTokenType closer;  // Eof for the outermost level
  bool in_image_set;
  // Set by an at-keyword and cleared by the next non-trivia token, so "@import screen 'a.css'"
  // records nothing.
  bool after_import = false;
};

// Skips the rest of a block whose opening token has been taken; returns the end of its closing token
// (or of the text).
std::size_t skip_block(CssTokenizer& tokens, CssTokenType closer) {
  // One expected closer per open block; a closer that does not match the innermost one is ignored,
  // and Eof returns the end of the text.
  std::vector<CssTokenType> closers{closer};
  for (;;) {
    CssToken t = tokens.next();
    if (t.type == CssTokenType::Eof) return t.end;
    if (opens_block(t.type)) {
      closers.push_back(closer_of(t.type));
    } else if (t.type == closers.back()) {
      closers.pop_back();
      if (closers.empty()) return t.end;
    }
  }
}

}  // namespace

void collect_css_components(CssTokenizer& tokens, std::vector<Reference>& out, bool in_image_set, std::uint64_t limit,
                            std::uint64_t& counted, bool& limit_exceeded) {
  std::vector<Level> levels{Level{CssTokenType::Eof, in_image_set}};
  // False when the walk must stop.
  auto record = [&](std::string value, ByteRange range) {
    // Values that trim to empty or start with '#' are recorded but never counted. The check comes
    // before the increment: with limit 1 the first counted value makes counted 1, and the second
    // fails without being pushed.
    std::string_view trimmed = base::trim_unicode_white_space(value);
    if (!trimmed.empty() && trimmed.front() != '#') {
      if (counted >= limit) {
        limit_exceeded = true;
        return false;
      }
      ++counted;
    }
    out.push_back(Reference{std::move(value), range});
    return true;
  };

  for (;;) {
    CssToken t = tokens.next();
    if (t.type == CssTokenType::Eof) return;
    Level& level = levels.back();
    if (is_trivia(t.type)) continue;
    if (t.type == CssTokenType::AtKeyword) {
      level.after_import = base::ascii_iequals(t.value, "import");
      continue;
    }
    bool after_import = level.after_import;
    level.after_import = false;
    switch (t.type) {
      case CssTokenType::String:
        if (after_import || level.in_image_set) {
          if (!record(std::move(t.value), {t.start, t.end})) return;
        }
        break;
      case CssTokenType::Url:
        if (!record(std::move(t.value), {t.start, t.end})) return;
        break;
      case CssTokenType::Function:
        if (base::ascii_iequals(t.value, "url")) {
          // Only a String or Url as the first argument is taken, and its range runs from the
          // function's start to the end of its closing parenthesis.
          CssToken first = tokens.next();
          while (is_trivia(first.type)) first = tokens.next();
          bool takes = first.type == CssTokenType::String || first.type == CssTokenType::Url;
          std::size_t end = first.end;
          if (first.type == CssTokenType::Eof) {
            return;
          } else if (first.type == CssTokenType::RightParen) {
            end = first.end;
          } else {
            // A nested block as first argument is skipped whole before the rest of url(...), so
            // url(var(--x)) records nothing and pushes no level; url('a' 'b') records "a".
            if (opens_block(first.type)) skip_block(tokens, closer_of(first.type));
            end = skip_block(tokens, CssTokenType::RightParen);
          }
          if (takes && !record(std::move(first.value), {t.start, end})) return;
        } else {
          const std::string name = base::ascii_lower(t.value);
          // The image-set flag comes from this function's name alone, while brackets below inherit
          // their level's flag, so image-set(('c.png') 1x) still records c.png.
          levels.push_back(Level{CssTokenType::RightParen, name == "image-set" || name == "-webkit-image-set"});
        }
        break;
      case CssTokenType::LeftParen:
      case CssTokenType::LeftSquare:
      case CssTokenType::LeftCurly: levels.push_back(Level{closer_of(t.type), level.in_image_set}); break;
      default:
        // Closers that do not match the current level are ignored, and the outermost level is
        // never popped.
        if (levels.size() > 1 && t.type == level.closer) levels.pop_back();
        break;
    }
  }
}

model::Result<std::vector<Reference>> css_references_bounded(std::string_view css, std::uint64_t limit) {
  CssTokenizer tokens(css);
  std::vector<Reference> out;
  std::uint64_t counted = 0;
  bool limit_exceeded = false;
  collect_css_components(tokens, out, false, limit, counted, limit_exceeded);
  if (limit_exceeded) {
    return base::err(
        model::KestraneError("kestrane.resource.limit", "CSS resource count exceeds the configured limit"));
  }
  return out;
}

model::Result<CssResources> discover_css_resources_bounded(std::string_view css, const base::Url& base,
                                                           std::uint64_t limit) {
  KESTRANE_TRY_ASSIGN(std::vector<Reference> refs, css_references_bounded(css, limit));

  CssResources result;
  {
    // Both lists are sorted before comparing, so only differing values or counts raise the flag,
    // not order; a refusal by the strict parser raises it too.
    std::optional<std::vector<std::string>> typed = typed_css_dependencies(css);
    if (!typed) {
      result.typed_dependencies_differ = true;
    } else {
      std::vector<std::string_view> scanned;
      scanned.reserve(refs.size());
      for (const Reference& r : refs) scanned.push_back(r.value);
      std::sort(typed->begin(), typed->end());
      std::sort(scanned.begin(), scanned.end());
      result.typed_dependencies_differ = !std::equal(typed->begin(), typed->end(), scanned.begin(), scanned.end());
    }
  }

  for (Reference& r : refs) {
    std::string_view trimmed = base::trim_unicode_white_space(r.value);
    // Skipped values take no id, so ids stay dense: with url(#c) before url(x), x gets id 0.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // The trimmed text is resolved against `base`, while the stored reference keeps the untrimmed
    // value.
    auto url = base::Url::parse(trimmed, &base);
    if (!url) {
      return base::err(model::KestraneError("kestrane.resource.url",
                                            "CSS resource URL `" + std::string(trimmed) +
                                                "` cannot be resolved: " + base::url_error_message(url.error())));
    }
    // Ids are the vector size at insertion (0, 1, 2, ...); this check keeps that size within the
    // ResourceId range before the cast.
    if (result.resources.size() > std::numeric_limits<ResourceId>::max()) {
      return base::err(model::KestraneError("kestrane.resource.limit",
                                            "CSS resource count exceeds the identifier range: out of range "
                                            "integral type conversion attempted"));
    }
    auto id = static_cast<ResourceId>(result.resources.size());
    result.ranges.emplace(id, r.range);
    result.resources.push_back(DiscoveredCssResource{std::move(r.value), url->href(), id});
  }
  result.source.assign(css);
  return result;
}

}  // namespace kestrane::document::css
