/*
 * Validates and builds export payloads, either a single file or a directory tree of files, each
 * paired with a verification record of byte count and SHA-256. ArtifactDirectory::create checks
 * every path, refuses a path that is both a file and a parent directory, counts the distinct
 * parent directories and totals the bytes, then hashes the files in digest order.
 * PreparedArtifact::file and ::directory compute the record from the payload and validate the
 * destination name; directory also requires the entrypoint to be one of the files.
 */
#include "storage/payload.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/bytes/sha256.hpp"

namespace kestrane::storage {

using base::err;

namespace {
// Clamps at the u64 maximum instead of wrapping, so a huge total can never come out small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

// Refuses empty, "." and "..", and any name holding '/' or '\\'; other dot names such as "..." or
// ".hidden" pass.
model::Result<void> validate_output_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return err(output_error("artifact transaction destination name must be one portable path component"));
  return {};
}

model::Result<void> validate_relative_file(std::string_view path) {
  // The end checks catch an empty first or last segment. The loop then splits on '/' and refuses
  // empty, "." and ".." segments, so "a//b" fails on its empty middle segment.
  bool ok = !path.empty() && path.front() != '/' && path.back() != '/' && path.find('\\') == std::string_view::npos;
  // start <= size lets the last segment be checked; after it, start becomes size + 1 and the loop
  // ends.
  for (std::size_t start = 0; ok && start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    ok = !seg.empty() && seg != "." && seg != "..";
    start = slash + 1;
  }
  if (!ok) return err(output_error("artifact directory file must use a portable relative path"));
  return {};
}

model::Result<void> validate_verification(const FormatVerification& record, std::uint64_t bytes,
                                          const ContentDigest& sha256) {
  if (record.bytes != bytes || record.sha256 != sha256)
    return err(output_error("prepared artifact payload does not match its verification record"));
  return {};
}

bool digest_order_less(std::string_view a, std::string_view b) {
  // Depth decides first: "z.txt" (0 slashes) sorts before "assets/a.png" (1), although bytewise it
  // would come after.
  auto da = std::count(a.begin(), a.end(), '/');
  auto db = std::count(b.begin(), b.end(), '/');
  if (da != db) return da < db;
  return a < b;
}

ContentDigest directory_digest(const ArtifactDirectory::Files& files) {
  std::vector<const ArtifactDirectory::Files::value_type*> order;
  order.reserve(files.size());
  for (const auto& f : files) order.push_back(&f);
  // Map order is bytewise only, so the entries are re-sorted by depth; pointers are sorted to
  // avoid copying file contents.
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return digest_order_less(a->first, b->first); });
  base::Sha256 h;
  for (const auto* f : order) {
    h.update(f->first);
    // Byte 0 stays zero and separates the path from the length; bytes 1 to 8 hold the length
    // little-endian, so 4 gives 04 00 00 00 00 00 00 00. Because path and length are hashed,
    // renaming or moving a file changes the digest.
    std::uint8_t meta[9] = {0};
    std::uint64_t len = f->second.size();
    for (int i = 0; i < 8; ++i) meta[1 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    h.update(std::span<const std::uint8_t>(meta, 9));
    h.update(f->second);
  }
  return ContentDigest(h.finish());
}

std::vector<std::string> directory_prefixes(const std::vector<std::string>& file_paths) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& p : file_paths) {
    // Each '/' closes one prefix: "a/b/c" gives "a", then "a/b". The set drops repeats, and out
    // keeps the order of first appearance.
    for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      std::string prefix = p.substr(0, slash);
      if (seen.insert(prefix).second) out.push_back(std::move(prefix));
    }
  }
  return out;
}

model::Result<ArtifactDirectory> ArtifactDirectory::create(Files files) {
  if (files.empty()) return err(output_error("artifact directory requires at least one prepared file"));
  std::set<std::string> dirs;
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : files) {
    KESTRANE_TRY(validate_relative_file(path));
    // No proper prefix of a path may itself be a file, so {"a", "a/b"} is refused.
    // "assets/img/a.png" adds "assets" and "assets/img", which count as two directories.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string prefix = path.substr(0, slash);
      if (files.count(prefix))
        return err(output_error("artifact directory contains a file and directory at the same path"));
      dirs.insert(std::move(prefix));
    }
    total = saturating_add(total, bytes.size());
  }
  ArtifactDirectory d;
  // The digest is taken while files is still valid, before it is moved into the object.
  d.digest_ = directory_digest(files);
  d.files_ = std::move(files);
  d.directory_count_ = dirs.size();
  d.total_bytes_ = total;
  return d;
}

model::Result<PreparedArtifact> PreparedArtifact::file(std::string destination_name, ArtifactFormat format,
                                                       Bytes bytes) {
  // The record is computed from the bytes before they are moved, so it describes exactly what the
  // artifact holds.
  FormatVerification v{format, bytes.size(), ContentDigest::sha256(bytes)};
  KESTRANE_TRY(validate_output_name(destination_name));
  return PreparedArtifact{std::move(destination_name), std::move(bytes), v};
}

model::Result<PreparedArtifact> PreparedArtifact::directory(std::string destination_name, ArtifactFormat format,
                                                            ArtifactDirectory::Files files, std::string entrypoint) {
  KESTRANE_TRY_ASSIGN(auto dir, ArtifactDirectory::create(std::move(files)));
  FormatVerification v{format, dir.total_bytes(), dir.digest()};
  KESTRANE_TRY(validate_output_name(destination_name));
  KESTRANE_TRY(validate_relative_file(entrypoint));
  // The entrypoint must be a file, not just a parent directory: "assets" is refused when only
  // "assets/a.png" exists.
  if (!dir.contains(entrypoint))
    return err(output_error("artifact directory entrypoint is absent from its prepared files"));
  KESTRANE_TRY(validate_verification(v, dir.total_bytes(), dir.digest()));
  // Built in place: g++ 12 misreads a moved-from aggregate temporary here as freeing a stack object.
  PreparedArtifact out;
  out.destination_name = std::move(destination_name);
  out.payload.emplace<DirectoryPayload>(DirectoryPayload{std::move(entrypoint), std::move(dir)});
  out.verification = v;
  return out;
}

// A file payload counts as one file and, below, zero directories.
std::uint64_t PreparedArtifact::file_count() const {
  if (const auto* d = std::get_if<DirectoryPayload>(&payload)) return d->directory.files().size();
  return 1;
}

std::uint64_t PreparedArtifact::directory_count() const {
  if (const auto* d = std::get_if<DirectoryPayload>(&payload)) return d->directory.directory_count();
  return 0;
}

}  // namespace kestrane::storage
