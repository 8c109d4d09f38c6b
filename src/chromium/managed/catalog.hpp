// The trusted catalog of managed browser builds: which archives the installer accepts, their exact
// lengths and digests, and where each build keeps its executable.
//
// Thread safety: immutable; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/error/error.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::managed {

inline constexpr std::string_view kCatalogVersion = "2026-07-27";
inline constexpr std::string_view kDefaultRevision = "1654411";
// The public build archive; downloads to any other host are refused.
inline constexpr std::string_view kArchiveHost = "storage.googleapis.com";
inline constexpr std::string_view kCurrentPlatform = "linux64";

struct CatalogEntry {
  std::string revision;
  std::string version;
  std::string platform;
  std::string archive_url;
  // 64 lower-case hex digits; empty when the digest is not known, which refuses installation.
  std::string archive_sha256;
  std::string executable;
  std::uint64_t archive_bytes = 0;
};

struct Catalog {
  std::string version;
  std::string platform;  // the platform whose entries are used
  std::vector<CatalogEntry> entries;

  // The catalog built into this program.
  static const Catalog& builtin();

  std::vector<const CatalogEntry*> entries_for_current_platform() const;
  // The entry of `revision` for the current platform, after validate_revision.
  model::Result<const CatalogEntry*> entry_for_revision(std::string_view revision) const;
};

// "kestrane.browser.install" with `message`.
model::KestraneError managed_error(std::string message);
// 1 to 32 ASCII digits.
model::Result<void> validate_revision(std::string_view revision);
// `cache_dir`/chromium-<revision>; the revision is not validated.
std::string entry_directory(std::string_view cache_dir, std::string_view revision);

}  // namespace kestrane::chromium::managed
