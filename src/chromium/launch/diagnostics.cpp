/*
 * Keeps a browser's standard error and turns supervision failures into errors. push and snapshot
 * work on state behind a shared_ptr and a mutex, so every copy of a BrowserDiagnostics sees the
 * same tail, and with_browser_diagnostics reads it under the same lock. redact_stderr_line is a
 * pure function of one line and a profile path. process_error and map_process_task build the
 * kestrane errors for process failures, and sigchld_refusal takes precedence over the operation's
 * own code.
 */
#include "chromium/launch/diagnostics.hpp"

#include <array>
#include <limits>
#include <utility>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace kestrane::chromium {

namespace {

// Clamps at the maximum instead of wrapping, so the count never drops back to a small value.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// Longest prefix of at most `max` bytes that does not split a UTF-8 sequence.
std::size_t char_boundary_at_most(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // If s[max] is a continuation byte (10xxxxxx) the cut backs up to that character's lead byte.
  // For example, "abc" followed by a 3-byte character, with max 4, gives 3.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// C0 controls except tab, DEL and the C1 range are dropped; tab survives and later separates
// words.
bool is_control(char32_t c) { return (c <= 0x1F && c != U'\t') || (c >= 0x7F && c <= 0x9F); }

// Strips punctuation so words such as "--token" or "Authorization:" compare equal to a keyword.
std::string_view trim_non_alnum(std::string_view s) {
  while (!s.empty() && !base::is_ascii_alnum(s.front())) s.remove_prefix(1);
  while (!s.empty() && !base::is_ascii_alnum(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 5> kSensitive = {"authorization", "cookie", "password", "secret", "token"};

// Exact match, so only a bare keyword word hides everything after it.
bool is_sensitive_keyword(std::string_view lower_trimmed) {
  for (auto k : kSensitive) {
    if (lower_trimmed == k) return true;
  }
  return false;
}

// Substring match, so keys such as "access_token" or "client_secret" count as secret.
bool names_secret(std::string_view lower_trimmed) {
  for (auto k : kSensitive) {
    if (lower_trimmed.find(k) != std::string_view::npos) return true;
  }
  return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` returns the text unchanged, which also covers an empty profile path.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

BrowserDiagnostics::BrowserDiagnostics() : shared_(std::make_shared<Shared>()) {}

void BrowserDiagnostics::push(std::string line) const {
  // Truncating first keeps each stored line at most 4096 bytes, so the newest line's count alone
  // fits under the 16384 limit.
  line.resize(char_boundary_at_most(line, kStderrLineMaxBytes));
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  // The +1 counts the newline each line takes when the lines are joined.
  st.bytes = saturating_add(st.bytes, line.size() + 1);
  st.lines.push_back(std::move(line));
  // Example: three 4096-byte lines count 12291; a fourth brings 16388, so the oldest is evicted,
  // leaving 12291.
  while (st.bytes > kStderrTailMaxBytes) {
    if (st.lines.size() <= 1) break;  // the newest line always stays (it fits: 4097 bytes at most)
    std::size_t front = st.lines.front().size() + 1;
    st.bytes = st.bytes > front ? st.bytes - front : 0;
    st.lines.pop_front();
  }
}

BrowserDiagnosticsState BrowserDiagnostics::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  // The copy is made under the lock, so the caller can read it while pushes continue.
  return shared_->state;
}

std::string redact_stderr_line(std::string_view line, std::string_view profile_path) {
  std::string cleaned;
  cleaned.reserve(line.size());
  // Control characters are removed before the path and word matching below.
  for (std::size_t pos = 0; pos < line.size();) {
    char32_t c = base::utf8_decode_one(line, pos);
    if (!is_control(c)) base::append_utf8(cleaned, c);
  }
  cleaned = replace_all(std::move(cleaned), profile_path, "<browser-profile>");

  std::vector<std::string_view> words;
  std::string_view text(cleaned);
  std::size_t start = std::string_view::npos;
  // Splits on Unicode white space and records each word's byte start; runs of spaces produce no
  // empty words, which is why the output has single spaces.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t here = pos;
    char32_t c = base::utf8_decode_one(text, pos);
    if (base::is_unicode_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));

  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!out.empty()) out.push_back(' ');
    std::string lower = base::ascii_lower(w);
    // Any word containing "://" is replaced whole, before the secret checks.
    if (lower.find("://") != std::string::npos) {
      out.append("<url>");
      continue;
    }
    bool rest_is_secret = false;
    if (is_sensitive_keyword(trim_non_alnum(lower))) {
      out.append(w);
      rest_is_secret = true;
    } else {
      // Tries '=' before ':', each at its first occurrence. "token=abc" becomes
      // "token=<redacted>", while "url:x" is kept because "url" names no secret.
      for (char sep : {'=', ':'}) {
        auto at = w.find(sep);
        if (at == std::string_view::npos) continue;
        std::string_view key = w.substr(0, at);
        if (names_secret(base::ascii_lower(trim_non_alnum(key)))) {
          out.append(key);
          out.push_back(sep);
          out.append("<redacted>");
          rest_is_secret = true;
          break;
        }
      }
      if (!rest_is_secret) out.append(w);
    }
    // A credential may span several words ("Bearer abc", a quoted cookie): hide the rest of the line.
    if (rest_is_secret) {
      // One placeholder stands for all remaining words, so their number is not revealed.
      if (i + 1 < words.size()) out.append(" <redacted>");
      break;
    }
  }
  return out;
}

model::KestraneError with_browser_diagnostics(model::KestraneError error, const BrowserDiagnostics& diagnostics) {
  std::string joined;
  {
    // Reads the state in place under the lock, through the friend declaration, instead of copying
    // it through snapshot.
    std::lock_guard lock(diagnostics.shared_->mutex);
    const auto& lines = diagnostics.shared_->state.lines;
    if (lines.empty()) return error;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(lines[i]);
    }
  }
  return std::move(error).with_detail("browserStderr", std::move(joined));
}

std::optional<model::KestraneError> sigchld_refusal(const process::SupervisorError& error) {
  if (!error.sigchld_ignored) return std::nullopt;
  return model::KestraneError("kestrane.browser.containment", error.detail);
}

model::KestraneError process_error(model::CatalogCode code, std::string_view operation,
                                   const process::SupervisorError& error) {
  if (auto refused = sigchld_refusal(error)) return std::move(*refused);
  std::string message = "failed to ";
  message.append(operation);
  message.append(": ");
  message.append(error.description());
  return model::KestraneError(code, std::move(message));
}

model::Result<void> map_process_task(const process::MonitorResult& result, const BrowserDiagnostics& diagnostics) {
  // The outer result fails when the monitor task failed, the inner one when the supervisor
  // reported an error; both are marked retryable.
  if (!result) {
    model::KestraneError error("kestrane.browser.shutdown",
                               "Chromium process monitor failed: " + result.error().description);
    error.retryable = true;
    return base::err(with_browser_diagnostics(std::move(error), diagnostics));
  }
  if (!result.value()) {
    auto error = process_error("kestrane.browser.shutdown", "reap Chromium process", result.value().error());
    error.retryable = true;
    return base::err(with_browser_diagnostics(std::move(error), diagnostics));
  }
  return {};
}

}  // namespace kestrane::chromium
