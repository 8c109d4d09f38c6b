// Lease markers: a process running a managed build keeps an empty marker file in the cache locked
// for as long as the browser runs, so any process can count the builds in use. A marker whose lock is
// gone (its holder ended) is stale and removed by the next count.
//
// Thread safety: create and count_active are blocking calls; callers hold the cache lock so that a
// count never meets a marker inside create's short unlocked window. A lease belongs to one owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chromium/managed/cache.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::managed {

inline constexpr std::string_view kLeasePrefix = ".kestrane-browser-lease-";

class ManagedBrowserLease {
 public:
  ManagedBrowserLease(ManagedBrowserLease&& other) noexcept = default;
  ManagedBrowserLease& operator=(ManagedBrowserLease&& other) noexcept;
  ManagedBrowserLease(const ManagedBrowserLease&) = delete;
  ManagedBrowserLease& operator=(const ManagedBrowserLease&) = delete;
  // Unlocks and deletes the marker (failures ignored).
  ~ManagedBrowserLease() { release(); }

  const std::string& path() const { return path_; }
  void release();
  std::string debug_string() const;

 private:
  friend model::Result<ManagedBrowserLease> create_lease(const std::string& cache_dir, std::string_view revision);
  ManagedBrowserLease(base::posix::UniqueFd fd, std::string path) : file_(std::move(fd)), path_(std::move(path)) {}
  base::posix::UniqueFd file_;
  std::string path_;
};

// A new locked marker ".kestrane-browser-lease-<revision>-<pid>-<n>" (n counts this process's leases
// from 1). The revision is not validated.
model::Result<ManagedBrowserLease> create_lease(const std::string& cache_dir, std::string_view revision);

// The markers of `revision` locked by any holder; stale ones are deleted on the way.
model::Result<std::uint32_t> count_active(const std::string& cache_dir, std::string_view revision);

}  // namespace kestrane::chromium::managed
