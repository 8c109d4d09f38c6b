// Checked wrappers over fs::System: NUL-byte paths refused, EINTR retried where that is safe,
// results as model::Result<T, IoError>. Plus the path arithmetic the writers share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix/unique_fd.hpp"
#include "base/result.hpp"
#include "storage/fs/io_error.hpp"

namespace kestrane::storage::fs {

template <class T>
using IoResult = base::Result<T, IoError>;

// The descriptor closes through fs::system(), as every other call on it goes.
IoResult<base::posix::UniqueFd> open(const std::string& path, int flags, mode_t mode = 0);
// One read / write request (EINTR is returned to the caller).
IoResult<std::size_t> read_some(int fd, void* buf, std::size_t n);
IoResult<std::size_t> write_some(int fd, const void* buf, std::size_t n);
// Reads until `n` bytes or end of file, retrying EINTR; returns how many were read.
IoResult<std::size_t> read_full(int fd, void* buf, std::size_t n);
// Writes every byte (EINTR retried; a request accepting nothing fails with WriteZero).
IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);
IoResult<off_t> seek(int fd, off_t offset, int whence);
// Flushes a file or directory to stable storage, retrying while interrupted.
IoResult<void> full_sync(int fd);
IoResult<struct stat> fstat(int fd);
IoResult<struct stat> lstat(const std::string& path);
IoResult<void> rename(const std::string& from, const std::string& to);
// Moves without ever replacing `to`: renameat2(RENAME_NOREPLACE), or link + unlink where the file system
// refuses that call (ENOSYS, EINVAL).
IoResult<void> rename_noreplace(const std::string& from, const std::string& to);
IoResult<void> link(const std::string& from, const std::string& to);
IoResult<void> unlink(const std::string& path);
IoResult<void> mkdir(const std::string& path, mode_t mode);
IoResult<void> rmdir(const std::string& path);
IoResult<void> lock_exclusive_nonblocking(int fd);
IoResult<std::string> realpath(const std::string& path);
IoResult<std::vector<std::string>> list_dir(const std::string& path);
// Removes a file, a symbolic link or a whole directory tree; never follows symbolic links.
IoResult<void> remove_tree(const std::string& path);
IoResult<std::string> current_dir();

// `n` characters drawn from A-Z, a-z, 0-9 by the kernel's generator (fresh in every forked child).
IoResult<std::string> random_chars(std::size_t n);

// Path arithmetic: repeated and trailing "/" form no component; "." inside a path is skipped.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // may begin with "." (only as the first part)
};
Components components(std::string_view path);
// The last component when it is a normal name (not the root, ".", "..").
std::optional<std::string_view> file_name(std::string_view path);
// The path without its last component, "." when that leaves nothing.
std::string parent_dir(std::string_view path);
std::string join(std::string_view dir, std::string_view name);
bool same_components(std::string_view a, std::string_view b);
// Text form of bytes that may not be UTF-8 (invalid sequences become U+FFFD).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace kestrane::storage::fs
