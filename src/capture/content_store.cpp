/*
 * Keeps one capture's resource bodies as files in a fresh private directory, deduplicated by
 * SHA-256. create_in first sweeps abandoned sibling stores, then makes the directory with mkdtemp
 * and holds a descriptor to it. Every later openat, renameat and unlinkat is resolved through that
 * descriptor. An Insertion writes a uniquely named temporary file while hashing and counting. Its
 * commit then either drops that file in favour of an existing entry with the same digest, or
 * renames it to the digest's hex and records it. Moves clear the source's root and descriptor, so
 * only the destination removes the directory.
 */
#include "capture/content_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/posix/orphan_cleanup.hpp"
#include "base/posix/owner_mark.hpp"
#include "base/posix/random.hpp"
#include "base/posix/temp_dir.hpp"
#include "base/posix/write_all.hpp"

namespace kestrane::capture {

using model::KestraneError;

namespace {

// Turns an errno value into the system's message text through std::system_category.
std::string os_error(int code) { return std::system_category().message(code); }

}  // namespace

namespace {

// The same prefix names new roots and decides which sibling directories the sweep may consider.
constexpr std::string_view kRootPrefix = "kestrane-content-";

KestraneError store_error(const std::string& why) {
  return KestraneError("kestrane.resource.store", "failed to create the temporary content store: " + why);
}

// "kestrane-content-" and six letters or digits, as mkdtemp names it.
bool is_root_name(std::string_view name) {
  // The prefix plus 6 gives 23 characters. "kestrane-content-abc1234" fails the length check, and
  // "kestrane-content-ab-12c" fails the character loop below.
  if (name.size() != kRootPrefix.size() + 6 || !name.starts_with(kRootPrefix)) return false;
  for (char c : name.substr(kRootPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

model::Result<ContentStore> ContentStore::create() {
  auto parent = base::posix::temporary_directory();
  // A failure to find the temporary directory is reported with the same store error code as a
  // failed mkdtemp.
  if (!parent) return base::err(store_error(parent.error().message));
  return create_in(*parent);
}

model::Result<ContentStore> ContentStore::create_in(const std::filesystem::path& parent) {
  // The stores of processes that were killed, and whose own cleanup was killed too.
  base::posix::sweep_abandoned_directories(parent, is_root_name);
  // mkdtemp overwrites the trailing XXXXXX inside templ's own buffer, so after the call templ
  // holds the real directory path.
  std::string templ = (parent / (std::string(kRootPrefix) + "XXXXXX")).string();
  // mkdtemp creates the directory exclusively with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) {
    const int error = errno;
    // EEXIST means every name mkdtemp tried was taken, which gets its own message; any other errno
    // is described as a creation failure.
    return base::err(store_error(error == EEXIST ? base::posix::temporary_names_exhausted(parent)
                                                 : base::posix::temporary_creation_error(parent, error)));
  }
  // O_NOFOLLOW refuses a symlink in place of the new directory. The descriptor anchors all entry
  // names, and it carries the owner mark.
  int fd = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ::rmdir(templ.c_str());
    return base::err(store_error(os_error(e)));
  }
  ContentStore store(std::filesystem::path(templ), fd);
  // Ours while we live, and removed by a watcher should this process end first; without the mark or
  // the watcher the store still works, and only a killed run's store waits for the next run's sweep.
  if (base::posix::mark_owned(fd)) {
    // The watcher gets one claim, this root's path and descriptor. If start fails, cleanup_ stays
    // default and the store works unwatched.
    const base::posix::OrphanCleanup::Claim claim{templ, fd};
    if (auto watcher = base::posix::OrphanCleanup::start({&claim, 1})) store.cleanup_ = std::move(*watcher);
  }
  return store;
}

// The source's descriptor becomes -1 and its root is cleared explicitly, because a moved-from path
// need not be empty. The source's destructor then has nothing to delete or close.
ContentStore::ContentStore(ContentStore&& other) noexcept
    : root_(std::move(other.root_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      cleanup_(std::move(other.cleanup_)),
      entries_(std::move(other.entries_)),
      written_bytes_(other.written_bytes_),
      unique_bytes_(other.unique_bytes_) {
  other.root_.clear();
}

ContentStore& ContentStore::operator=(ContentStore&& other) noexcept {
  if (this != &other) {
    // This store's own directory is removed first; otherwise it would be left on disk once root_
    // is overwritten.
    remove_all();
    root_ = std::move(other.root_);
    other.root_.clear();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    cleanup_ = std::move(other.cleanup_);
    entries_ = std::move(other.entries_);
    written_bytes_ = other.written_bytes_;
    unique_bytes_ = other.unique_bytes_;
  }
  return *this;
}

ContentStore::~ContentStore() { remove_all(); }

void ContentStore::remove_all() {
  // Removed while its lock is still held, so no sweep takes it meanwhile.
  if (!root_.empty()) {
    std::error_code ignored;
    // Errors are ignored because this runs from the destructor and move assignment, which are
    // noexcept.
    std::filesystem::remove_all(root_, ignored);
    root_.clear();
  }
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
  cleanup_.release();
}

const StoredContent* ContentStore::find(const model::ContentDigest& digest) const {
  auto it = entries_.find(digest);
  return it == entries_.end() ? nullptr : &it->second;
}

model::Result<ContentStore::Insertion> ContentStore::begin_insert(std::uint64_t resource_limit,
                                                                  std::uint64_t total_limit) {
  // last_error starts at EEXIST so the loop runs at least once. It keeps going only while openat
  // reports an existing name, for up to 16 names. A failure from random_name or any other errno
  // stops at once.
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 16 && last_error == EEXIST; ++attempt) {
    auto suffix = base::posix::random_name(6);
    if (!suffix) {
      last_error = suffix.error();
      break;
    }
    // The dot and dash keep a temporary name distinct from every committed entry, which is named
    // by hex digits only.
    std::string name = ".resource-" + *suffix;
    // O_EXCL makes the open fail rather than reuse a name that already exists.
    int fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Insertion(*this, fd, std::move(name), resource_limit, total_limit);
    last_error = errno;
  }
  return base::err(KestraneError("kestrane.resource.store",
                                 fmt::format("failed to create a temporary content entry: {}", os_error(last_error))));
}

// The source's descriptor becomes -1 and its name is cleared, so its destructor's discard neither
// closes nor unlinks anything the new object now owns.
ContentStore::Insertion::Insertion(Insertion&& other) noexcept
    : store_(other.store_),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      resource_limit_(other.resource_limit_),
      total_limit_(other.total_limit_),
      count_(other.count_),
      hasher_(std::move(other.hasher_)) {
  other.name_.clear();
}

ContentStore::Insertion::~Insertion() { discard(); }

// Each step resets its field, so discard can run again after a failed write or commit and from the
// destructor without acting twice.
void ContentStore::Insertion::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!name_.empty()) {
    ::unlinkat(store_->dir_fd_, name_.c_str(), 0);
    name_.clear();
  }
}

model::Result<void> ContentStore::Insertion::write(std::span<const std::uint8_t> chunk) {
  // After a discard or a commit the descriptor is -1, so a write on an ended insertion is refused.
  if (fd_ < 0)
    return base::err(
        KestraneError("kestrane.resource.store", "failed to write temporary resource content: the insert has ended"));
  const std::uint64_t n = chunk.size();
  if (count_ > UINT64_MAX - n) {
    discard();
    return base::err(KestraneError("kestrane.resource.limit", "resource byte count overflowed"));
  }
  // Counts are raised before the limit check, so refused bytes stay counted. After 10 accepted
  // bytes, an 11-byte offer makes count_ 11 and the store total 21, and the total stays 21.
  count_ += n;
  if (store_->written_bytes_ > UINT64_MAX - n) {
    discard();
    return base::err(KestraneError("kestrane.resource.limit", "total resource byte count overflowed"));
  }
  store_->written_bytes_ += n;
  // With a limit of 10, chunks of 6 and 6 reach 12 on the second. That chunk fails here, before it
  // is hashed or written, and the file holding only the first 6 bytes is unlinked.
  if (count_ > resource_limit_ || store_->written_bytes_ > total_limit_) {
    discard();
    return base::err(
        KestraneError("kestrane.resource.limit", "resource content exceeds the configured content-store limit")
            .with_detail("resourceBytes", count_)
            .with_detail("totalBytes", store_->written_bytes_)
            .with_detail("resourceLimit", resource_limit_)
            .with_detail("totalLimit", total_limit_));
  }
  hasher_.update(chunk);
  // write_all reports an errno value in .error, where 0 means every byte was written.
  if (const int error = base::posix::write_all(fd_, chunk).error; error != 0) {
    discard();
    return base::err(KestraneError("kestrane.resource.store",
                                   fmt::format("failed to write temporary resource content: {}", os_error(error))));
  }
  return {};
}

model::Result<StoredContent> ContentStore::Insertion::commit() && {
  if (fd_ < 0)
    return base::err(
        KestraneError("kestrane.resource.store", "failed to flush temporary resource content: the insert has ended"));
  // Nothing is buffered in the process: every chunk went straight to the file.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    int e = errno;
    discard();
    return base::err(KestraneError("kestrane.resource.store",
                                   fmt::format("failed to flush temporary resource content: {}", os_error(e))));
  }
  model::ContentDigest digest(hasher_.finish());
  // The same content is already kept, so the new file is dropped and unique_bytes_ is not raised.
  // Two 10-byte inserts of equal content leave written_bytes at 20 and unique_bytes at 10.
  if (const auto* existing = store_->find(digest)) {
    discard();
    return *existing;
  }
  // Checked before the rename so that a refusal leaves no file behind.
  if (store_->unique_bytes_ > UINT64_MAX - count_) {
    discard();
    return base::err(KestraneError("kestrane.resource.limit", "unique resource byte count overflowed"));
  }
  // Naming the file by the digest's hex gives each distinct content exactly one path in the root.
  const std::string final_name = digest.to_hex();
  if (::renameat(store_->dir_fd_, name_.c_str(), store_->dir_fd_, final_name.c_str()) != 0) {
    int e = errno;
    discard();
    return base::err(
        KestraneError("kestrane.resource.store",
                      fmt::format("failed to commit resource content in the temporary store: {}", os_error(e))));
  }
  // The file now lives under its final name, so clearing name_ stops the destructor's discard from
  // unlinking it.
  name_.clear();
  store_->unique_bytes_ += count_;
  // The path is built from root_, so it points at nothing once the store removes its directory.
  StoredContent stored{store_->root_ / final_name, digest, count_};
  store_->entries_.emplace(digest, stored);
  return stored;
}

boost::asio::awaitable<model::Result<StoredContent>> ContentStore::insert_bytes(std::span<const std::uint8_t> bytes,
                                                                                std::uint64_t resource_limit,
                                                                                std::uint64_t total_limit) {
  // On an early return from either macro, the insertion's destructor deletes its temporary file.
  KESTRANE_CO_TRY_ASSIGN(auto insertion, begin_insert(resource_limit, total_limit));
  KESTRANE_CO_TRY(insertion.write(bytes));
  co_return std::move(insertion).commit();
}

boost::asio::awaitable<model::Result<StoredContent>> ContentStore::insert_stream(browser::BodyStream& chunks,
                                                                                 std::uint64_t resource_limit,
                                                                                 std::uint64_t total_limit) {
  KESTRANE_CO_TRY_ASSIGN(auto insertion, begin_insert(resource_limit, total_limit));
  while (true) {
    // An empty item ends the stream. An item holding an error is returned unchanged, and the
    // insertion's destructor removes the partial file.
    auto item = co_await chunks.next();
    if (!item) break;
    if (!*item) co_return base::err(std::move(*item).error());
    // An empty chunk adds nothing to the counts or the hash, so "ab", "", "cd", "e" store the same
    // digest as "abcde".
    KESTRANE_CO_TRY(insertion.write(**item));
  }
  co_return std::move(insertion).commit();
}

model::Result<std::vector<std::uint8_t>> StoredContent::read_now(std::uint64_t limit) const {
  // The size recorded at commit is checked before any file is opened.
  if (bytes > limit) {
    return base::err(KestraneError("kestrane.resource.limit", "stored content exceeds the requested read limit")
                         .with_detail("bytes", bytes)
                         .with_detail("limit", limit));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return base::err(KestraneError("kestrane.resource.store",
                                   fmt::format("failed to read stored resource content: {}", os_error(errno))));
  // One byte more than expected tells a grown file from an intact one.
  const std::uint64_t cap = bytes == UINT64_MAX ? UINT64_MAX : bytes + 1;
  // The buffer is sized to the recorded length up front, and reads fill it in place.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes));
  std::uint64_t got = 0;
  std::uint8_t extra = 0;
  // With bytes = 10 the loop reads up to 10 bytes into out, then one more into extra. A 9-byte
  // file stops at end of file with got 9, and an 11-byte file gives got 11; either way got differs
  // from 10 and the read fails.
  while (got < cap) {
    std::uint8_t* target = got < bytes ? out.data() + got : &extra;
    // Each read asks for at most 1 << 20 = 1048576 bytes.
    std::size_t want = got < bytes ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes - got, 1 << 20)) : 1;
    ssize_t n = ::read(fd, target, want);
    if (n < 0) {
      // A read interrupted by a signal is retried with the same target and size.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::err(KestraneError("kestrane.resource.store",
                                     fmt::format("failed to read stored resource content: {}", os_error(e))));
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (got != bytes)
    return base::err(KestraneError("kestrane.resource.store", "stored resource content changed after insertion"));
  return out;
}

boost::asio::awaitable<model::Result<std::vector<std::uint8_t>>> StoredContent::read(std::uint64_t limit,
                                                                                     async::BlockingPool& pool) const {
  // A read over the limit is answered at once without a trip to the pool, since read_now refuses
  // it before opening.
  if (bytes > limit) co_return read_now(limit);  // refused before the file is opened
  // Built as a named local: GCC 12 destroys temporaries inside a co_await expression twice.
  auto job = [copy = *this, limit] { return copy.read_now(limit); };
  auto pending = pool.run(std::move(job));
  auto joined = co_await std::move(pending);
  // This branch covers only a failure to run the job on the pool. read_now's own success or error
  // arrives inside *joined and is returned as it is.
  if (!joined) {
    co_return base::err(
        KestraneError("kestrane.resource.store",
                      fmt::format("failed to read stored resource content: {}", joined.error().to_string())));
  }
  co_return std::move(*joined);
}

}  // namespace kestrane::capture
