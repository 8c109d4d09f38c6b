/*
 * Unpacks a ZIP archive into a staging root while refusing anything that could place data outside
 * it or exhaust the disk. extract reads the names straight from the central directory and requires
 * libzip to report the same count and the same names. It then normalises each name with
 * enclosed_name and rejects duplicates, traversal, special files and entries nested under symbolic
 * links. Directories and regular files are written as they come, owner-only and held to their
 * declared sizes. Symbolic links are checked lexically, queued, created after everything else and
 * finally resolved to prove they stay inside the root. The first failure ends extraction with an
 * install error.
 */
#include "chromium/managed/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "base/posix/error.hpp"
#include "base/posix/path.hpp"
#include "base/posix/write_all.hpp"
#include "base/utf8.hpp"
#include "chromium/managed/cache.hpp"
#include "chromium/managed/catalog.hpp"

namespace kestrane::chromium::managed {

namespace {

using Components = std::vector<std::string>;

// Empty and "." components are dropped, so "a//./b/" gives {"a","b"}; ".." is kept for the caller
// to judge. The `<=` bound lets the part after the last slash be read.
Components split_slash(std::string_view path) {
  Components out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// True only when `above` is a proper prefix: {"a","b"} is beneath {"a"}, while {"a"} is not
// beneath itself.
bool strictly_beneath(const Components& path, const Components& above) {
  if (path.size() <= above.size()) return false;
  for (std::size_t i = 0; i < above.size(); ++i) {
    if (path[i] != above[i]) return false;
  }
  return true;
}

// std::filesystem's operator/ lets an absolute `relative` replace `root`, which is why extract
// refuses names with a leading slash before joining.
std::string join_path(const std::string& root, const std::string& relative) {
  return (std::filesystem::path(root) / relative).string();
}

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// mkdir -p with mode 0777 (narrowed by the umask); existing directories are fine.
int create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec ? ec.value() : 0;
}

// ZIP integers are little-endian; bytes are assembled by hand so the host's byte order and
// alignment do not matter.
std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t read32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t read64(const unsigned char* p) { return read32(p) | (static_cast<std::uint64_t>(read32(p + 4)) << 32); }

// pread leaves the file offset alone. A zero return (end of file), or any error other than EINTR,
// means the requested bytes are not all there.
bool pread_all(int fd, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The names exactly as the central directory stores them (the reader hands out C strings, which
// would hide a NUL byte inside a name).
base::Result<std::vector<std::string>, std::string> raw_central_names(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::err(base::posix::os_error_text(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so it must lie within this
  // tail; a file shorter than 22 bytes cannot hold one.
  const std::uint64_t tail = std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> buf;
  if (tail < 22 || !pread_all(fd, size - tail, tail, buf))
    return base::err(std::string("end of central directory not found"));
  std::size_t eocd = std::string::npos;
  // Scans backwards from the last offset where a full 22-byte record fits, so the signature
  // nearest the end of the file wins.
  for (std::size_t i = buf.size() - 22 + 1; i-- > 0;) {
    if (read32(&buf[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return base::err(std::string("end of central directory not found"));
  // The total entry count, directory size and directory offset sit at offsets 10, 12 and 16 of the
  // end record.
  std::uint64_t count = read16(&buf[eocd + 10]);
  std::uint64_t cd_size = read32(&buf[eocd + 12]);
  std::uint64_t cd_offset = read32(&buf[eocd + 16]);
  const std::uint64_t eocd_pos = size - tail + eocd;
  // All-ones values mean the real figures are in the ZIP64 record, found through the 20-byte
  // locator just before the end record. Without a locator, the 32-bit values stand.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd_pos >= 20) {
    std::vector<unsigned char> locator;
    if (pread_all(fd, eocd_pos - 20, 20, locator) && read32(locator.data()) == 0x07064b50) {
      std::vector<unsigned char> record;
      if (!pread_all(fd, read64(&locator[8]), 56, record) || read32(record.data()) != 0x06064b50) {
        return base::err(std::string("ZIP64 end of central directory not found"));
      }
      count = read64(&record[32]);
      cd_size = read64(&record[40]);
      cd_offset = read64(&record[48]);
    }
  }
  // The size test is written as a subtraction so that offset plus size cannot overflow; the count
  // is capped at one more than kMaxArchiveEntries.
  if (cd_offset > size || cd_size > size - cd_offset || count > kMaxArchiveEntries + 1) {
    return base::err(std::string("central directory out of range"));
  }
  std::vector<unsigned char> cd;
  if (!pread_all(fd, cd_offset, static_cast<std::size_t>(cd_size), cd))
    return base::err(std::string("central directory unreadable"));
  std::vector<std::string> names;
  std::size_t pos = 0;
  // Each central header has 46 fixed bytes, with the name, extra and comment lengths at 28, 30 and
  // 32, followed by those three fields. Every step is bounds-checked against the bytes read.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > cd.size() || read32(&cd[pos]) != 0x02014b50)
      return base::err(std::string("central directory truncated"));
    std::size_t name_len = read16(&cd[pos + 28]);
    std::size_t extra_len = read16(&cd[pos + 30]);
    std::size_t comment_len = read16(&cd[pos + 32]);
    if (pos + 46 + name_len + extra_len + comment_len > cd.size())
      return base::err(std::string("central directory truncated"));
    // The name is copied with its stored length, so a NUL byte inside it survives for extract to
    // compare.
    names.emplace_back(reinterpret_cast<const char*>(&cd[pos + 46]), name_len);
    pos += 46 + name_len + extra_len + comment_len;
  }
  return names;
}

// The high 16 bits of the external attributes hold a Unix mode, and zero attributes give no mode.
// A Unix entry with no mode bits gives 0, which passes extract's type check and yields a 0600
// file. DOS attributes are mapped: the directory bit 0x10 gives 040775, otherwise 0100664, and the
// read-only bit 0x01 strips the write bits, e.g. 0100664 becomes 0100444.
std::optional<std::uint32_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return std::nullopt;
  if (attributes == 0) return std::nullopt;
  if ((attributes >> 16) != 0) return attributes >> 16;
  if (opsys == ZIP_OPSYS_UNIX) return 0u;
  if (opsys == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    if (attributes & 0x01) mode &= 0140555;
    return mode;
  }
  return std::nullopt;
}

// A full 0120000 pattern in the type field counts as a link; an absent mode never does.
bool is_symlink_mode(const std::optional<std::uint32_t>& mode) { return mode && (*mode & 0120000) == 0120000; }

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ZipCloser {
  // zip_discard closes the archive without writing anything back to it.
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Links are held back until every other entry is on disk, so no directory or file is created
// through a link the archive itself made.
struct PendingSymlink {
  std::string path;
  std::string target;
};

// O_EXCL and O_NOFOLLOW make creation fail if anything, including a symbolic link, already sits at
// the target, so the data cannot land in an existing file.
model::Result<void> extract_file(zip_file_t* entry, const std::string& target, std::uint64_t declared,
                                 const std::optional<std::uint32_t>& mode) {
  base::posix::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd)
    return base::err(
        managed_error("failed to create managed browser file `" + target + "`: " + base::posix::os_error_text(errno)));
  char buffer[8192];
  std::uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) {
      return base::err(
          managed_error("failed to extract managed browser file `" + target + "`: " + zip_file_strerror(entry)));
    }
    if (n == 0) break;
    if (int rc = base::posix::write_all(fd.get(), std::string_view(buffer, static_cast<std::size_t>(n))).error;
        rc != 0) {
      return base::err(
          managed_error("failed to extract managed browser file `" + target + "`: " + base::posix::os_error_text(rc)));
    }
    written += static_cast<std::uint64_t>(n);
    // A member that inflates past its declared size stops here rather than filling the disk.
    if (written > declared) break;
  }
  // At most one 8192-byte buffer beyond the declared size is written before this check fails the
  // entry; a short member fails here too.
  if (written != declared) {
    return base::err(managed_error("managed browser file `" + target + "` ended at " + std::to_string(written) +
                                   " bytes, expected " + std::to_string(declared)));
  }
  // Data is flushed before the mode is set, and the mode is set through the descriptor so it
  // applies to the very file just written.
  if (int rc = full_sync(fd.get()); rc != 0) {
    return base::err(
        managed_error("failed to sync managed browser file `" + target + "`: " + base::posix::os_error_text(rc)));
  }
  // Any execute bit in the archive mode makes the file 0700; otherwise, including when no mode is
  // known, it is 0600.
  mode_t final_mode = (mode && (*mode & 0111) != 0) ? 0700 : 0600;
  int rc;
  do {
    rc = ::fchmod(fd.get(), final_mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return base::err(managed_error("failed to set managed browser file permissions `" + target +
                                   "`: " + base::posix::os_error_text(errno)));
  }
  return {};
}

}  // namespace

// Both slash kinds separate components. A name starting with two separators is taken as a network
// path, and its first four parts (two empty, server, share) are dropped. A leading drive letter
// and colon are removed. Empty and "." parts vanish, and ".." removes the previous part, failing
// when nothing is left to remove. E.g. "a/../b" gives "b", "C:\w\x" gives "w/x", "//srv/share/f"
// gives "f", "../x" gives nothing and "a/.." gives an empty string.
std::optional<std::string> enclosed_name(std::string_view stored) {
  if (stored.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = stored.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = stored.size();
    parts.push_back(stored.substr(start, end - start));
    start = end + 1;
  }
  std::size_t first = 0;
  if (stored.size() >= 2 && (stored[0] == '/' || stored[0] == '\\') && (stored[1] == '/' || stored[1] == '\\')) {
    first = std::min<std::size_t>(parts.size(), 4);  // "", "", server, share
  } else if (!parts.empty() && parts[0].size() >= 2 && parts[0][1] == ':' &&
             ((parts[0][0] >= 'A' && parts[0][0] <= 'Z') || (parts[0][0] >= 'a' && parts[0][0] <= 'z'))) {
    parts[0].remove_prefix(2);  // drive prefix "C:"
  }
  std::vector<std::string_view> kept;
  for (std::size_t i = first; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

model::Result<void> extract(const std::string& archive_path, const std::string& root) {
  base::posix::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return base::err(managed_error("failed to open managed browser archive: " + base::posix::os_error_text(errno)));
  auto raw_names = raw_central_names(fd.get());
  int zip_error_code = 0;
  // libzip takes ownership of the descriptor it is given on success, so it gets a duplicate. `fd`
  // still closes the original, and the duplicate is closed here only when opening fails.
  int zip_fd = ::dup(fd.get());
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fd >= 0 ? zip_fdopen(zip_fd, ZIP_RDONLY, &zip_error_code) : nullptr);
  if (!archive) {
    if (zip_fd >= 0) ::close(zip_fd);
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error_code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::err(managed_error("managed browser archive is not a valid ZIP file: " + text));
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return base::err(managed_error("managed browser archive is not a valid ZIP file: no entry count"));
  if (static_cast<std::uint64_t>(count) > kMaxArchiveEntries) {
    return base::err(managed_error("managed browser archive exceeds the entry limit"));
  }
  // libzip's count must match the raw central directory's, since the raw names are looked up by
  // the same index below.
  if (!raw_names || raw_names.value().size() != static_cast<std::size_t>(count)) {
    return base::err(
        managed_error("managed browser archive is not a valid ZIP file: " +
                      (raw_names ? std::string("central directory entry count differs") : raw_names.error())));
  }

  std::set<Components> seen;
  std::vector<PendingSymlink> pending;
  std::vector<Components> pending_components;
  std::uint64_t expanded = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) {
      return base::err(
          managed_error("failed to read managed browser archive entry: " + std::string(zip_strerror(archive.get()))));
    }
    const std::string& stored = raw_names.value()[static_cast<std::size_t>(i)];
    const char* reader_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    std::optional<std::string> enclosed = enclosed_name(stored);
    // The libzip name, read raw, must equal the stored bytes. A NUL inside the stored name makes
    // the C string shorter, so such an entry is refused here as well as in enclosed_name.
    if (reader_name == nullptr || stored != reader_name) enclosed.reset();
    if (!enclosed) {
      return base::err(managed_error("managed browser archive path `" + base::utf8_decode_lossy(stored) +
                                     "` escapes the extraction root"));
    }
    // This is a second look at the normalised name. Only whole ".." components or a leading slash
    // fail, so a component such as "..foo", which merely contains the dots, passes.
    if (enclosed->starts_with("/") || enclosed->find("..") != std::string::npos) {
      for (const auto& c : split_slash(*enclosed)) {
        if (c == ".." || enclosed->starts_with("/")) {
          return base::err(
              managed_error("managed browser archive path `" + base::utf8_decode_lossy(stored) + "` is unsafe"));
        }
      }
    }
    // A name that normalises to nothing, such as "./" or "a/..", is skipped without reading its
    // data.
    if (enclosed->empty()) continue;
    Components components = split_slash(*enclosed);
    // Duplicates are judged on components, so "a/b" and "a/./b" collide.
    if (!seen.insert(components).second) {
      return base::err(managed_error("managed browser archive contains duplicate path `" + *enclosed + "`"));
    }
    const std::optional<std::uint32_t> mode = unix_mode(archive.get(), index);
    // Refuses an entry under a link seen earlier. The next check refuses a link over an entry seen
    // earlier, so the order of entries in the archive does not matter.
    for (const auto& link : pending_components) {
      if (strictly_beneath(components, link)) {
        return base::err(managed_error("managed browser archive nests an entry beneath a symbolic link"));
      }
    }
    if (is_symlink_mode(mode)) {
      for (const auto& other : seen) {
        if (strictly_beneath(other, components)) {
          return base::err(managed_error("managed browser archive nests an entry beneath a symbolic link"));
        }
      }
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      return base::err(
          managed_error("failed to read managed browser archive entry: " + std::string(zip_strerror(archive.get()))));
    }
    const std::uint64_t declared = st.size;
    // Unsigned wrap-around shows as a smaller sum and is caught before the running total is
    // compared with kMaxExpandedBytes.
    if (expanded + declared < expanded)
      return base::err(managed_error("managed browser expanded byte count overflowed"));
    expanded += declared;
    if (expanded > kMaxExpandedBytes)
      return base::err(managed_error("managed browser archive exceeds the expanded byte limit"));
    if (mode) {
      std::uint32_t type = *mode & 0170000;
      // Only no type, directory, regular file and symbolic link are accepted; devices, FIFOs and
      // sockets are refused.
      if (type != 0 && type != 0040000 && type != 0100000 && type != 0120000) {
        return base::err(managed_error("managed browser archive entry `" + base::utf8_decode_lossy(stored) +
                                       "` has unsupported special-file mode"));
      }
    }
    const std::string target = join_path(root, *enclosed);
    // Directory status comes from a trailing separator on the stored name, not from the mode bits.
    const bool is_directory = stored.ends_with("/") || stored.ends_with("\\");
    if (is_directory) {
      if (int rc = create_directories(target); rc != 0) {
        return base::err(managed_error("failed to create managed browser directory `" + target +
                                       "`: " + base::posix::os_error_text(rc)));
      }
      KESTRANE_TRY(set_owner_directory_permissions(target));
    } else if (is_symlink_mode(mode)) {
      // The declared size is checked first and the bytes read are checked again, since the
      // declared size and the inflated data need not agree.
      if (declared > kMaxSymlinkBytes)
        return base::err(managed_error("managed browser archive contains an oversized symbolic link"));
      std::string link_target;
      char buffer[4096];
      for (;;) {
        zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
        if (n < 0) {
          return base::err(managed_error("failed to read managed browser symbolic link: " +
                                         std::string(zip_file_strerror(entry.get()))));
        }
        if (n == 0) break;
        link_target.append(buffer, static_cast<std::size_t>(n));
        if (link_target.size() > kMaxSymlinkBytes) {
          return base::err(managed_error("managed browser archive contains an oversized symbolic link"));
        }
      }
      if (auto bad = base::utf8_validate(link_target)) {
        return base::err(managed_error("managed browser symbolic link target is not UTF-8: " + bad->message()));
      }
      if (link_target.starts_with("/"))
        return base::err(managed_error("managed browser archive contains an absolute symbolic link"));
      // Walks the link's parent directories and then the target's components, counting depth below
      // the root; a ".." at depth 0 escapes. E.g. for a link at a/b/l, the target "../../x" goes
      // 2, 1, 0, 1 and passes, while "../../../x" escapes at its third "..".
      std::int64_t depth = 0;
      Components parent_components(components.begin(), components.end() - 1);
      auto escapes = [&](std::string_view component) {
        if (component.empty() || component == ".") return false;
        if (component == "..") {
          if (depth == 0) return true;
          --depth;
          return false;
        }
        ++depth;
        return false;
      };
      bool escaped = false;
      for (const auto& c : parent_components) escaped = escaped || escapes(c);
      std::size_t start = 0;
      while (!escaped && start <= link_target.size()) {
        std::size_t end = link_target.find('/', start);
        if (end == std::string::npos) end = link_target.size();
        escaped = escapes(std::string_view(link_target).substr(start, end - start));
        start = end + 1;
      }
      // This test is only lexical; chains of links are caught by resolving each link after all of
      // them exist.
      if (escaped) return base::err(managed_error("managed browser symbolic link escapes the extraction root"));
      pending.push_back({*enclosed, std::move(link_target)});
      pending_components.push_back(components);
    } else {
      std::string parent = parent_of(target);
      // An empty parent can only arise when `root` is empty and the name has a single component.
      if (parent.empty()) return base::err(managed_error("managed browser archive entry has no parent directory"));
      if (int rc = create_directories(parent); rc != 0) {
        return base::err(managed_error("failed to create managed browser directory `" + parent +
                                       "`: " + base::posix::os_error_text(rc)));
      }
      KESTRANE_TRY(extract_file(entry.get(), target, declared, mode));
    }
  }

  // Links are created only now, in archive order; a link's own parent directories are created if
  // no earlier entry made them.
  for (const auto& link : pending) {
    std::string path = join_path(root, link.path);
    std::string parent = parent_of(path);
    if (parent.empty()) return base::err(managed_error("managed browser symbolic link has no parent directory"));
    if (int rc = create_directories(parent); rc != 0) {
      return base::err(managed_error("failed to create managed browser symbolic link parent `" + parent +
                                     "`: " + base::posix::os_error_text(rc)));
    }
    if (::symlink(link.target.c_str(), path.c_str()) != 0) {
      return base::err(managed_error("failed to create managed browser symbolic link `" + path +
                                     "`: " + base::posix::os_error_text(errno)));
    }
  }
  // The root is resolved once, so each link's fully resolved path can be compared with it; a link
  // whose resolution fails is refused.
  auto canonical_root = base::posix::canonical_path(root);
  if (!canonical_root) {
    return base::err(managed_error("failed to resolve managed browser staging directory: " +
                                   base::posix::os_error_text(canonical_root.error())));
  }
  for (const auto& link : pending) {
    std::string path = join_path(root, link.path);
    auto resolved = base::posix::canonical_path(path);
    if (!resolved) {
      return base::err(managed_error("managed browser symbolic link `" + path +
                                     "` has an invalid target: " + base::posix::os_error_text(resolved.error())));
    }
    // Resolution follows every link in the chain, including links that point at other archive
    // links, so a pair that leaves the root only in combination is caught here.
    if (!base::posix::path_within(canonical_root.value(), resolved.value())) {
      return base::err(managed_error("managed browser symbolic link resolves outside the extraction root"));
    }
  }
  return {};
}

}  // namespace kestrane::chromium::managed
