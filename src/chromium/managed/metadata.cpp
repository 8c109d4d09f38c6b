#include "chromium/managed/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/posix/error.hpp"
#include "base/posix/path.hpp"
#include "base/posix/write_all.hpp"

namespace kestrane::chromium::managed {

namespace json = base::json;

namespace {

constexpr json::Field kFields[] = {{"formatVersion"}, {"catalogVersion"}, {"revision"},   {"version"},
                                   {"platform"},      {"archiveSha256"},  {"archiveBytes"}, {"executable"}};
constexpr json::RecordSpec kSpec{"struct InstallationMetadata", kFields, json::UnknownFields::skip, true};

json::Read<InstallationMetadata> read_record(json::Source& in) {
  InstallationMetadata m;
  KESTRANE_TRY(json::read_record(in, kSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(m.format_version, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(m.catalog_version, json::read_string(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(m.revision, json::read_string(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(m.version, json::read_string(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(m.platform, json::read_string(v)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(m.archive_sha256, json::read_string(v)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(m.archive_bytes, json::read_u64(v)); break; }
      case 7: { KESTRANE_TRY_ASSIGN(m.executable, json::read_string(v)); break; }
    }
    return {};
  }));
  return m;
}

}  // namespace

InstallationMetadata metadata_for(const CatalogEntry& entry, std::string_view catalog_version) {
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
  std::string out = "{\n";
  auto text = [&](std::string_view key, std::string_view value, bool last = false) {
    out += "  ";
    json::append_string(out, key);
    out += ": ";
    json::append_string(out, value);
    out += last ? "\n" : ",\n";
  };
  auto number = [&](std::string_view key, std::uint64_t value) {
    out += "  ";
    json::append_string(out, key);
    out += ": " + std::to_string(value) + ",\n";
  };
  number("formatVersion", m.format_version);
  text("catalogVersion", m.catalog_version);
  text("revision", m.revision);
  text("version", m.version);
  text("platform", m.platform);
  text("archiveSha256", m.archive_sha256);
  number("archiveBytes", m.archive_bytes);
  text("executable", m.executable, true);
  out += "}\n";
  return out;
}

model::Result<InstallationMetadata> read_metadata(std::string_view text) {
  auto read = json::read_text(text, read_record);
  if (!read) return base::err(managed_error("managed browser metadata is invalid: " + read.error().text()));
  return std::move(read).value();
}

model::Result<base::posix::UniqueFd> write_metadata(const std::string& directory, const CatalogEntry& entry,
                                       std::string_view catalog_version) {
  std::string path = (std::filesystem::path(directory) / std::string(kMetadataFileName)).string();
  base::posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return base::err(managed_error("failed to create managed browser metadata: " + base::posix::os_error_text(errno)));
  std::string body = metadata_text(metadata_for(entry, catalog_version));
  // The object and its final line feed are written separately, as they can fail separately.
  std::string_view object(body.data(), body.size() - 1);
  if (int rc = base::posix::write_all(fd.get(), object).error; rc != 0) {
    return base::err(managed_error("failed to serialize managed browser metadata: " + base::posix::os_error_text(rc)));
  }
  if (int rc = base::posix::write_all(fd.get(), "\n").error; rc != 0) {
    return base::err(managed_error("failed to finish managed browser metadata: " + base::posix::os_error_text(rc)));
  }
  if (int rc = full_sync(fd.get()); rc != 0) {
    return base::err(managed_error("failed to sync managed browser metadata: " + base::posix::os_error_text(rc)));
  }
  KESTRANE_TRY(set_owner_file_permissions(path));
  return fd;
}

model::Result<void> validate_installation(const std::string& directory, const CatalogEntry& entry,
                                          std::string_view catalog_version) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return base::err(managed_error("failed to inspect managed browser directory `" + directory + "`: " + base::posix::os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::err(managed_error("managed browser path `" + directory + "` is not a trusted directory"));
  }
  std::string file = (std::filesystem::path(directory) / std::string(kMetadataFileName)).string();
  base::posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::err(managed_error("failed to read managed browser metadata `" + file + "`: " + base::posix::os_error_text(errno)));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err(managed_error("failed to read managed browser metadata `" + file + "`: " + base::posix::os_error_text(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  KESTRANE_TRY_ASSIGN(InstallationMetadata found, read_metadata(text));
  if (found != metadata_for(entry, catalog_version)) {
    return base::err(managed_error("managed browser metadata for revision `" + entry.revision +
                                   "` does not match the trusted catalog"));
  }
  auto root = base::posix::canonical_path(directory);
  if (!root) return base::err(managed_error("failed to resolve managed browser directory: " + base::posix::os_error_text(root.error())));
  std::string joined = (std::filesystem::path(directory) / entry.executable).string();
  auto executable = base::posix::canonical_path(joined);
  if (!executable) {
    return base::err(managed_error("managed browser executable `" + joined + "` is unavailable: " +
                                   base::posix::os_error_text(executable.error())));
  }
  struct stat exe {};
  if (!base::posix::path_within(root.value(), executable.value()) || ::stat(executable.value().c_str(), &exe) != 0 || !S_ISREG(exe.st_mode)) {
    return base::err(managed_error("managed browser executable is outside the trusted installation directory"));
  }
  return {};
}

}  // namespace kestrane::chromium::managed
