// "kestrane-browser.json": the record in every installation directory of which catalog entry it was
// built from, its writer, and the check that an installation still is what the catalog describes.
//
// Thread safety: blocking calls without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chromium/managed/cache.hpp"
#include "chromium/managed/catalog.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::managed {

inline constexpr std::string_view kMetadataFileName = "kestrane-browser.json";

struct InstallationMetadata {
  std::uint32_t format_version = 0;
  std::string catalog_version;
  std::string revision;
  std::string version;
  std::string platform;
  std::string archive_sha256;
  std::uint64_t archive_bytes = 0;
  std::string executable;
  friend bool operator==(const InstallationMetadata&, const InstallationMetadata&) = default;
};

InstallationMetadata metadata_for(const CatalogEntry& entry, std::string_view catalog_version);
// The pretty-printed file text (two-space indent, final line feed).
std::string metadata_text(const InstallationMetadata& metadata);
// Object or positional-array form; unknown keys are skipped.
model::Result<InstallationMetadata> read_metadata(std::string_view text);

// Creates the file exclusively in `directory`, synchronised and 0600; returns it still open.
model::Result<base::posix::UniqueFd> write_metadata(const std::string& directory, const CatalogEntry& entry,
                                                    std::string_view catalog_version);

// The directory is a real directory whose metadata equals the entry's, and the entry's executable
// resolves to a regular file inside it. Touches nothing.
model::Result<void> validate_installation(const std::string& directory, const CatalogEntry& entry,
                                          std::string_view catalog_version);

}  // namespace kestrane::chromium::managed
