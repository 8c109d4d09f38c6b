/*
 * Turns a capture request and its failure into sanitised JSON and writes it as a diagnostics
 * bundle. sanitized_request and sanitized_error keep codes, counts, names and redacted values;
 * DiagnosticsRecorder keeps a bounded ring of event records; clamp_json_strings caps every string.
 * encode_bundle puts those parts together in byte key order, and CaptureDiagnostics::write writes
 * the text to a private staging file, syncs it and hard-links it to its final name.
 * prepare_directory, run through prepare on the blocking pool, checks the directory beforehand
 * with the same exclusive-create open that write uses.
 */
#include "core/diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "async/blocking.hpp"
#include "base/bytes/hex.hpp"
#include "base/bytes/sha256.hpp"
#include "base/bytes/sink.hpp"
#include "base/json/writer.hpp"
#include "model/policy/shown_fields.hpp"
#include "model/url_value/redaction.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::core {

namespace json = base::json;
namespace fs = storage::fs;
using model::KestraneError;

namespace {

json::Value u64(std::uint64_t v) { return json::Value(v); }

// Only the conflict policy and the target kind are kept for a file output, so its path never
// reaches the bundle; a memory output has no conflict policy, so it records null and its byte cap
// instead.
json::Value sanitized_output(const model::request::CaptureOutput& output) {
  json::Object artifact;
  if (const auto* file = std::get_if<model::request::FileOutput>(&output)) {
    artifact.insert_or_assign("conflict", json::Value(model::policy::to_string(file->conflict)));
    artifact.insert_or_assign("format", "html");
    artifact.insert_or_assign("target", json::Object{{"kind", "file"}});
  } else {
    const auto& memory = std::get<model::request::MemoryOutput>(output);
    artifact.insert_or_assign("conflict", json::Value());
    artifact.insert_or_assign("format", "html");
    artifact.insert_or_assign("target", json::Object{{"kind", "memory"}, {"maxBytes", u64(memory.max_bytes)}});
  }
  return artifact;
}

// An executable's path is replaced by a fixed marker and a remote endpoint passes through the URL
// redaction policy.
json::Value sanitized_browser(const model::request::BrowserSpec& browser) {
  switch (browser.kind()) {
    case model::request::BrowserSpec::Kind::Auto: return json::Object{{"kind", "auto"}};
    case model::request::BrowserSpec::Kind::Executable:
      return json::Object{{"kind", "executable"}, {"path", "[configured]"}};
    case model::request::BrowserSpec::Kind::Remote:
      return json::Object{{"kind", "remote"},
                          {"endpoint", model::RedactionPolicy().redact(*browser.remote_endpoint()).str()}};
  }
  // Reached only for a kind value outside the three cases.
  return json::Object{{"kind", "auto"}};
}

// Cuts to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t boundary_at_most(const std::string& s, std::size_t limit) {
  // The caller only passes strings longer than limit, so s[limit] exists. Stepping back over bytes
  // of the form 10xxxxxx lands on the start of a character: for 2047 'c' followed by the two bytes
  // of "é", s[2048] is 0xA9, so the cut moves to 2047.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

// Runs under the ring mutex, so a full ring drops exactly one oldest record for each new one and
// stays at 4096 entries. dropped_ is atomic so dropped_events() can read it without taking the
// lock.
void DiagnosticsRecorder::append(json::Value record) {
  std::lock_guard lock(ring_mutex_);
  if (ring_.size() >= kDiagnosticEventRing) {
    ring_.pop_front();
    dropped_.fetch_add(1);
  }
  ring_.push_back(std::move(record));
}

// A copy taken under the lock, so the caller can walk it while other threads keep appending.
std::vector<json::Value> DiagnosticsRecorder::events() const {
  std::lock_guard lock(ring_mutex_);
  return {ring_.begin(), ring_.end()};
}

// Recurses through arrays and objects, so nested strings are clamped too. A clamped string keeps
// at most 2048 bytes plus the three-byte ellipsis, for example 3000 'a' become 2048 'a' and
// U+2026, 2051 bytes in all; a string of exactly 2048 bytes is left unchanged.
void clamp_json_strings(json::Value& value) {
  if (const auto* s = value.as_string()) {
    if (s->size() > kDiagnosticStringBytes) {
      std::string clamped(s->view().substr(0, boundary_at_most(*s, kDiagnosticStringBytes)));
      clamped.append("\xE2\x80\xA6");
      value = json::Value(std::move(clamped));
    }
  } else if (auto* a = value.as_array()) {
    for (auto& item : *a) clamp_json_strings(item);
  } else if (auto* o = value.as_object()) {
    for (auto& member : *o) clamp_json_strings(member.value);
  }
}

json::Value sanitized_error(const KestraneError& error) {
  json::Array chain;
  // The first entry is the error itself, then each source in turn. The loop stops at the end of
  // the chain or after 16 entries, so a 20-deep chain is cut short. Messages and details are never
  // copied.
  for (const KestraneError* e = &error; e && chain.size() < kSanitizedChainEntries; e = e->source.get()) {
    chain.emplace_back(json::Object{
        {"code", e->code.str()}, {"retryable", e->retryable}, {"stage", json::Value(model::to_string(e->stage))}});
  }
  return json::Object{{"chain", std::move(chain)},
                      {"code", error.code.str()},
                      {"retryable", error.retryable},
                      {"stage", json::Value(model::to_string(error.stage))}};
}

json::Value sanitized_request(const model::request::CaptureRequest& request) {
  json::Array header_names;
  // Header names are kept but not their values, and cookies only by count.
  for (const auto& h : request.credentials.headers) header_names.emplace_back(h.name);
  // The hash covers the full, unredacted href, so two bundles can be matched on the exact URL
  // while the readable url field stays redacted.
  base::Sha256 hasher;
  hasher.update(request.url.href());
  json::Value out = json::Object{
      {"artifact", sanitized_output(request.output)},
      {"browser", sanitized_browser(request.browser)},
      {"capture", model::policy::shown_fields(request.content)},
      {"credentials", json::Object{{"cookieCount", u64(request.credentials.cookies.size())},
                                   {"headerNames", std::move(header_names)}}},
      {"environment", model::policy::shown_fields(request.environment)},
      {"headed", request.headed ? json::Value(*request.headed) : json::Value()},
      {"limits", model::policy::shown_fields(request.limits)},
      {"network", model::policy::shown_fields(request.network)},
      {"readiness", model::policy::shown_fields(request.readiness)},
      {"url", model::RedactionPolicy().redact(request.url).str()},
      {"urlSha256", base::hex_encode(hasher.finish())},
      {"verification", json::Value(model::policy::to_string(request.verification))},
  };
  // Clamped once more here, as well as when the bundle is encoded, so the request is already
  // bounded when it is kept in a recorder.
  clamp_json_strings(out);
  return out;
}

model::Result<void> prepare_directory(const model::PortablePath& directory) {
  const std::string path = directory.str();
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR check and is
  // refused like a regular file.
  auto st = fs::lstat(path);
  if (st) {
    if (!S_ISDIR(st->st_mode))
      return base::err(KestraneError("kestrane.output.diagnostics", "diagnostic destination must be a directory"));
  } else if (st.error().kind() == fs::IoKind::NotFound) {
    std::error_code ec;
    // Missing parents are created with default bits; only the final directory is then set to 0700,
    // and a directory that already existed keeps its bits.
    std::filesystem::create_directories(path, ec);
    if (ec)
      return base::err(
          KestraneError("kestrane.output.diagnostics", "failed to create diagnostic directory: " + ec.message()));
    int rc;
    // Retried while chmod is interrupted by a signal, so only a real failure is reported.
    do {
      rc = ::chmod(path.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return base::err(KestraneError(
          "kestrane.output.diagnostics",
          "failed to protect diagnostic directory permissions: " + fs::IoError::from_errno(errno).text()));
    }
  } else {
    return base::err(
        KestraneError("kestrane.output.diagnostics", "failed to inspect diagnostic directory: " + st.error().text()));
  }
  auto suffix = fs::random_chars(6);
  if (!suffix)
    return base::err(
        KestraneError("kestrane.output.diagnostics", "diagnostic directory is not writable: " + suffix.error().text()));
  // The probe is opened the same way write opens its staging file, with O_EXCL and O_NOFOLLOW, so
  // success shows that write's open can succeed here. It is closed and removed at once, leaving
  // the directory as it was.
  const std::string probe = fs::join(path, ".tmp" + *suffix);
  auto fd = fs::open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd)
    return base::err(
        KestraneError("kestrane.output.diagnostics", "diagnostic directory is not writable: " + fd.error().text()));
  fd->reset();
  (void)fs::unlink(probe);
  return {};
}

boost::asio::awaitable<model::Result<void>> CaptureDiagnostics::prepare(model::PortablePath directory) {
  // directory is captured by value so the path stays valid on the blocking pool while the
  // coroutine is suspended.
  auto prepare = [directory] { return prepare_directory(directory); };
  auto done = co_await async::run_blocking(std::move(prepare));
  // Only a failure of the task itself is wrapped here; an error from prepare_directory is passed
  // through unchanged.
  if (!done) {
    co_return base::err(KestraneError("kestrane.output.diagnostics",
                                      "diagnostic directory preparation task failed: " + done.error().to_string()));
  }
  co_return std::move(*done);
}

std::string encode_bundle(const CaptureDiagnostics& d) {
  json::Array events(d.events.begin(), d.events.end());
  json::Value bundle = json::Object{
      {"captureId", d.capture_id},
      {"droppedEvents", u64(d.dropped_events)},
      {"events", std::move(events)},
      {"failure", d.failure},
      {"request", d.request},
      {"schemaVersion", u64(2)},
      {"state", json::Value(model::to_string(d.state))},
  };
  // Events and the failure arrive from outside, so the whole bundle is clamped again before it is
  // serialised.
  clamp_json_strings(bundle);
  std::string text = json::to_pretty_string(bundle, json::KeyOrder::bytewise);
  text.push_back('\n');
  return text;
}

model::Result<model::PortablePath> CaptureDiagnostics::write() const {
  const std::string text = encode_bundle(*this);
  // text always ends with a line feed, so it is never empty, and the test equals text.size() >
  // 8388608: a bundle of exactly 8388608 bytes is written, one of 8388609 is refused.
  if (text.size() - 1 > kDiagnosticBundleBytes - 1) {
    return base::err(KestraneError("kestrane.output.diagnostics", "capture diagnostics exceed the bundle byte limit"));
  }
  const std::string dir = directory.str();
  std::string staging;
  base::posix::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    auto suffix = fs::random_chars(6);
    if (!suffix) {
      return base::err(KestraneError("kestrane.output.diagnostics",
                                     "failed to create diagnostic bundle staging file: " + suffix.error().text()));
    }
    staging = fs::join(dir, ".tmp" + *suffix);
    auto opened = fs::open(staging, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    // Only a name clash leads to a fresh random suffix; any other error, or 65536 clashes in a
    // row, ends the write.
    if (opened.error().kind() != fs::IoKind::AlreadyExists || attempt + 1 >= 65536) {
      return base::err(KestraneError("kestrane.output.diagnostics",
                                     "failed to create diagnostic bundle staging file: " + opened.error().text()));
    }
  }
  // On each failure after the staging file exists, the descriptor is closed and the file removed,
  // so no temporary file is left behind.
  auto fail = [&](std::string message) {
    fd.reset();
    (void)fs::unlink(staging);
    return base::err(KestraneError("kestrane.output.diagnostics", std::move(message)));
  };
  if (auto w = fs::write_all(fd.get(), base::as_byte_span(text)); !w) {
    return fail("failed to write capture diagnostics: " + fs::IoError(w.error()).at_path(staging).text());
  }
  if (auto s = fs::full_sync(fd.get()); !s) return fail("failed to sync capture diagnostics: " + s.error().text());
  const std::string final_path = fs::join(dir, file_name);
  // link fails when final_path already exists, so a bundle is never replaced, and readers see
  // either no file or the complete synced one.
  if (auto l = fs::link(staging, final_path); !l) {
    return fail("failed to commit capture diagnostics: " + l.error().text());
  }
  // After a successful link the staging name is just a second link to the same file; removing it
  // leaves only the final name.
  fd.reset();
  (void)fs::unlink(staging);
  return model::PortablePath(final_path);
}

}  // namespace kestrane::core
