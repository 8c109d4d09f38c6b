// The per-capture store of resource bytes: each distinct content kept once, as a file named by its
// SHA-256 in a private temporary directory (0700, files 0600), removed with everything in it when the
// store goes away. Bodies are hashed while they are written and never held in memory whole. The
// directory carries this process's owner mark and is claimed by a cleanup watcher
// (base/posix/orphan_cleanup.hpp), so it does not outlive a process that is killed; should the watcher
// be killed too, the next store made in that directory sweeps it.
//
//   KESTRANE_CO_TRY_ASSIGN(auto store, ContentStore::create());
//   auto stored = co_await store.insert_stream(body, limits.resource_bytes, limits.total_resource_bytes);
//   auto bytes = co_await stored->read(limits.resource_bytes, runtime_blocking_pool);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "base/bytes/sha256.hpp"
#include "base/posix/orphan_cleanup.hpp"
#include "browser/body_stream.hpp"
#include "model/id/content_digest.hpp"
#include "model/result.hpp"

namespace kestrane::capture {

// One kept content. Valid only while its store exists.
struct StoredContent {
  std::filesystem::path path;
  model::ContentDigest digest;
  std::uint64_t bytes = 0;

  // The content, checked against the size it was stored with; refused before opening when larger
  // than `limit`. The file is read on `pool`.
  boost::asio::awaitable<model::Result<std::vector<std::uint8_t>>> read(std::uint64_t limit,
                                                                        async::BlockingPool& pool) const;
  // The same on the calling thread.
  model::Result<std::vector<std::uint8_t>> read_now(std::uint64_t limit) const;

  friend bool operator==(const StoredContent&, const StoredContent&) = default;
};

class ContentStore {
 public:
  // A new store in the system's temporary directory (base/posix/temp_dir.hpp).
  static model::Result<ContentStore> create();
  // A new store inside `parent` (absolute; tests).
  static model::Result<ContentStore> create_in(const std::filesystem::path& parent);

  ContentStore(ContentStore&& other) noexcept;
  ContentStore& operator=(ContentStore&& other) noexcept;
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;
  ~ContentStore();

  // Limits: the most one content (`resource_limit`) and everything ever offered (`total_limit`) may
  // take. Refused bytes stay counted in written_bytes().
  boost::asio::awaitable<model::Result<StoredContent>> insert_bytes(std::span<const std::uint8_t> bytes,
                                                                    std::uint64_t resource_limit,
                                                                    std::uint64_t total_limit);
  boost::asio::awaitable<model::Result<StoredContent>> insert_stream(browser::BodyStream& chunks,
                                                                     std::uint64_t resource_limit,
                                                                     std::uint64_t total_limit);

  // The synchronous insert the awaitable forms drive: begin, write chunks, commit. Dropping an
  // unfinished insertion deletes its temporary file. An insertion must end before its store is moved
  // or dropped (inserts need exclusive use of the store).
  class Insertion {
   public:
    Insertion(Insertion&& other) noexcept;
    Insertion& operator=(Insertion&&) = delete;
    Insertion(const Insertion&) = delete;
    Insertion& operator=(const Insertion&) = delete;
    ~Insertion();

    model::Result<void> write(std::span<const std::uint8_t> chunk);
    model::Result<StoredContent> commit() &&;

   private:
    friend class ContentStore;
    Insertion(ContentStore& store, int fd, std::string name, std::uint64_t resource_limit, std::uint64_t total_limit)
        : store_(&store), fd_(fd), name_(std::move(name)), resource_limit_(resource_limit), total_limit_(total_limit) {}
    void discard();

    ContentStore* store_;
    int fd_;
    std::string name_;  // inside the store's root
    std::uint64_t resource_limit_;
    std::uint64_t total_limit_;
    std::uint64_t count_ = 0;
    base::Sha256 hasher_;
  };
  model::Result<Insertion> begin_insert(std::uint64_t resource_limit, std::uint64_t total_limit);

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t written_bytes() const { return written_bytes_; }
  std::uint64_t unique_bytes() const { return unique_bytes_; }
  std::size_t size() const { return entries_.size(); }
  const StoredContent* find(const model::ContentDigest& digest) const;

 private:
  ContentStore(std::filesystem::path root, int dir_fd) : root_(std::move(root)), dir_fd_(dir_fd) {}
  void remove_all();

  std::filesystem::path root_;
  int dir_fd_ = -1;  // holds the owner mark
  base::posix::OrphanCleanup cleanup_;
  std::map<model::ContentDigest, StoredContent> entries_;
  std::uint64_t written_bytes_ = 0;
  std::uint64_t unique_bytes_ = 0;
};

}  // namespace kestrane::capture
