// The Markdown bundle: the text of "index.md" with the images it shows, each an asset file
// "assets/<sha256 of its bytes>.<ext>", and the verifier every bundle passes, right after encoding and
// again when a stored bundle is read back from disk.
//
//   KESTRANE_TRY(bundle.validate_limits(max_assets, max_bytes));   // before the costly parse
//   KESTRANE_TRY(verify_markdown(bundle));
//   auto files = std::move(bundle).into_files();                   // assets plus "index.md"
//
// The verifier re-reads the text with cmark as plain CommonMark (no extensions, no smart punctuation) and
// refuses raw HTML (block or inline), a link whose destination has an unsafe character or a scheme other
// than http, https, mailto and tel, an image that does not name one of the bundle's assets, an asset
// not named after the SHA-256 of its bytes, an asset that no image shows, and an empty text.
//
// Thread safety: pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/support.hpp"
#include "model/result.hpp"

namespace kestrane::exports::markdown {

// Relative path to bytes, ordered by the paths' bytes (the file map of a directory payload).
using FileMap = std::map<std::string, std::vector<std::uint8_t>>;

inline constexpr std::string_view kIndexPath = "index.md";
inline constexpr std::string_view kAssetPrefix = "assets/";

struct MarkdownBundle {
  std::string index;  // the bytes of "index.md"
  FileMap assets;     // keys "assets/" + file name

  // "kestrane.export.files" with more than `max_assets` assets; "kestrane.export.size" when "index.md"
  // and the assets together exceed `max_bytes`. Both limits are inclusive.
  model::Result<void> validate_limits(std::uint64_t max_assets, std::uint64_t max_bytes) const;
  // The assets plus "index.md".
  FileMap into_files() &&;
};

// "kestrane.export.files", "Markdown bundle exceeds the asset count limit".
model::KestraneError asset_count_error();
// "kestrane.export.size", "Markdown bundle exceeds the aggregate byte limit".
model::KestraneError aggregate_size_error();

model::Result<FormatCheck> verify_markdown(const MarkdownBundle& bundle);

// "assets/" + the lower-case hexadecimal SHA-256 of `bytes` + "." + 1 to 8 of [a-z0-9].
bool markdown_asset_is_valid(std::string_view path, std::span<const std::uint8_t> bytes);

// The scheme of a URL or destination, lower-cased; nullopt for a relative reference (no colon, a colon
// first, or something other than a letter followed by letters, digits, "+", "-" and "." before it).
std::optional<std::string> navigation_scheme(std::string_view text);
// "http", "https", "mailto", "tel": the schemes a link may name (lower case).
bool is_allowed_link_scheme(std::string_view lower_scheme);

}  // namespace kestrane::exports::markdown
