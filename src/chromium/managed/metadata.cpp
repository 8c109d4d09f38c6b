/*
 * Builds, writes and checks the JSON metadata file kept in each installation directory. One field
 * table, kMetadata, drives both writing (metadata_text) and reading (read_metadata), so a key is
 * named in one place. write_metadata creates the file once, writes it in two steps, syncs it and
 * narrows its permissions. validate_installation reads that file back, compares it field by field
 * with what metadata_for builds from the catalog entry, and then resolves the entry's executable
 * inside the directory.
 */
#include "chromium/managed/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/bytes/sink.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/posix/error.hpp"
#include "base/posix/path.hpp"
#include "base/posix/write_all.hpp"
#include "model/record_fields.hpp"

namespace kestrane::chromium::managed {

namespace json = base::json;

namespace {

// Shared by read_record and metadata_text, so a key renamed here changes both the written text and
// what is accepted on reading; unknown keys in a file are skipped, not rejected.
constexpr model::RecordFields kMetadata{
    "struct InstallationMetadata",
    json::UnknownFields::skip,
    {model::member<&InstallationMetadata::format_version, json::read_u32>("formatVersion"),
     model::member<&InstallationMetadata::catalog_version, json::read_string>("catalogVersion"),
     model::member<&InstallationMetadata::revision, json::read_string>("revision"),
     model::member<&InstallationMetadata::version, json::read_string>("version"),
     model::member<&InstallationMetadata::platform, json::read_string>("platform"),
     model::member<&InstallationMetadata::archive_sha256, json::read_string>("archiveSha256"),
     model::member<&InstallationMetadata::archive_bytes, json::read_u64>("archiveBytes"),
     model::member<&InstallationMetadata::executable, json::read_string>("executable")}};

json::Read<InstallationMetadata> read_record(json::Source& in) { return model::read_record(in, kMetadata); }

}  // namespace

InstallationMetadata metadata_for(const CatalogEntry& entry, std::string_view catalog_version) {
  // The format version is fixed at 1. validate_installation compares the whole struct, so a file
  // with any other formatVersion, or one written under a different catalog_version, fails its
  // check.
  return InstallationMetadata{1,
                              std::string(catalog_version),
                              entry.revision,
                              entry.version,
                              entry.platform,
                              entry.archive_sha256,
                              entry.archive_bytes,
                              entry.executable};
}

std::string metadata_text(const InstallationMetadata& m) {
  base::BufferSink out;
  {
    json::Writer w(out, json::Layout::pretty);
    model::write_record(w, kMetadata, m);
  }
  std::string text = std::move(out).take();
  // write_metadata depends on this final byte being the line feed, because it writes body.size() -
  // 1 bytes and then "\n" on its own.
  text += '\n';
  return text;
}

model::Result<InstallationMetadata> read_metadata(std::string_view text) {
  auto read = json::read_text(text, read_record);
  if (!read) return base::err(managed_error("managed browser metadata is invalid: " + read.error().text()));
  return std::move(read).value();
}

model::Result<base::posix::UniqueFd> write_metadata(const std::string& directory, const CatalogEntry& entry,
                                                    std::string_view catalog_version) {
  std::string path = (std::filesystem::path(directory) / std::string(kMetadataFileName)).string();
  // O_EXCL makes creation fail if the file already exists, so existing metadata is never
  // overwritten. The 0666 mode is still reduced by the umask and is narrowed after the sync.
  base::posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd)
    return base::err(managed_error("failed to create managed browser metadata: " + base::posix::os_error_text(errno)));
  std::string body = metadata_text(metadata_for(entry, catalog_version));
  // The object and its final line feed are written separately, as they can fail separately.
  std::string_view object(body.data(), body.size() - 1);
  if (int rc = base::posix::write_all(fd.get(), object).error; rc != 0) {
    return base::err(managed_error("failed to serialize managed browser metadata: " + base::posix::os_error_text(rc)));
  }
  if (int rc = base::posix::write_all(fd.get(), "\n").error; rc != 0) {
    return base::err(managed_error("failed to finish managed browser metadata: " + base::posix::os_error_text(rc)));
  }
  // The content is synced before permissions change and before the caller gets the descriptor, so
  // a returned descriptor always refers to complete, flushed text.
  if (int rc = full_sync(fd.get()); rc != 0) {
    return base::err(managed_error("failed to sync managed browser metadata: " + base::posix::os_error_text(rc)));
  }
  KESTRANE_TRY(set_owner_file_permissions(path));
  return fd;
}

model::Result<void> validate_installation(const std::string& directory, const CatalogEntry& entry,
                                          std::string_view catalog_version) {
  struct stat st {};
  // lstat does not follow links, so a symlink at `directory` fails the S_ISDIR test below, even
  // when it points at a directory.
  if (::lstat(directory.c_str(), &st) != 0) {
    return base::err(managed_error("failed to inspect managed browser directory `" + directory +
                                   "`: " + base::posix::os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::err(managed_error("managed browser path `" + directory + "` is not a trusted directory"));
  }
  std::string file = (std::filesystem::path(directory) / std::string(kMetadataFileName)).string();
  base::posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return base::err(
        managed_error("failed to read managed browser metadata `" + file + "`: " + base::posix::os_error_text(errno)));
  // Reads until end of file, retrying reads interrupted by a signal; the file size is not limited.
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err(managed_error("failed to read managed browser metadata `" + file +
                                     "`: " + base::posix::os_error_text(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  KESTRANE_TRY_ASSIGN(InstallationMetadata found, read_metadata(text));
  // Defaulted == compares all eight fields, so any difference, including archive hash, size or
  // executable path, rejects the installation.
  if (found != metadata_for(entry, catalog_version)) {
    return base::err(managed_error("managed browser metadata for revision `" + entry.revision +
                                   "` does not match the trusted catalog"));
  }
  // Both the directory and the executable are resolved to canonical paths, so path_within compares
  // locations with every symlink resolved.
  auto root = base::posix::canonical_path(directory);
  if (!root)
    return base::err(
        managed_error("failed to resolve managed browser directory: " + base::posix::os_error_text(root.error())));
  std::string joined = (std::filesystem::path(directory) / entry.executable).string();
  auto executable = base::posix::canonical_path(joined);
  if (!executable) {
    return base::err(managed_error("managed browser executable `" + joined +
                                   "` is unavailable: " + base::posix::os_error_text(executable.error())));
  }
  struct stat exe {};
  // stat follows links, unlike the lstat above. This branch rejects an executable that resolves
  // outside the root and also one that is not a regular file, both with the same message.
  if (!base::posix::path_within(root.value(), executable.value()) || ::stat(executable.value().c_str(), &exe) != 0 ||
      !S_ISREG(exe.st_mode)) {
    return base::err(managed_error("managed browser executable is outside the trusted installation directory"));
  }
  return {};
}

}  // namespace kestrane::chromium::managed
