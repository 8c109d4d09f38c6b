/*
 * Thin wrappers that send each file operation through the replaceable system() object and turn its
 * result into IoResult values, plus pure path-string helpers. The system calls report failure as a
 * negative error number, which each wrapper negates before passing to IoError::from_errno.
 * Path-taking wrappers refuse a path with an embedded NUL before calling out, because the C string
 * would end there. read_full, write_all and full_sync retry EINTR; read_some, write_some and seek
 * return it.
 */
#include "storage/fs/ops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/posix/random.hpp"
#include "base/utf8.hpp"
#include "storage/fs/system.hpp"

namespace kestrane::storage::fs {

using base::err;

namespace {

bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

// Shared tail for calls that return 0 on success or a negative error number.
IoResult<void> check(int r) {
  if (r < 0) return err(IoError::from_errno(-r));
  return {};
}

// Handles opened here also close through system(), so a substituted system sees the close.
int close_through_system(int fd) { return system().close(fd); }

}  // namespace

IoResult<base::posix::UniqueFd> open(const std::string& path, int flags, mode_t mode) {
  if (has_nul(path)) return err(nul_path_error());
  int fd = system().open(path.c_str(), flags, mode);
  if (fd < 0) return err(IoError::from_errno(-fd));
  return base::posix::UniqueFd(fd, close_through_system);
}

// One read request: EINTR comes back as an error, and 0 means end of file.
IoResult<std::size_t> read_some(int fd, void* buf, std::size_t n) {
  ssize_t r = system().read(fd, buf, n);
  if (r < 0) return err(IoError::from_errno(static_cast<int>(-r)));
  return static_cast<std::size_t>(r);
}

IoResult<std::size_t> write_some(int fd, const void* buf, std::size_t n) {
  ssize_t r = system().write(fd, buf, n);
  if (r < 0) return err(IoError::from_errno(static_cast<int>(-r)));
  return static_cast<std::size_t>(r);
}

// Returns fewer than n bytes only at end of file: with 5 bytes left and n = 8, it returns 5.
IoResult<std::size_t> read_full(int fd, void* buf, std::size_t n) {
  std::size_t done = 0;
  auto* p = static_cast<std::uint8_t*>(buf);
  while (done < n) {
    ssize_t r = system().read(fd, p + done, n - done);
    if (r == -EINTR) continue;
    if (r < 0) return err(IoError::from_errno(static_cast<int>(-r)));
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  // Each request is capped at 2^31-1 bytes, so a 3 GiB span goes out in at least two writes.
  constexpr std::size_t kMaxRequest = 2147483647;
  while (!bytes.empty()) {
    ssize_t r = system().write(fd, bytes.data(), std::min(bytes.size(), kMaxRequest));
    if (r == -EINTR) continue;
    if (r < 0) return err(IoError::from_errno(static_cast<int>(-r)));
    // A zero-byte write would otherwise loop forever with the span unchanged.
    if (r == 0) return err(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(r));
  }
  return {};
}

IoResult<off_t> seek(int fd, off_t offset, int whence) {
  off_t r = system().lseek(fd, offset, whence);
  if (r < 0) return err(IoError::from_errno(static_cast<int>(-r)));
  return r;
}

// Only EINTR is retried; any other sync failure is reported at once.
IoResult<void> full_sync(int fd) {
  for (;;) {
    int r = system().fsync(fd);
    if (r == -EINTR) continue;
    return check(r);
  }
}

IoResult<struct stat> fstat(int fd) {
  struct stat st {};
  int r = system().fstat(fd, &st);
  if (r < 0) return err(IoError::from_errno(-r));
  return st;
}

IoResult<struct stat> lstat(const std::string& path) {
  if (has_nul(path)) return err(nul_path_error());
  struct stat st {};
  int r = system().lstat(path.c_str(), &st);
  if (r < 0) return err(IoError::from_errno(-r));
  return st;
}

IoResult<void> rename(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return err(nul_path_error());
  return check(system().rename(from.c_str(), to.c_str()));
}

IoResult<void> rename_noreplace(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return err(nul_path_error());
  int r = system().rename_noreplace(from.c_str(), to.c_str());
  // When the no-replace rename is refused as unsupported or invalid, link then unlink gives the
  // same no-overwrite outcome. link fails with EEXIST on an existing target.
  if (r == -ENOSYS || r == -EINVAL) {
    r = system().link(from.c_str(), to.c_str());
    if (r < 0) return err(IoError::from_errno(-r));
    system().unlink(from.c_str());  // the move has happened; a stale second name is harmless
    return {};
  }
  return check(r);
}

IoResult<void> link(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return err(nul_path_error());
  return check(system().link(from.c_str(), to.c_str()));
}

IoResult<void> unlink(const std::string& path) {
  if (has_nul(path)) return err(nul_path_error());
  return check(system().unlink(path.c_str()));
}

IoResult<void> mkdir(const std::string& path, mode_t mode) {
  if (has_nul(path)) return err(nul_path_error());
  return check(system().mkdir(path.c_str(), mode));
}

IoResult<void> rmdir(const std::string& path) {
  if (has_nul(path)) return err(nul_path_error());
  return check(system().rmdir(path.c_str()));
}

IoResult<void> lock_exclusive_nonblocking(int fd) { return check(system().flock(fd, LOCK_EX | LOCK_NB)); }

IoResult<std::string> realpath(const std::string& path) {
  if (has_nul(path)) return err(nul_path_error());
  std::string out;
  int r = system().realpath(path.c_str(), &out);
  if (r < 0) return err(IoError::from_errno(-r));
  return out;
}

IoResult<std::vector<std::string>> list_dir(const std::string& path) {
  if (has_nul(path)) return err(nul_path_error());
  std::vector<std::string> names;
  int r = system().list_dir(path.c_str(), &names);
  if (r < 0) return err(IoError::from_errno(-r));
  return names;
}

IoResult<void> remove_tree(const std::string& path) {
  KESTRANE_TRY_ASSIGN(struct stat st, lstat(path));
  // lstat does not follow links, so a symbolic link to a directory is unlinked rather than
  // descended into.
  if (!S_ISDIR(st.st_mode)) return unlink(path);
  // Depth-first with an explicit stack: untrusted trees may be deep.
  struct Frame {
    std::string path;
    bool expanded;
  };
  std::vector<Frame> stack{{path, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    // On the second visit, every child pushed above this frame has already been popped, so the
    // directory is empty and can be removed.
    if (top.expanded) {
      KESTRANE_TRY(rmdir(top.path));
      stack.pop_back();
      continue;
    }
    // The frame is marked before its children are pushed. dir is copied because push_back may
    // reallocate the stack and leave top dangling.
    top.expanded = true;
    std::string dir = top.path;
    KESTRANE_TRY_ASSIGN(auto names, list_dir(dir));
    for (const auto& name : names) {
      std::string child = join(dir, name);
      KESTRANE_TRY_ASSIGN(struct stat cst, lstat(child));
      if (S_ISDIR(cst.st_mode)) {
        stack.push_back({std::move(child), false});
      } else {
        KESTRANE_TRY(unlink(child));
      }
    }
  }
  return {};
}

IoResult<std::string> current_dir() {
  // getcwd fills a PATH_MAX buffer; the string is then cut at the terminating NUL.
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return err(IoError::from_errno(errno));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

IoResult<std::string> random_chars(std::size_t n) {
  auto name = base::posix::random_name(n);
  if (!name) return err(IoError::from_errno(name.error()));
  return std::move(name).value();
}

// Empty parts from repeated or trailing slashes are dropped, and "." is kept only as the very
// first part of a relative path. "./a/./b/" yields ".", "a", "b", and "/a//b" yields "a", "b".
Components components(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && !(part == "." && (c.absolute || !c.parts.empty() || i != 0))) c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

// There is no file name when no parts remain or the last part is "." or "..", so "/", "." and
// "d/sub/.." all give nullopt.
std::optional<std::string_view> file_name(std::string_view path) {
  auto c = components(path);
  if (c.parts.empty()) return std::nullopt;
  std::string_view last = c.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

// Rebuilds the path without its last part: "page.html" gives "." and "/x/y" gives "/x".
std::string parent_dir(std::string_view path) {
  auto c = components(path);
  if (c.parts.empty()) return ".";
  c.parts.pop_back();
  std::string out = c.absolute ? "/" : "";
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    if (i) out += '/';
    out += c.parts[i];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir yields the bare name, and an existing trailing slash is not doubled.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Compares after normalization: "a//b/" matches "a/b", but "./a" does not match "a" because the
// leading "." is kept.
bool same_components(std::string_view a, std::string_view b) {
  auto ca = components(a);
  auto cb = components(b);
  return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

bool is_valid_utf8(std::string_view s) { return base::is_utf8(s); }

std::string lossy_utf8(std::string_view s) { return base::utf8_decode_lossy(s); }

}  // namespace kestrane::storage::fs
