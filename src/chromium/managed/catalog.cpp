/*
 * Defines the built-in catalog of managed Chromium builds, one revision offered for five
 * platforms, and the lookups over it. entry_for_revision validates the revision first and then
 * searches only the entries whose platform matches the catalog's own platform. A revision known
 * only for another platform is therefore reported as absent. Errors here all carry the browser
 * install code.
 */
#include "chromium/managed/catalog.hpp"

namespace kestrane::chromium::managed {

namespace {

// The URL is built from `platform` before the string is moved into the entry; moving it first
// would leave a moved-from string in the URL.
CatalogEntry builtin_entry(std::string platform, std::string executable, std::uint64_t bytes) {
  CatalogEntry entry;
  entry.revision = "1654411";
  entry.version = "151.0.7922.47";
  entry.archive_url = "https://" + std::string(kArchiveHost) + "/chrome-for-testing-public/" + entry.version + "/" +
                      platform + "/chrome-" + platform + ".zip";
  entry.platform = std::move(platform);
  // The archives' digests could not be obtained where this catalog was built; an unknown digest
  // refuses installation instead of trusting whatever arrives.
  entry.archive_sha256 = "";
  entry.executable = std::move(executable);
  entry.archive_bytes = bytes;
  return entry;
}

}  // namespace

const Catalog& Catalog::builtin() {
  // A function-local static is initialised once, in a thread-safe way, so the returned reference
  // and the entry pointers taken from it stay valid for the program's life.
  static const Catalog catalog{
      std::string(kCatalogVersion),
      std::string(kCurrentPlatform),
      {
          builtin_entry("linux64", "chrome-linux64/chrome", 193274825),
          builtin_entry("mac-arm64",
                        "chrome-mac-arm64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
                        187097179),
          builtin_entry("mac-x64",
                        "chrome-mac-x64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
                        197089507),
          builtin_entry("win32", "chrome-win32/chrome.exe", 175079530),
          builtin_entry("win64", "chrome-win64/chrome.exe", 201077750),
      }};
  return catalog;
}

model::KestraneError managed_error(std::string message) {
  return model::KestraneError("kestrane.browser.install", std::move(message));
}

model::Result<void> validate_revision(std::string_view revision) {
  // Emptiness and length are checked first; the loop then clears `ok` at the first non-digit. So
  // "12a" fails, and so does a 33-digit string.
  bool ok = !revision.empty() && revision.size() <= 32;
  for (char c : revision) ok = ok && c >= '0' && c <= '9';
  if (!ok) return base::err(managed_error("managed browser revision must contain 1 to 32 ASCII digits"));
  return {};
}

std::vector<const CatalogEntry*> Catalog::entries_for_current_platform() const {
  std::vector<const CatalogEntry*> out;
  for (const auto& entry : entries) {
    // The pointers refer into `entries`, so they stay valid only while this catalog is neither
    // changed nor destroyed.
    if (entry.platform == platform) out.push_back(&entry);
  }
  return out;
}

model::Result<const CatalogEntry*> Catalog::entry_for_revision(std::string_view revision) const {
  KESTRANE_TRY(validate_revision(revision));
  for (const CatalogEntry* entry : entries_for_current_platform()) {
    if (entry->revision == revision) return entry;
  }
  return base::err(managed_error("managed browser revision `" + std::string(revision) +
                                 "` is absent from trusted catalog " + version + " for " + platform)
                       .with_detail("revision", std::string(revision))
                       .with_detail("catalogVersion", version));
}

std::string entry_directory(std::string_view cache_dir, std::string_view revision) {
  std::string out(cache_dir);
  // A slash is added only when missing, so "cache" and "cache/" both give
  // "cache/chromium-<revision>".
  if (out.empty() || out.back() != '/') out += '/';
  out += "chromium-";
  out += revision;
  return out;
}

}  // namespace kestrane::chromium::managed
