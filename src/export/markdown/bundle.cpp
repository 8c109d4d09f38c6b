/*
 * Checks and packages a Markdown export made of an index text and a map of asset files.
 * verify_markdown checks the index as UTF-8, parses it as plain CommonMark and walks the tree once
 * for raw HTML, link destinations and image references. It then checks that assets are named after
 * their own SHA-256 and that every asset is shown by some image. validate_limits checks counts and
 * sizes on its own, and into_files consumes the bundle into a file map.
 */
#include "export/markdown/bundle.hpp"

#include <cmark.h>

#include <limits>
#include <memory>
#include <set>

#include "base/ascii.hpp"
#include "base/bytes/sha256.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace kestrane::exports::markdown {

namespace {

using model::KestraneError;

struct CmarkNodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct CmarkIterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

bool link_destination_is_valid(std::string_view destination) {
  for (char ch : destination) {
    const auto c = static_cast<unsigned char>(ch);
    // Rejects space, controls, DEL, backslash and angle brackets anywhere. A destination with no
    // scheme passes as relative, for example "a/b:c", whose text before the colon holds a '/'.
    // "JavaScript:x" gives "javascript" and fails.
    if (c <= 0x20 || c == 0x7F || c == '\\' || c == '<' || c == '>') return false;
  }
  const std::optional<std::string> scheme = navigation_scheme(destination);
  return !scheme || is_allowed_link_scheme(*scheme);
}

// What one pass over the parsed text found.
struct Findings {
  bool saw_html = false;
  bool destinations_valid = true;
  std::set<std::string_view> referenced;
};

Findings inspect(cmark_node* document, const MarkdownBundle& bundle) {
  Findings found;
  // Each asset is hashed once however often it is shown.
  std::map<std::string_view, bool> asset_valid;
  std::unique_ptr<cmark_iter, CmarkIterFree> iter(cmark_iter_new(document));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    // Only enter events are used, so each node is looked at once.
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE: found.saw_html = true; break;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        if (!link_destination_is_valid(url != nullptr ? url : "")) found.destinations_valid = false;
        break;
      }
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        const std::string_view destination = url != nullptr ? url : "";
        // An image must name an asset path exactly; an unknown path fails the check without any
        // hashing.
        const auto asset = bundle.assets.find(std::string(destination));
        if (asset == bundle.assets.end()) {
          found.destinations_valid = false;
          break;
        }
        // Recorded before the path checks, so an asset counts as shown even when its destination
        // is rejected; the destination failure still fails verification.
        found.referenced.insert(asset->first);
        if (destination.empty() || destination.front() == '/' || destination.front() == '\\') {
          found.destinations_valid = false;
          break;
        }
        // The map remembers each asset's verdict, so an image shown ten times hashes its bytes
        // once.
        auto [known, inserted] = asset_valid.try_emplace(asset->first, false);
        if (inserted) known->second = markdown_asset_is_valid(asset->first, asset->second);
        if (!known->second) found.destinations_valid = false;
        break;
      }
      default: break;
    }
  }
  return found;
}

}  // namespace

KestraneError asset_count_error() {
  return KestraneError("kestrane.export.files", "Markdown bundle exceeds the asset count limit");
}

KestraneError aggregate_size_error() {
  return KestraneError("kestrane.export.size", "Markdown bundle exceeds the aggregate byte limit");
}

model::Result<void> MarkdownBundle::validate_limits(std::uint64_t max_assets, std::uint64_t max_bytes) const {
  if (assets.size() > max_assets) return base::err(asset_count_error());
  std::uint64_t total = index.size();
  auto too_large = [] { return base::err(aggregate_size_error()); };
  if (total > max_bytes) return too_large();
  // The running total saturates at the largest uint64 value instead of wrapping. For example, with
  // max_bytes 100, an index of 40 bytes and assets of 30 and 31 bytes, 70 passes and 101 fails.
  for (const auto& [path, bytes] : assets) {
    total = bytes.size() > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + bytes.size();
    if (total > max_bytes) return too_large();
  }
  return {};
}

FileMap MarkdownBundle::into_files() && {
  FileMap files = std::move(assets);
  // The index goes in last with insert_or_assign, so it replaces any asset stored under
  // kIndexPath.
  files.insert_or_assign(std::string(kIndexPath), std::vector<std::uint8_t>(index.begin(), index.end()));
  index.clear();
  return files;
}

std::optional<std::string> navigation_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  // The scheme is the text before the first colon. "Mailto:x" gives "mailto", while ":x", "1a:x"
  // and "a b:x" give none.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!base::is_ascii_alpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!base::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return base::ascii_lower(scheme);
}

bool is_allowed_link_scheme(std::string_view lower_scheme) {
  return lower_scheme == "http" || lower_scheme == "https" || lower_scheme == "mailto" || lower_scheme == "tel";
}

// An accepted name is kAssetPrefix, then the sha256_hex text of the bytes, a dot and an extension
// such as "png". Subdirectories, "..", a missing extension, one with uppercase letters or one
// longer than 8 characters all fail.
bool markdown_asset_is_valid(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (!path.starts_with(kAssetPrefix)) return false;
  const std::string_view name = path.substr(kAssetPrefix.size());
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > 8) return false;
  for (char c : extension) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return name.substr(0, dot) == base::sha256_hex(bytes);
}

model::Result<FormatCheck> verify_markdown(const MarkdownBundle& bundle) {
  if (auto fault = base::utf8_validate(bundle.index)) {
    return base::err(
        KestraneError("kestrane.export.verify", "Markdown output is not valid UTF-8: " + fault->message()));
  }
  // Plain CommonMark: CMARK_OPT_DEFAULT enables no extension and no smart punctuation.
  std::unique_ptr<cmark_node, CmarkNodeFree> document(
      cmark_parse_document(bundle.index.data(), bundle.index.size(), CMARK_OPT_DEFAULT));
  if (document == nullptr) return base::err(export_verify_io_error("the Markdown parser ran out of memory"));
  const Findings found = inspect(document.get(), bundle);
  // The parse tree is freed as soon as inspection is done; Findings keeps only views into the
  // bundle.
  document.reset();

  bool structure_valid = !found.saw_html && found.destinations_valid;
  for (auto it = bundle.assets.begin(); structure_valid && it != bundle.assets.end(); ++it) {
    // Assets already hashed for an image are known to be valid: only an unshown asset is checked here.
    if (!found.referenced.contains(it->first)) structure_valid = markdown_asset_is_valid(it->first, it->second);
  }
  // Content also needs a non-blank index and every asset shown by at least one image. This is
  // checked by comparing the count of distinct shown paths with the asset count.
  const bool content_valid =
      !base::trim_unicode_white_space(bundle.index).empty() && found.referenced.size() == bundle.assets.size();
  return ensure_verified(ArtifactFormat::Markdown, structure_valid, content_valid);
}

}  // namespace kestrane::exports::markdown
