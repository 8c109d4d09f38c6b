// Diagnostics bundles: for a capture that names a diagnostics directory, the directory is checked
// before the job starts, the job keeps a ring of its most recent events in their diagnostic form,
// and a job that ends without success leaves one JSON file, "{captureId}.diagnostics.json", with a
// sanitised copy of the request, those events, how many older ones were dropped, the job's status
// and the sanitised failure. Nothing secret goes in: no header values, cookies, paths, selectors,
// messages or details.
//
// Thread safety: the recorder's ring has its own mutex and its dropped count is atomic; the free
// functions hold no state. prepare_directory and write_bundle block (run them on the blocking pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "model/event/capture_status.hpp"
#include "model/path/portable_path.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"

namespace kestrane::core {

inline constexpr std::size_t kDiagnosticEventRing = 4096;
inline constexpr std::size_t kDiagnosticStringBytes = 2048;
inline constexpr std::size_t kDiagnosticBundleBytes = 8388608;
inline constexpr std::size_t kSanitizedChainEntries = 16;

// Per-job diagnostics state; present only when the request names a diagnostics directory.
class DiagnosticsRecorder {
 public:
  DiagnosticsRecorder(model::PortablePath directory, base::json::Value request)
      : directory_(std::move(directory)), request_(std::move(request)) {}

  const model::PortablePath& directory() const { return directory_; }
  const base::json::Value& request() const { return request_; }
  // Appends one record, first dropping (and counting) the oldest when the ring is full.
  void append(base::json::Value record);
  std::vector<base::json::Value> events() const;
  std::uint64_t dropped_events() const { return dropped_.load(); }

 private:
  model::PortablePath directory_;
  base::json::Value request_;
  mutable std::mutex ring_mutex_;
  std::deque<base::json::Value> ring_;
  std::atomic<std::uint64_t> dropped_{0};
};

// Everything one bundle holds.
struct CaptureDiagnostics {
  std::string capture_id;
  model::CaptureStatus state = model::CaptureStatus::Failed;
  base::json::Value request;
  std::vector<base::json::Value> events;
  std::uint64_t dropped_events = 0;
  base::json::Value failure;
  model::PortablePath directory;
  std::string file_name;

  // prepare_directory on the blocking pool.
  static boost::asio::awaitable<model::Result<void>> prepare(model::PortablePath directory);
  // Writes the bundle without replacing any file; the bundle's path.
  model::Result<model::PortablePath> write() const;
};

// Creates the directory (0700) when missing, refuses anything that is not a directory (a symbolic
// link included), and probes that a new file can be created in it.
model::Result<void> prepare_directory(const model::PortablePath& directory);

// The request without secrets, every object's members in byte order, strings clamped.
base::json::Value sanitized_request(const model::request::CaptureRequest& request);
// {"chain": [{"code","retryable","stage"} ...at most 16], "code", "retryable", "stage"}.
base::json::Value sanitized_error(const model::KestraneError& error);
// Cuts every string longer than 2,048 bytes at a character boundary and appends U+2026.
void clamp_json_strings(base::json::Value& value);

// The bundle's text: pretty JSON, keys in byte order at every depth, one final line feed.
std::string encode_bundle(const CaptureDiagnostics& diagnostics);

}  // namespace kestrane::core
