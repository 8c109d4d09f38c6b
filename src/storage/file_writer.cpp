/*
 * Writes an artifact into a hidden staging file beside its destination and installs it under its
 * final name only after re-checking it. create validates the destination and opens the staging
 * file. write and write_all append while keeping a running SHA-256 and byte count, and finish
 * syncs and hands file, count and digest to a StagedFileArtifact. read_all lets a verifier read
 * the bytes back; commit re-reads and compares count, digest and file identity, then renames by
 * the conflict policy. StagingFile carries the path, descriptor and cleanup watcher through these
 * steps and unlinks the file when discarded.
 */
#include "storage/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/posix/owner_mark.hpp"

namespace kestrane::storage {

using base::err;

namespace {

// Each write call asks for at most this many bytes (2^31 - 1); write_all loops over larger
// buffers.
constexpr std::size_t kMaxWriteRequest = 2147483647;
constexpr int kMaxNameAttempts = 65536;
constexpr std::size_t kCommitBuffer = 65536;

// The destination's directory exactly as the caller wrote it ("" when the destination has none).
std::string raw_parent(std::string_view destination) {
  // Example: "a.html" is one relative part and gives "", so uniquified names stay bare like
  // "a-1.html"; "out/a.html" gives its parent from fs::parent_dir.
  auto c = fs::components(destination);
  if (c.parts.size() <= 1 && !c.absolute) return "";
  return fs::parent_dir(destination);
}

constexpr std::string_view kStagingInfix = ".kestrane-";

// "." + name + ".kestrane-" + six letters or digits.
bool is_staging_name(std::string_view name) {
  constexpr std::size_t kSuffix = 6;
  // The shortest accepted name is 18 characters: the dot, one name character, the 10-character
  // infix and the 6-character suffix, as in ".a.kestrane-Ab12cd".
  if (name.size() < 1 + 1 + kStagingInfix.size() + kSuffix || name.front() != '.') return false;
  std::string_view suffix = name.substr(name.size() - kSuffix);
  if (!std::all_of(suffix.begin(), suffix.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })) {
    return false;
  }
  return name.substr(0, name.size() - kSuffix).ends_with(kStagingInfix);
}

// Removes the staging files in `dir` left by writers that were killed. Only where a writer is about to stage.
void sweep_abandoned_staging(const std::string& dir) { base::posix::sweep_abandoned_files(dir, is_staging_name); }

fs::IoResult<detail::StagingFile> create_staging(std::string_view destination, std::string_view name) {
  std::string dir = fs::parent_dir(destination);
  // A relative or empty parent is resolved against the current directory, so the path stored in
  // the StagingFile and handed to the cleanup watcher is absolute.
  if (dir.empty() || dir.front() != '/') {
    KESTRANE_TRY_ASSIGN(std::string cwd, fs::current_dir());
    dir = dir == "." ? cwd : fs::join(cwd, dir);
  }
  sweep_abandoned_staging(dir);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    KESTRANE_TRY_ASSIGN(std::string suffix, fs::random_chars(6));
    std::string path = fs::join(dir, "." + std::string(name) + std::string(kStagingInfix) + suffix);
    // O_EXCL fails on an existing name instead of reusing it, O_NOFOLLOW refuses a symbolic link
    // at the path, and 0600 limits the partial artifact to its owner.
    auto fd = fs::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) {
      detail::StagingFile staging(std::move(path), std::move(fd).value());
      // Marked ours while this writer lives and claimed by a watcher, so that nothing is left should this
      // process end first; should the watcher be killed too, a later writer here removes it.
      if (base::posix::mark_owned(staging.fd.get())) {
        const base::posix::OrphanCleanup::Claim claim{staging.path, staging.fd.get()};
        // A watcher that fails to start is not an error; the staging file is still returned.
        if (auto watcher = base::posix::OrphanCleanup::start({&claim, 1})) staging.cleanup = std::move(*watcher);
      }
      return staging;
    }
    // Only a name collision retries with a fresh suffix; any other open failure ends the attempt
    // and is reported with the path tried.
    auto kind = fd.error().kind();
    if (kind != fs::IoKind::AlreadyExists && kind != fs::IoKind::AddrInUse)
      return err(std::move(fd).error().at_path(path));
  }
  return err(fs::IoError::custom(fs::IoKind::AlreadyExists, "too many temporary files exist").at_path(dir));
}

// Compares the path's lstat with the descriptor's fstat; a regular file with the same device and
// inode means the name still refers to the file that was written, not to something put there
// since.
model::Result<void> check_staging_identity(const detail::StagingFile& staging) {
  auto path_st = fs::lstat(staging.path);
  if (!path_st)
    return err(
        io_failure("kestrane.output.staging", "failed to inspect the verified staging artifact path", path_st.error()));
  auto fd_st = fs::fstat(staging.fd.get());
  if (!fd_st)
    return err(io_failure("kestrane.output.staging", "failed to inspect the verified staging artifact", fd_st.error()));
  if (!S_ISREG(path_st->st_mode) || path_st->st_dev != fd_st->st_dev || path_st->st_ino != fd_st->st_ino)
    return err(Error("kestrane.output.staging", "staging artifact path changed before commit"));
  return {};
}

}  // namespace

// The target's own staging file is discarded, unlinked and closed, before it takes over the
// other's, so assigning over a live StagingFile leaves no file behind.
detail::StagingFile& detail::StagingFile::operator=(StagingFile&& o) noexcept {
  if (this != &o) {
    discard();
    path = std::move(o.path);
    fd = std::move(o.fd);
    cleanup = std::move(o.cleanup);
  }
  return *this;
}

// Clearing the path makes a second call skip the unlink; commit clears it by hand after installing
// so the installed file is never removed.
void detail::StagingFile::discard() {
  if (!path.empty()) (void)fs::unlink(path);
  path.clear();
  fd.reset();
  cleanup.release();
}

// Examples: ("a.html", 2) gives "a-2.html"; ("archive.tar.gz", 1) gives "archive.tar-1.gz" since
// only the last dot splits; (".bashrc", 1) gives ".bashrc-1" since a leading dot is no extension;
// ("", 1) gives "capture-1".
std::string uniquify_file_name(std::string_view name, std::uint32_t n) {
  if (n == 0) return std::string(name);
  std::string stem(name);
  std::optional<std::string_view> ext;
  std::size_t dot = name.rfind('.');
  if (name != ".." && dot != std::string_view::npos && dot != 0) {
    stem = std::string(name.substr(0, dot));
    ext = name.substr(dot + 1);
  }
  if (stem.empty()) stem = "capture";
  std::string out = stem + "-" + std::to_string(n);
  if (ext) {
    out += '.';
    out += *ext;
  }
  return out;
}

// A missing destination passes under every policy. An existing one fails at once under Fail and
// must be a regular file under Replace. Uniquify accepts it because commit picks a free name.
model::Result<void> validate_destination(const std::string& destination, ConflictPolicy conflict) {
  if (destination.empty() || !fs::file_name(destination))
    return err(Error("kestrane.output.path", "output path must contain a file name"));
  std::string dir = fs::parent_dir(destination);
  // lstat does not follow links, so a parent that is a symbolic link to a directory is refused as
  // not a directory.
  auto dir_st = fs::lstat(dir);
  if (!dir_st) return err(io_failure("kestrane.output.directory", "output directory is unavailable", dir_st.error()));
  if (!S_ISDIR(dir_st->st_mode))
    return err(Error("kestrane.output.directory", "output parent must be a directly addressed directory"));
  auto st = fs::lstat(destination);
  if (!st) {
    if (st.error().kind() == fs::IoKind::NotFound) return {};
    return err(io_failure("kestrane.output.path", "failed to inspect the output path", st.error()));
  }
  switch (conflict) {
    case ConflictPolicy::Fail:
      return err(Error("kestrane.output.exists", "output already exists").with_detail("path", destination));
    case ConflictPolicy::Replace:
      if (S_ISLNK(st->st_mode))
        return err(Error("kestrane.output.path", "replacement output must not be a symbolic link"));
      if (!S_ISREG(st->st_mode)) return err(Error("kestrane.output.path", "replacement output must be a regular file"));
      return {};
    case ConflictPolicy::Uniquify: return {};
  }
  return {};
}

model::Result<FileArtifactWriter> FileArtifactWriter::create(std::string destination, ConflictPolicy conflict) {
  KESTRANE_TRY(validate_destination(destination, conflict));
  auto staging = create_staging(destination, *fs::file_name(destination));
  if (!staging)
    return err(io_failure("kestrane.output.staging", "failed to create the staging artifact", staging.error()));
  return FileArtifactWriter(std::move(destination), std::move(staging).value(), conflict);
}

fs::IoResult<std::size_t> FileArtifactWriter::write(std::span<const std::uint8_t> bytes) {
  // One system write of at most kMaxWriteRequest bytes; the digest covers only the bytes actually
  // written, and the count saturates at the u64 maximum instead of wrapping.
  auto n = fs::write_some(staging_.fd.get(), bytes.data(), std::min(bytes.size(), kMaxWriteRequest));
  if (!n) return n;
  digest_.update(bytes.first(*n));
  std::uint64_t add = *n;
  bytes_ = bytes_ > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                    : bytes_ + add;
  return n;
}

fs::IoResult<void> FileArtifactWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      // An interrupted write is retried; a zero-byte write becomes WriteZero so the loop cannot
      // spin forever.
      if (n.error().os_error() == EINTR) continue;
      return err(std::move(n).error());
    }
    if (*n == 0) return err(fs::IoError::custom(fs::IoKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

// Consumes the writer. A failed sync unlinks the staging file, and the digest is fixed here from
// everything written.
model::Result<StagedFileArtifact> FileArtifactWriter::finish() && {
  auto synced = fs::full_sync(staging_.fd.get());
  if (!synced) {
    staging_.discard();
    return err(io_failure("kestrane.output.sync", "failed to synchronize the staging artifact", synced.error()));
  }
  const ContentDigest digest(digest_.finish());
  return StagedFileArtifact(std::move(destination_), std::move(staging_), bytes_, digest, conflict_);
}

model::Result<std::vector<std::uint8_t>> StagedFileArtifact::read_all(std::uint64_t limit) {
  if (bytes_ > limit)
    return err(Error("kestrane.artifact.size", "staging artifact exceeds the verification byte limit"));
  if (auto r = fs::seek(staging_.fd.get(), 0, SEEK_SET); !r)
    return err(io_failure("kestrane.output.read", "failed to rewind the staging artifact", r.error()));
  // Reads up to one byte past the limit so growth after finish is caught: with 10 bytes and limit
  // 10 the cap is 11, and a file grown to 12 yields 11 bytes, which mismatches. The maximum limit
  // is kept as is to avoid overflow.
  std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::vector<std::uint8_t> out;
  out.reserve(bytes_);
  std::uint8_t buf[65536];
  while (out.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    auto n = fs::read_some(staging_.fd.get(), buf, want);
    if (!n) {
      if (n.error().os_error() == EINTR) continue;
      return err(io_failure("kestrane.output.read", "failed to read the staging artifact", n.error()));
    }
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  if (out.size() != bytes_)
    return err(Error("kestrane.artifact.size", "staging artifact byte count changed before verification"));
  return out;
}

model::Result<model::ReceiptArtifact::File> StagedFileArtifact::commit() && {
  // Every early return drops `staging`, which removes the staging file and closes both handles.
  detail::StagingFile staging = std::move(staging_);
  const int fd = staging.fd.get();

  // Opened before the checks and kept past the rename so the new directory entry can be synced;
  // EPERM leaves it invalid and only that final sync is skipped.
  base::posix::UniqueFd dir_fd;
  if (auto d = fs::open(fs::parent_dir(destination_), O_RDONLY | O_DIRECTORY); d) {
    dir_fd = std::move(d).value();
  } else if (d.error().os_error() != EPERM) {
    return err(
        io_failure("kestrane.output.sync", "failed to open the output directory for synchronization", d.error()));
  }

  // Identity is checked before the re-read and again just before the rename, so the name that is
  // renamed still refers to the file whose bytes were hashed.
  KESTRANE_TRY(check_staging_identity(staging));
  if (auto r = fs::full_sync(fd); !r)
    return err(io_failure("kestrane.output.sync", "failed to synchronize the verified staging artifact", r.error()));
  if (auto r = fs::seek(fd, 0, SEEK_SET); !r)
    return err(io_failure("kestrane.output.read", "failed to rewind the verified staging artifact", r.error()));

  base::Sha256 digest;
  std::vector<std::uint8_t> buf(kCommitBuffer);
  std::uint64_t remaining = bytes_;
  bool short_file = false;
  // Reads exactly the recorded byte count, hashing as it goes; an early end of file marks the file
  // as short.
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining));
    auto n = fs::read_some(fd, buf.data(), want);
    if (!n) {
      if (n.error().os_error() == EINTR) continue;
      return err(io_failure("kestrane.output.read", "failed to re-read the verified staging artifact", n.error()));
    }
    if (*n == 0) {
      short_file = true;
      break;
    }
    digest.update(std::span<const std::uint8_t>(buf.data(), *n));
    remaining -= *n;
  }
  // One more byte past the recorded count means the file grew; a short or grown file is a size
  // fault before the digest is compared.
  std::uint8_t probe = 0;
  fs::IoResult<std::size_t> extra = fs::read_full(fd, &probe, 1);
  if (!extra)
    return err(
        io_failure("kestrane.output.read", "failed to check the verified staging artifact length", extra.error()));
  if (short_file || *extra != 0)
    return err(Error("kestrane.artifact.size", "staging artifact byte count changed before commit"));
  if (ContentDigest(digest.finish()) != sha256_)
    return err(Error("kestrane.artifact.digest", "staging artifact digest changed before commit"));
  KESTRANE_TRY(check_staging_identity(staging));
  base::posix::clear_owner_mark(fd);

  std::string installed = destination_;
  switch (conflict_) {
    case ConflictPolicy::Replace:
      if (auto r = fs::rename(staging.path, destination_); !r)
        return err(io_failure("kestrane.output.commit", "failed to atomically replace the destination", r.error()));
      break;
    case ConflictPolicy::Fail:
      // rename_noreplace refuses an existing name, so a destination that appeared after validation
      // still fails, with "kestrane.output.exists" as in the early check.
      if (auto r = fs::rename_noreplace(staging.path, destination_); !r) {
        const model::CatalogCode code = r.error().kind() == fs::IoKind::AlreadyExists
                                            ? model::CatalogCode("kestrane.output.exists")
                                            : model::CatalogCode("kestrane.output.commit");
        return err(io_failure(code, "failed to commit the verified artifact", r.error()));
      }
      break;
    case ConflictPolicy::Uniquify: {
      const std::string parent = raw_parent(destination_);
      const std::string name(*fs::file_name(destination_));
      // n = 0 tries the destination itself, then name-1, name-2 and on up to kMaxUniquifySuffix;
      // only AlreadyExists moves to the next number, and any other failure stops.
      for (std::uint32_t n = 0;; ++n) {
        if (n > kMaxUniquifySuffix)
          return err(Error("kestrane.output.uniquify", "artifact filename suffixes are exhausted"));
        std::string candidate =
            n == 0 ? destination_
                   : (parent.empty() ? uniquify_file_name(name, n) : fs::join(parent, uniquify_file_name(name, n)));
        auto r = fs::rename_noreplace(staging.path, candidate);
        if (r) {
          installed = std::move(candidate);
          break;
        }
        if (r.error().kind() != fs::IoKind::AlreadyExists)
          return err(io_failure("kestrane.output.commit", "failed to commit the verified artifact", r.error()));
      }
      break;
    }
  }
  staging.path.clear();  // installed: nothing left to remove
  staging.fd.reset();
  staging.cleanup.release();
  // The directory sync makes the rename durable; its result is ignored because the artifact is
  // already installed.
  if (dir_fd.valid()) (void)fs::full_sync(dir_fd.get());
  return model::ReceiptArtifact::File{model::PortablePath(std::move(installed)), bytes_, sha256_};
}

}  // namespace kestrane::storage
