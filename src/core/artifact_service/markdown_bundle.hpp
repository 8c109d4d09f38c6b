// A stored Markdown export read back from disk: a directory holding exactly "index.md" and, when the text
// shows images, an "assets" directory of regular files, read within an asset count and an aggregate byte
// limit. Nothing is followed through a symbolic link, and both directories are listed again after the
// files were read, so an entry added or removed meanwhile is reported rather than missed.
//
//   KESTRANE_CO_TRY_ASSIGN(auto bundle, co_await read_markdown_bundle_with_limits(dir, 10'000, 256 << 20));
//   KESTRANE_CO_TRY(exports::markdown::verify_markdown(bundle));
//
// Thread safety: no shared state. The file-system functions block: call them on a blocking thread;
// read_markdown_bundle_with_limits runs them on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "export/markdown/bundle.hpp"
#include "model/result.hpp"

namespace kestrane::core {

inline constexpr std::uint64_t kMarkdownAssetLimit = 10'000;
inline constexpr std::uint64_t kMarkdownRootEntryLimit = 2;

using MarkdownNames = std::set<std::string>;  // in byte order

// "index.md" and, only with it, "assets": the bundle directory's entries (at most two).
model::Result<MarkdownNames> markdown_root_entries(const std::string& directory);
// The path itself must be a directory (a symbolic link to one is not): else `message`.
model::Result<void> require_direct_directory(const std::string& path, std::string_view label, std::string_view message);
// The entry names of a directory ("." and ".." left out), at most `limit` of them, all UTF-8.
model::Result<MarkdownNames> directory_names(const std::string& directory, std::string_view label, std::uint64_t limit);
// `before_second_listing` runs after every file was read and before the directories are listed again
// (tests change the directory there).
model::Result<exports::markdown::MarkdownBundle> read_markdown_bundle_with_limits_blocking(
    const std::string& directory, std::uint64_t asset_limit, std::uint64_t byte_limit,
    const std::function<void()>& before_second_listing = {});

boost::asio::awaitable<model::Result<exports::markdown::MarkdownBundle>> read_markdown_bundle_with_limits(
    std::string directory, std::uint64_t asset_limit, std::uint64_t byte_limit);

}  // namespace kestrane::core
