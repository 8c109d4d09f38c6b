/*
 * Installs, lists and removes managed browser builds in a cache directory and hands out leases on
 * installed ones. install holds the cache lock and downloads the catalog archive into a hidden
 * file while bounding and hashing it. It then extracts into a hidden staging directory, writes
 * metadata, probes the staged executable's version, syncs and renames the staging directory into
 * place. InstallState removes the temporary paths when it goes out of scope. remove refuses while
 * leases are active, renames the entry to a hidden trash name and deletes it on a blocking thread,
 * and lease_installed validates an entry before creating a lease under the same lock.
 */
#include "chromium/managed/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "async/blocking.hpp"
#include "async/blocking_pool.hpp"
#include "base/bytes/hex.hpp"
#include "base/bytes/sha256.hpp"
#include "base/posix/error.hpp"
#include "base/posix/random.hpp"
#include "chromium/managed/cache.hpp"
#include "chromium/managed/extract.hpp"
#include "chromium/managed/leases.hpp"
#include "chromium/managed/metadata.hpp"

namespace kestrane::chromium::managed {

namespace asio = boost::asio;
using model::BrowserInfo;

namespace {

// A hidden name in the cache: removed (with its contents) when dropped unless disarmed.
class CleanupPath {
 public:
  CleanupPath() = default;
  explicit CleanupPath(std::string path) : path_(std::move(path)) {}
  CleanupPath(const CleanupPath&) = delete;
  CleanupPath& operator=(const CleanupPath&) = delete;
  // The error_code overload stops a deletion failure from throwing out of the destructor; such
  // failures are ignored.
  ~CleanupPath() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::string& path() const { return path_; }
  void set(std::string path) { path_ = std::move(path); }
  // Called once the path has been renamed into place, so the committed tree is not deleted.
  void disarm() { path_.clear(); }

 private:
  std::string path_;
};

std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// The clean-up state of one install, released in declaration order reversed.
struct InstallState {
  CleanupPath archive;
  CleanupPath staging;
  // Descriptor of the metadata file in staging; install moves it out to sync it before the commit.
  base::posix::UniqueFd metadata;
};

model::KestraneError retryable(model::KestraneError error, bool retry) {
  error.retryable = retry;
  return error;
}

// The checks before any network access are: a known digest, a declared size within
// kInstallerByteLimit, and an https URL on kArchiveHost. The handlers record the first problem in
// failure and return false, which takes priority over http_get's own result. The returned path
// stays owned by state.archive, so it is deleted when state is.
asio::awaitable<model::Result<std::string>> download(const std::string& cache_dir, const CatalogEntry& entry,
                                                     const std::string& catalog_version,
                                                     std::shared_ptr<const http::HttpConnector> connector,
                                                     InstallState& state) {
  if (entry.archive_sha256.empty()) {
    co_return base::err(managed_error("managed browser revision `" + entry.revision + "` for " + entry.platform +
                                      " has no known archive digest in trusted catalog " + catalog_version +
                                      " and cannot be installed")
                            .with_detail("revision", entry.revision));
  }
  // An oversized catalog entry is refused before any connection is made.
  if (entry.archive_bytes > kInstallerByteLimit) {
    co_return base::err(managed_error("trusted managed browser archive exceeds the installer byte limit"));
  }
  auto url = base::Url::parse(entry.archive_url);
  if (!url)
    co_return base::err(
        managed_error("trusted managed browser URL is invalid: " + base::url_error_message(url.error())));
  if (url.value().scheme() != "https" || url.value().hostname() != kArchiveHost) {
    co_return base::err(managed_error("trusted managed browser URL violates the distribution policy"));
  }
  http::HttpSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  settings.total_timeout = std::chrono::seconds(600);
  settings.user_agent = std::string(kInstallerUserAgent);
  settings.connector = std::move(connector);

  std::optional<model::KestraneError> failure;
  std::uint64_t total = 0;
  base::Sha256 digest;
  base::posix::UniqueFd file;
  auto on_head = [&](const http::HttpHead& head) {
    // For example, 503 is marked retryable and 404 is not.
    if (head.status < 200 || head.status > 299) {
      failure = retryable(managed_error("managed browser distribution returned HTTP " + std::to_string(head.status)),
                          head.status >= 500 && head.status <= 599);
      return false;
    }
    // A missing Content-Length is an empty optional and never equals the expected size, so it is
    // refused and shown as "None".
    if (head.content_length != entry.archive_bytes) {
      std::string declared = head.content_length ? "Some(" + std::to_string(*head.content_length) + ")" : "None";
      failure = managed_error("managed browser archive length is " + declared + ", expected " +
                              std::to_string(entry.archive_bytes));
      return false;
    }
    // At most 65536 random names are tried; only EEXIST leads to another try.
    for (std::uint32_t attempt = 0;; ++attempt) {
      if (attempt == 65536) {
        failure = managed_error("failed to create managed browser download file: too many temporary files exist");
        return false;
      }
      auto suffix = base::posix::random_name(6);
      if (!suffix) {
        failure = managed_error("failed to create managed browser download file: " +
                                base::posix::os_error_text(suffix.error()));
        return false;
      }
      std::string path = join(cache_dir, ".kestrane-browser-download-" + *suffix + ".zip");
      // O_EXCL with O_NOFOLLOW ensures a brand-new file rather than an existing file or link.
      file = base::posix::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (file) {
        // Registered at once so any later failure deletes the file.
        state.archive.set(path);
        break;
      }
      if (errno != EEXIST) {
        failure = managed_error("failed to create managed browser download file: " + base::posix::os_error_text(errno));
        return false;
      }
    }
    if (auto restricted = set_owner_file_permissions(state.archive.path()); !restricted) {
      failure = std::move(restricted).error();
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::span<const std::uint8_t> chunk) {
    // Unsigned addition wraps, so a sum smaller than total means overflow.
    if (total + chunk.size() < total) {
      failure = managed_error("managed browser archive byte count overflowed");
      return false;
    }
    total += chunk.size();
    // Checking both limits on every chunk stops an over-long body before it is written.
    if (total > kInstallerByteLimit || total > entry.archive_bytes) {
      failure = managed_error("managed browser archive exceeded its declared byte limit");
      return false;
    }
    digest.update(chunk);
    const std::uint8_t* data = chunk.data();
    std::size_t left = chunk.size();
    // write may accept fewer bytes than asked, so the loop advances through the chunk. EINTR
    // retries, and a zero return is treated as failure so the loop cannot spin.
    while (left > 0) {
      ssize_t n = ::write(file.get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure =
            managed_error("failed to write managed browser archive: " +
                          (n == 0 ? std::string("failed to write whole buffer") : base::posix::os_error_text(errno)));
        return false;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  };
  // The handlers capture locals by reference; these live in the coroutine frame across the
  // co_await.
  std::function<bool(const http::HttpHead&)> head_handler = on_head;
  std::function<bool(std::span<const std::uint8_t>)> chunk_handler = on_chunk;
  auto got = co_await http::http_get(url.value(), settings, std::move(head_handler), std::move(chunk_handler));
  if (failure) co_return base::err(std::move(*failure));
  if (!got) {
    const http::HttpError& e = got.error();
    // Build errors are not retryable; body read, connect and timeout errors are, and any other
    // kind is not.
    if (e.kind == http::HttpError::Kind::Build) {
      co_return base::err(managed_error("failed to create managed browser download client: " + e.text));
    }
    if (e.kind == http::HttpError::Kind::Body) {
      co_return base::err(retryable(managed_error("failed to read managed browser archive: " + e.text), true));
    }
    bool retry = e.kind == http::HttpError::Kind::Connect || e.kind == http::HttpError::Kind::Timeout;
    co_return base::err(retryable(managed_error("managed browser download failed: " + e.text), retry));
  }
  // on_chunk only bounds from above, so a body that ended early is caught here.
  if (total != entry.archive_bytes) {
    co_return base::err(managed_error("managed browser archive ended at " + std::to_string(total) +
                                      " bytes, expected " + std::to_string(entry.archive_bytes)));
  }
  std::string actual = base::hex_encode(digest.finish());
  if (actual != entry.archive_sha256) {
    co_return base::err(managed_error("managed browser archive digest does not match the trusted catalog")
                            .with_detail("expectedSha256", entry.archive_sha256)
                            .with_detail("actualSha256", actual));
  }
  // full_sync returns an error number, which os_error_text renders; the archive reaches the disk
  // before extraction reads it.
  if (int rc = full_sync(file.get()); rc != 0) {
    co_return base::err(managed_error("failed to sync managed browser archive: " + base::posix::os_error_text(rc)));
  }
  file.reset();
  co_return state.archive.path();
}

}  // namespace

// A path that stat cannot reach gives an empty ProbedEntry rather than an error. A present
// directory must validate and its executable must report the catalog's version, or an error is
// returned.
asio::awaitable<model::Result<ProbedEntry>> probe_entry(std::string cache_dir, const CatalogEntry& entry,
                                                        std::string catalog_version) {
  std::string directory = entry_directory(cache_dir, entry.revision);
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) co_return ProbedEntry();
  KESTRANE_CO_TRY(validate_installation(directory, entry, catalog_version));
  std::string executable = join(directory, entry.executable);
  model::PortablePath probed_path(executable);
  auto probed = co_await probe(std::move(probed_path), model::BrowserSource::Managed);
  if (!probed) co_return base::err(std::move(probed).error());
  BrowserInfo info = std::move(probed).value();
  if (info.version != entry.version) {
    co_return base::err(managed_error("managed browser revision `" + entry.revision + "` reports version " +
                                      info.version + ", expected " + entry.version)
                            .with_detail("revision", entry.revision));
  }
  // The revision comes from the catalog entry.
  info.revision = entry.revision;
  co_return ProbedEntry(std::move(info));
}

// With no cache metadata the list is empty. Any probe error aborts the whole listing.
asio::awaitable<model::Result<std::vector<BrowserInfo>>> ManagedBrowserManager::installed() const {
  KESTRANE_CO_TRY_ASSIGN(auto metadata, optional_metadata(cache_dir_));
  std::vector<BrowserInfo> out;
  if (!metadata) co_return out;
  for (const CatalogEntry* entry : catalog_->entries_for_current_platform()) {
    std::string cache = cache_dir_;
    std::string catalog_version = catalog_->version;
    auto probed = co_await probe_entry(std::move(cache), *entry, std::move(catalog_version));
    if (!probed) co_return base::err(std::move(probed).error());
    if (probed.value()) out.push_back(std::move(*probed.value()));
  }
  std::stable_sort(out.begin(), out.end(), [](const BrowserInfo& a, const BrowserInfo& b) {
    // Entries with a revision come before those without one, and two without one are equal, so
    // stable_sort keeps their catalog order.
    if (!a.revision || !b.revision) return a.revision.has_value() && !b.revision.has_value();
    // This is a string comparison in descending order, so "999" sorts ahead of "1654411".
    return *a.revision > *b.revision;
  });
  co_return out;
}

// Uses a temporary manager on the other directory that shares this catalog and connector.
asio::awaitable<model::Result<std::vector<BrowserInfo>>> ManagedBrowserManager::installed(
    const model::PortablePath& cache_dir) {
  ManagedBrowserManager other(cache_dir.str(), catalog_, connector_);
  co_return co_await other.installed();
}

// The default revision is used when none is given. The cache lock is held from before the
// existence probe until return, so two installs of one revision cannot both download.
asio::awaitable<model::Result<BrowserInfo>> ManagedBrowserManager::install(std::optional<std::string> revision) const {
  std::string wanted = revision.value_or(std::string(kDefaultRevision));
  KESTRANE_CO_TRY_ASSIGN(const CatalogEntry* found, catalog_->entry_for_revision(wanted));
  const CatalogEntry entry = *found;
  KESTRANE_CO_TRY(prepare(cache_dir_));
  std::string lock_dir = cache_dir_;
  auto lock = co_await acquire_lock(std::move(lock_dir));
  if (!lock) co_return base::err(std::move(lock).error());
  // Released before the lock (declared after it).
  InstallState state;

  std::string probe_cache = cache_dir_;
  std::string probe_catalog = catalog_->version;
  auto existing = co_await probe_entry(std::move(probe_cache), entry, std::move(probe_catalog));
  if (!existing) co_return base::err(std::move(existing).error());
  // An already valid installation is returned without downloading.
  if (existing.value()) co_return std::move(*existing.value());

  const std::string target = entry_directory(cache_dir_, entry.revision);
  struct stat st {};
  // Refuses to commit over any existing path at the target; a rename onto an empty directory would
  // otherwise replace it.
  if (::stat(target.c_str(), &st) == 0) {
    co_return base::err(
        managed_error("managed browser directory `" + target + "` is present but does not match the trusted catalog")
            .with_detail("revision", entry.revision)
            .with_detail("recoveryCommand", "kestrane browser remove " + entry.revision + " --force"));
  }

  auto archive = co_await download(cache_dir_, entry, catalog_->version, connector_, state);
  if (!archive) co_return base::err(std::move(archive).error());

  // Same claiming scheme as the download file; mkdir's 0777 is narrowed just below.
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt == 65536) {
      co_return base::err(
          managed_error("failed to create managed browser staging directory: too many temporary files exist"));
    }
    auto suffix = base::posix::random_name(6);
    if (!suffix) {
      co_return base::err(managed_error("failed to create managed browser staging directory: " +
                                        base::posix::os_error_text(suffix.error())));
    }
    std::string path = join(cache_dir_, ".kestrane-browser-stage-" + *suffix);
    if (::mkdir(path.c_str(), 0777) == 0) {
      state.staging.set(path);
      break;
    }
    if (errno != EEXIST) {
      co_return base::err(
          managed_error("failed to create managed browser staging directory: " + base::posix::os_error_text(errno)));
    }
  }
  const std::string staging = state.staging.path();
  KESTRANE_CO_TRY(set_owner_directory_permissions(staging));

  {
    // The blocking unzip runs on a one-thread pool that ends with this block, so the event loop is
    // not stalled. The outer result reports task failure and the inner one the extraction result.
    async::BlockingPool pool(1, std::nullopt, "kestrane-unzip");
    std::string archive_path = archive.value();
    // Captures copies of both paths, so the worker thread touches no coroutine locals.
    auto unpack = [archive_path, staging] { return extract(archive_path, staging); };
    auto extracted = co_await pool.run(std::move(unpack));
    if (!extracted)
      co_return base::err(managed_error("managed browser extraction task failed: " + extracted.error().to_string()));
    if (!extracted.value()) co_return base::err(std::move(extracted.value()).error());
  }

  // The metadata goes into staging before the commit, so a committed tree always has it; its
  // descriptor is kept for the sync.
  KESTRANE_CO_TRY_ASSIGN(state.metadata, write_metadata(staging, entry, catalog_->version));
  KESTRANE_CO_TRY_ASSIGN(std::string staged_executable, utf8_join(staging, entry.executable));
  model::PortablePath staged_path(staged_executable);
  // Probing the staged copy checks that the extracted build runs and reports the catalog version
  // before anything becomes visible.
  auto probed = co_await probe(std::move(staged_path), model::BrowserSource::Managed);
  if (!probed) co_return base::err(std::move(probed).error());
  if (probed.value().version != entry.version) {
    co_return base::err(managed_error("managed browser probe returned version " + probed.value().version +
                                      ", expected " + entry.version)
                            .with_detail("revision", entry.revision));
  }

  // Staged tree and metadata reach the disk before the rename makes them visible.
  {
    // Moving the descriptor out closes it at the end of the block.
    base::posix::UniqueFd metadata = std::move(state.metadata);
    if (int rc = full_sync(metadata.get()); rc != 0) {
      co_return base::err(
          managed_error("failed to sync managed browser commit metadata: " + base::posix::os_error_text(rc)));
    }
    KESTRANE_CO_TRY(sync_directory(staging));
  }
  // A rename within one directory makes the target appear whole or not at all.
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int error = errno;
    co_return base::err(
        managed_error("failed to commit managed browser directory atomically: " + base::posix::os_error_text(error)));
  }
  // Disarmed only after a successful rename, so failures still delete staging.
  state.staging.disarm();
  // Syncing the cache directory makes the rename itself durable.
  KESTRANE_CO_TRY(sync_directory(cache_dir_));

  BrowserInfo info = std::move(probed).value();
  // The probe saw the staging path; the info is pointed at the committed location.
  info.executable_path = model::PortablePath(join(target, entry.executable));
  info.revision = entry.revision;
  co_return info;
}

namespace {

model::KestraneError not_installed(const std::string& revision) {
  return managed_error("managed browser revision `" + revision + "` is not installed")
      .with_detail("revision", revision);
}

// 0, or the error number of the first failure.
int delete_tree(const std::string& path) {
  // value() is 0 when remove_all succeeded.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec.value();
}

}  // namespace

// The lock and lease count come first. Without force, a missing or broken installation is an
// error. With force, a present but broken one is still removed.
asio::awaitable<model::Result<void>> ManagedBrowserManager::remove(std::string revision, bool force) const {
  KESTRANE_CO_TRY(validate_revision(revision));
  KESTRANE_CO_TRY(prepare(cache_dir_));
  std::string lock_dir = cache_dir_;
  auto lock = co_await acquire_lock(std::move(lock_dir));
  if (!lock) co_return base::err(std::move(lock).error());

  // This counts under the cache lock, which lease_installed also takes, so no lease can appear
  // between the count and the rename. Stale markers are deleted here as well.
  KESTRANE_CO_TRY_ASSIGN(std::uint32_t leases, count_active(cache_dir_, revision));
  if (leases > 0) {
    co_return base::err(model::KestraneError("kestrane.browser.active", "managed browser revision `" + revision +
                                                                            "` has " + std::to_string(leases) +
                                                                            " active cross-process leases")
                            .with_detail("revision", revision)
                            .with_detail("activeLeases", leases));
  }
  KESTRANE_CO_TRY_ASSIGN(const CatalogEntry* found, catalog_->entry_for_revision(revision));
  const CatalogEntry entry = *found;
  const std::string directory = entry_directory(cache_dir_, entry.revision);
  std::string probe_cache = cache_dir_;
  std::string probe_catalog = catalog_->version;
  auto probed = co_await probe_entry(std::move(probe_cache), entry, std::move(probe_catalog));
  if (!probed) {
    struct stat st {};
    // A present but broken installation goes with --force; probe_entry said it exists.
    if (!force || ::lstat(directory.c_str(), &st) != 0) co_return base::err(std::move(probed).error());
  } else if (!probed.value()) {
    co_return base::err(not_installed(revision));
  }

  // mkdir claims a fresh random name. rmdir then frees it, and rename moves the entry to that
  // name.
  std::string trash;
  for (;;) {
    auto suffix = base::posix::random_name(6);
    if (!suffix) {
      co_return base::err(
          managed_error("failed to reserve managed browser trash path: " + base::posix::os_error_text(suffix.error())));
    }
    trash = join(cache_dir_, ".kestrane-browser-trash-" + *suffix);
    if (::mkdir(trash.c_str(), 0700) == 0) break;
    if (errno == EEXIST) continue;
    co_return base::err(
        managed_error("failed to reserve managed browser trash path: " + base::posix::os_error_text(errno)));
  }
  ::rmdir(trash.c_str());
  // After this rename the revision no longer appears at its entry path, even if the deletion below
  // fails.
  if (::rename(directory.c_str(), trash.c_str()) != 0) {
    co_return base::err(managed_error("failed to detach managed browser revision `" + revision +
                                      "`: " + base::posix::os_error_text(errno)));
  }
  // The detach is made durable before the slow deletion starts.
  KESTRANE_CO_TRY(sync_directory(cache_dir_));

  // A named closure: GCC 12 mishandles a temporary closure inside a co_await expression.
  auto work = [trash] { return delete_tree(trash); };
  // The outer result reports task failure; the inner value is remove_all's error number.
  auto joined = co_await async::run_blocking(std::move(work));
  if (!joined) co_return base::err(managed_error("managed browser cleanup task failed: " + joined.error().to_string()));
  const int deleted = *joined;
  if (deleted != 0) {
    co_return base::err(
        managed_error("failed to delete detached managed browser revision: " + base::posix::os_error_text(deleted)));
  }
  co_return model::Result<void>();
}

// Under the cache lock, this requires an existing directory that validates and then creates a
// lease. The lock is held until return, so a concurrent remove's count sees the new marker.
boost::asio::awaitable<model::Result<ManagedBrowserLease>> lease_installed(const std::string& cache_dir,
                                                                           const Catalog& catalog,
                                                                           const std::string& revision) {
  KESTRANE_CO_TRY_ASSIGN(const CatalogEntry* entry, catalog.entry_for_revision(revision));
  KESTRANE_CO_TRY(prepare(cache_dir));
  std::string lock_dir = cache_dir;
  auto lock = co_await acquire_lock(std::move(lock_dir));
  if (!lock) co_return base::err(std::move(lock).error());
  const std::string directory = entry_directory(cache_dir, entry->revision);
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    co_return base::err(managed_error("managed browser revision `" + revision + "` is not installed")
                            .with_detail("revision", revision));
  }
  KESTRANE_CO_TRY(validate_installation(directory, *entry, catalog.version));
  // The count itself is discarded; only its errors and its deletion of stale markers matter here.
  KESTRANE_CO_TRY(count_active(cache_dir, entry->revision));
  co_return create_lease(cache_dir, entry->revision);
}

}  // namespace kestrane::chromium::managed
