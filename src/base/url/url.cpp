// The basic URL parser (without state override), the URL serialiser and the getters.
#include "base/url/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/ascii.hpp"
#include "base/url/percent_encoding.hpp"
#include "base/utf8.hpp"

namespace kestrane::base {

namespace {

// Bytes at which a parser state stops copying a run of input (std::string::find_first_of tests every byte
// against the set with memchr).
struct ByteSet {
  std::array<bool, 256> in{};
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) in[static_cast<unsigned char>(c)] = true;
  }
  bool has(char c) const { return in[static_cast<unsigned char>(c)]; }
};

constexpr ByteSet kPathStop("/?#");
constexpr ByteSet kPathStopSpecial("/\\?#");
constexpr ByteSet kOpaquePathStop("?#");
constexpr ByteSet kAuthorityStop("@/?#");
constexpr ByteSet kAuthorityStopSpecial("@/?#\\");
constexpr ByteSet kHostStop(":/?#[]");
constexpr ByteSet kHostStopSpecial(":/?#[]\\");

struct ErrorText {
  std::string_view name;
  std::string_view message;
};

constexpr ErrorText kErrorTexts[] = {
    {"missing-scheme-non-relative-URL", "the text has no scheme and no base URL it could be relative to"},
    {"host-missing", "the host is missing"},
    {"port-out-of-range", "the port is greater than 65535"},
    {"port-invalid", "the port is not a number"},
    {"domain-to-ASCII", "the domain name is not valid"},
    {"domain-invalid-code-point", "the domain name contains a forbidden character"},
    {"host-invalid-code-point", "the host contains a forbidden character"},
    {"IPv4-too-many-parts", "the IPv4 address has more than four parts"},
    {"IPv4-non-numeric-part", "the IPv4 address has a part that is not a number"},
    {"IPv4-out-of-range-part", "the IPv4 address is out of range"},
    {"IPv6-unclosed", "the IPv6 address is missing its closing bracket"},
    {"IPv6-invalid-compression", "the IPv6 address begins with a single colon"},
    {"IPv6-too-many-pieces", "the IPv6 address has more than eight pieces"},
    {"IPv6-multiple-compression", "the IPv6 address has more than one \"::\""},
    {"IPv6-invalid-code-point", "the IPv6 address contains an invalid character"},
    {"IPv6-too-few-pieces", "the IPv6 address has fewer than eight pieces"},
    {"IPv4-in-IPv6-too-many-pieces", "the IPv6 address has too many pieces before its IPv4 part"},
    {"IPv4-in-IPv6-invalid-code-point", "the IPv4 part of the IPv6 address is not valid"},
    {"IPv4-in-IPv6-out-of-range-part", "the IPv4 part of the IPv6 address is out of range"},
    {"IPv4-in-IPv6-too-few-parts", "the IPv4 part of the IPv6 address has fewer than four parts"},
};

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Strips leading and trailing C0 controls and spaces, removes every tab and newline, and mends
// ill-formed UTF-8 (a URL is a string of scalar values). Returns a view of `input` when nothing else
// changes, else of `storage`.
std::string_view preprocess(std::string_view input, std::string& storage) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && is_c0_or_space(input[begin])) ++begin;
  while (end > begin && is_c0_or_space(input[end - 1])) --end;
  input = input.substr(begin, end - begin);
  unsigned char any = 0;
  bool tab_or_newline = false;
  for (char c : input) {
    // Plain comparisons rather than a table lookup, so the compiler can test many bytes at once.
    any |= static_cast<unsigned char>(c);
    tab_or_newline |= (c == '\t') | (c == '\n') | (c == '\r');
  }
  if (any < 0x80 && !tab_or_newline) return input;
  std::string_view text = input;
  if (tab_or_newline) {
    storage.clear();
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
    }
    text = storage;
  }
  if (any < 0x80) return text;
  storage = utf8_decode_lossy(text);
  return storage;
}

std::string remove_tabs_and_newlines(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string_view url_error_name(UrlError error) { return kErrorTexts[static_cast<std::size_t>(error)].name; }

std::string url_error_message(UrlError error) {
  return "invalid URL: " + std::string(kErrorTexts[static_cast<std::size_t>(error)].message);
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace detail {

// The components of a URL while it is built. The parser keeps one per thread so their buffers are reused
// from one parse to the next.
struct UrlParts {
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::string opaque_path_text_;
  std::string query_;
  std::string fragment_;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool special_ = false;
  bool opaque_path_ = false;

  void clear() {
    scheme_.clear();
    username_.clear();
    password_.clear();
    host_.reset();
    port_.reset();
    path_.clear();
    opaque_path_text_.clear();
    query_.clear();
    fragment_.clear();
    has_query_ = has_fragment_ = special_ = opaque_path_ = false;
  }
  void start_query() {
    query_.clear();
    has_query_ = true;
  }
  void start_fragment() {
    fragment_.clear();
    has_fragment_ = true;
  }
  void copy_query(const UrlParts& from) {
    query_ = from.query_;
    has_query_ = from.has_query_;
  }
};

}  // namespace detail

using detail::UrlParts;

class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base, UrlParts& parts, UrlParts& base_parts, std::string& buffer)
      : input_(input), base_(base), url_(parts), base_parts_(base_parts), buffer_(buffer) {
    url_.clear();
    buffer_.clear();
  }

  Result<Url, UrlError> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < input_.size() ? input_.substr(i) : std::string_view();
  }
  // "remaining" in the standard: what follows the current code point.
  std::string_view remaining() const { return remaining_from(pointer_ + 1); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // Appends input_[pointer_, end) (end clamped to the input) to `out` encoded with `set`, and returns the
  // position of its last byte, where the main loop's increment continues after the run.
  std::ptrdiff_t take_run(std::string& out, std::size_t end, PercentEncodeSet set) {
    const auto from = static_cast<std::size_t>(pointer_);
    end = std::min(end, input_.size());
    percent_encode_append(out, input_.substr(from, end - from), set);
    return static_cast<std::ptrdiff_t>(end) - 1;
  }

  // Room for this segment and every one after it in the input (one vector allocation per URL, instead of
  // one for each doubling).
  void reserve_path_segments() {
    std::size_t segments = 1;
    for (std::size_t i = static_cast<std::size_t>(pointer_); i < input_.size(); ++i) {
      const char c = input_[i];
      if (c == '?' || c == '#') break;
      segments += c == '/' || (url_.special_ && c == '\\');
    }
    url_.path_.reserve(url_.path_.size() + segments);
  }

  // First byte of `set` at or after `from`, or npos.
  std::size_t find_stop(const ByteSet& set, std::size_t from) const {
    for (std::size_t i = from; i < input_.size(); ++i) {
      if (set.has(input_[i])) return i;
    }
    return std::string::npos;
  }

  // Appends input_[pointer_, end) (end clamped to the input) to `out` as it is; returns like take_run.
  std::ptrdiff_t append_run(std::string& out, std::size_t end) {
    const auto from = static_cast<std::size_t>(pointer_);
    end = std::min(end, input_.size());
    out.append(input_.substr(from, end - from));
    return static_cast<std::ptrdiff_t>(end) - 1;
  }

  void copy_authority_from_base() {
    const UrlParts& b = base();
    url_.username_ = b.username_;
    url_.password_ = b.password_;
    url_.host_ = b.host_;
    url_.port_ = b.port_;
  }

  // The base URL's components, taken apart on first use.
  const UrlParts& base() {
    if (!base_decomposed_) {
      base_->decompose(base_parts_);
      base_decomposed_ = true;
    }
    return base_parts_;
  }

  std::string_view input_;
  const Url* base_;
  UrlParts& url_;
  UrlParts& base_parts_;
  std::string& buffer_;
  bool base_decomposed_ = false;
  std::ptrdiff_t pointer_ = 0;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

Result<Url, UrlError> UrlParser::run() {
  State state = State::SchemeStart;
  for (;; ++pointer_) {
    const int c = at(pointer_);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer_;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme_ = buffer_;
          buffer_.clear();
          url_.special_ = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (url_.special_ && base_ != nullptr && base_->scheme() == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url_.special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::PathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::NoScheme;
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
          return err(UrlError::MissingSchemeNonRelativeUrl);
        } else if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme();
          url_.special_ = base_->special_;
          url_.opaque_path_ = true;
          url_.opaque_path_text_ = base().opaque_path_text_;
          url_.copy_query(base());
          url_.start_fragment();
          state = State::Fragment;
        } else if (base_->scheme() != "file") {
          state = State::Relative;
          --pointer_;
        } else {
          state = State::File;
          --pointer_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::Relative;
          --pointer_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme();
        url_.special_ = base_->special_;
        if (c == '/' || (url_.special_ && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base().path_;
          url_.copy_query(base());
          if (c == '?') {
            url_.start_query();
            state = State::Query;
          } else if (c == '#') {
            url_.start_fragment();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.has_query_ = false;
            shorten_path();
            state = State::Path;
            --pointer_;
          }
        }
        break;

      case State::RelativeSlash:
        if (url_.special_ && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --pointer_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            const char one[1] = {b};
            percent_encode_append(password_token_seen_ ? url_.password_ : url_.username_,
                                  std::string_view(one, 1), PercentEncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return err(UrlError::HostMissing);
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          // Up to the next byte this state looks at.
          const std::size_t end = find_stop(url_.special_ ? kAuthorityStopSpecial : kAuthorityStop, static_cast<std::size_t>(pointer_));
          pointer_ = append_run(buffer_, end);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return err(UrlError::HostMissing);
          KESTRANE_TRY_ASSIGN(url_.host_, parse_host(buffer_, !url_.special_));
          buffer_.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          --pointer_;
          if (url_.special_ && buffer_.empty()) return err(UrlError::HostMissing);
          KESTRANE_TRY_ASSIGN(url_.host_, parse_host(buffer_, !url_.special_));
          buffer_.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
          // The bytes after it up to the next one this state looks at.
          const auto next = static_cast<std::size_t>(pointer_) + 1;
          const std::size_t end = find_stop(url_.special_ ? kHostStopSpecial : kHostStop, next);
          pointer_ = static_cast<std::ptrdiff_t>(next);
          pointer_ = append_run(buffer_, end);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return err(UrlError::PortOutOfRange);
            }
            const auto fallback = default_port(url_.scheme_);
            if (fallback && *fallback == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state = State::PathStart;
          --pointer_;
        } else {
          return err(UrlError::PortInvalid);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.special_ = true;
        url_.host_ = Host{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme() == "file") {
          url_.host_ = base().host_;
          url_.path_ = base().path_;
          url_.copy_query(base());
          if (c == '?') {
            url_.start_query();
            state = State::Query;
          } else if (c == '#') {
            url_.start_fragment();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.has_query_ = false;
            if (!starts_with_windows_drive_letter(remaining_from(pointer_))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --pointer_;
          }
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme() == "file") {
            url_.host_ = base().host_;
            if (!starts_with_windows_drive_letter(remaining_from(pointer_)) && !base().path_.empty() &&
                is_normalized_windows_drive_letter(base().path_[0])) {
              url_.path_.push_back(base().path_[0]);
            }
          }
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The buffer is kept: the path state takes it as the drive letter.
            state = State::Path;
          } else if (buffer_.empty()) {
            url_.host_ = Host{};
            state = State::PathStart;
          } else {
            KESTRANE_TRY_ASSIGN(Host host, parse_host(buffer_, !url_.special_));
            if (host.text == "localhost") host = Host{};
            url_.host_ = std::move(host);
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (url_.special_) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.start_query();
          state = State::Query;
        } else if (c == '#') {
          url_.start_fragment();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer_;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url_.special_ && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot_segment(buffer_)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            if (url_.path_.size() == url_.path_.capacity()) reserve_path_segments();
            url_.path_.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.start_query();
            state = State::Query;
          } else if (c == '#') {
            url_.start_fragment();
            state = State::Fragment;
          }
        } else {
          // The whole run up to the next segment end at once.
          const std::size_t end = find_stop(url_.special_ ? kPathStopSpecial : kPathStop, static_cast<std::size_t>(pointer_));
          pointer_ = take_run(buffer_, end, PercentEncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url_.start_query();
          state = State::Query;
        } else if (c == '#') {
          url_.start_fragment();
          state = State::Fragment;
        } else if (c != kEof) {
          const std::size_t end = find_stop(kOpaquePathStop, static_cast<std::size_t>(pointer_));
          pointer_ = take_run(url_.opaque_path_text_, end, PercentEncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          percent_encode_append(url_.query_, buffer_,
                                url_.special_ ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
          buffer_.clear();
          if (c == '#') {
            url_.start_fragment();
            state = State::Fragment;
          }
        } else {
          pointer_ = append_run(buffer_, input_.find('#', static_cast<std::size_t>(pointer_)));
        }
        break;

      case State::Fragment:
        if (c != kEof) pointer_ = take_run(url_.fragment_, std::string::npos, PercentEncodeSet::Fragment);
        break;
    }
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  Url url;
  url.assign(url_);
  return url;
}

namespace {

// Scratch buffers larger than this (a long data: URL) are given back after the parse rather than kept by
// the thread.
constexpr std::size_t kKeepScratch = 64 * 1024;

void release_if_large(std::string& s) {
  if (s.capacity() > kKeepScratch) std::string().swap(s);
}

void trim_scratch(UrlParts& parts) {
  release_if_large(parts.opaque_path_text_);
  release_if_large(parts.query_);
  release_if_large(parts.fragment_);
  release_if_large(parts.username_);
  release_if_large(parts.password_);
  if (parts.path_.capacity() > kKeepScratch / sizeof(std::string)) std::vector<std::string>().swap(parts.path_);
  for (auto& segment : parts.path_) release_if_large(segment);
}

}  // namespace

Result<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  thread_local UrlParts parts;
  thread_local UrlParts base_parts;
  thread_local std::string buffer;
  thread_local std::string storage;
  auto result = UrlParser(preprocess(input, storage), base, parts, base_parts, buffer).run();
  if (input.size() > kKeepScratch) {
    trim_scratch(parts);
    trim_scratch(base_parts);
    release_if_large(buffer);
    release_if_large(storage);
  }
  return result;
}

Result<Url, UrlError> Url::parse(std::string_view input, std::string_view base) {
  KESTRANE_TRY_ASSIGN(Url base_url, parse(base));
  return parse(input, &base_url);
}

void Url::assign(const UrlParts& parts) {
  std::size_t path_size = parts.opaque_path_text_.size();
  for (const auto& segment : parts.path_) path_size += segment.size() + 1;
  std::string& out = href_;
  out.clear();
  out.reserve(parts.scheme_.size() + 3 + parts.username_.size() + parts.password_.size() + 2 +
              (parts.host_ ? parts.host_->text.size() + 6 : 0) + 2 + path_size +
              (parts.has_query_ ? parts.query_.size() + 1 : 0) +
              (parts.has_fragment_ ? parts.fragment_.size() + 1 : 0));
  out += parts.scheme_;
  scheme_end_ = out.size();
  out.push_back(':');
  has_host_ = parts.host_.has_value();
  port_ = parts.port_;
  if (has_host_) {
    out += "//";
    if (!parts.username_.empty() || !parts.password_.empty()) {
      out += parts.username_;
      username_end_ = out.size();
      if (!parts.password_.empty()) {
        out.push_back(':');
        out += parts.password_;
      }
      out.push_back('@');
    } else {
      username_end_ = out.size();
    }
    host_begin_ = out.size();
    out += parts.host_->text;
    host_end_ = out.size();
    host_kind_ = parts.host_->kind;
    ipv4_ = parts.host_->ipv4;
    ipv6_ = parts.host_->ipv6;
    if (port_) {
      char digits[8];
      const auto end = std::to_chars(digits, digits + sizeof digits, *port_).ptr;
      out.push_back(':');
      out.append(digits, end);
    }
  } else {
    username_end_ = host_begin_ = host_end_ = out.size();
    host_kind_ = HostKind::Empty;
    ipv4_ = 0;
    ipv6_ = {};
  }
  // "/." keeps a path that begins with an empty segment from reading as an authority.
  if (!has_host_ && !parts.opaque_path_ && parts.path_.size() > 1 && parts.path_[0].empty()) out += "/.";
  path_begin_ = out.size();
  if (parts.opaque_path_) {
    out += parts.opaque_path_text_;
  } else {
    for (const auto& segment : parts.path_) {
      out.push_back('/');
      out += segment;
    }
  }
  query_begin_ = kAbsent;
  if (parts.has_query_) {
    query_begin_ = out.size();
    out.push_back('?');
    out += parts.query_;
  }
  fragment_begin_ = kAbsent;
  if (parts.has_fragment_) {
    fragment_begin_ = out.size();
    out.push_back('#');
    out += parts.fragment_;
  }
  special_ = parts.special_;
  opaque_path_ = parts.opaque_path_;
}

void Url::decompose(UrlParts& parts) const {
  parts.clear();
  parts.scheme_ = scheme();
  parts.username_ = username();
  parts.password_ = password();
  parts.host_ = host_record();
  parts.port_ = port_;
  const std::string_view path = pathname_view();
  if (opaque_path_) {
    parts.opaque_path_text_ = path;
  } else {
    // Every segment follows a "/"; a segment never holds one (it would have been escaped).
    for (std::size_t at = 0; at < path.size();) {
      const std::size_t next = std::min(path.find('/', at + 1), path.size());
      parts.path_.emplace_back(path.substr(at + 1, next - at - 1));
      at = next;
    }
  }
  if (auto q = query()) {
    parts.start_query();
    parts.query_ = *q;
  }
  if (auto f = fragment()) {
    parts.start_fragment();
    parts.fragment_ = *f;
  }
  parts.special_ = special_;
  parts.opaque_path_ = opaque_path_;
}

std::string Url::href_without_fragment() const {
  return fragment_begin_ == kAbsent ? href_ : href_.substr(0, fragment_begin_);
}

std::string_view Url::username() const {
  if (!has_host_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - scheme_end_ - 3);
}

std::string_view Url::password() const {
  // Between the ":" after the username and the "@" before the host.
  if (!has_host_ || username_end_ + 1 >= host_begin_) return {};
  return std::string_view(href_).substr(username_end_ + 1, host_begin_ - username_end_ - 2);
}

std::optional<Host> Url::host_record() const {
  if (!has_host_) return std::nullopt;
  Host host;
  host.kind = host_kind_;
  host.text = href_.substr(host_begin_, host_end_ - host_begin_);
  host.ipv4 = ipv4_;
  host.ipv6 = ipv6_;
  return host;
}

std::string Url::host() const {
  // The port, when there is one, sits between the host and the path.
  return has_host_ ? href_.substr(host_begin_, path_begin_ - host_begin_) : std::string();
}

std::string Url::hostname() const {
  return has_host_ ? href_.substr(host_begin_, host_end_ - host_begin_) : std::string();
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme()); }

std::size_t Url::path_end() const {
  if (query_begin_ != kAbsent) return query_begin_;
  if (fragment_begin_ != kAbsent) return fragment_begin_;
  return href_.size();
}

std::string_view Url::pathname_view() const {
  return std::string_view(href_).substr(path_begin_, path_end() - path_begin_);
}

std::vector<std::string> Url::path_segments() const {
  std::vector<std::string> segments;
  if (opaque_path_) return segments;
  const std::string_view path = pathname_view();
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t next = std::min(path.find('/', at + 1), path.size());
    segments.emplace_back(path.substr(at + 1, next - at - 1));
    at = next;
  }
  return segments;
}

std::optional<std::string_view> Url::query() const {
  if (query_begin_ == kAbsent) return std::nullopt;
  const std::size_t end = fragment_begin_ != kAbsent ? fragment_begin_ : href_.size();
  return std::string_view(href_).substr(query_begin_ + 1, end - query_begin_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == kAbsent) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_ + 1);
}

std::string Url::search() const {
  const auto q = query();
  return q && !q->empty() ? "?" + std::string(*q) : std::string();
}

std::string Url::hash() const {
  const auto f = fragment();
  return f && !f->empty() ? "#" + std::string(*f) : std::string();
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    auto inner = parse(pathname_view());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string out(s);
    out += "://";
    out += host();
    return out;
  }
  return "null";
}

bool Url::cannot_have_credentials_or_port() const {
  return !has_host_ || host_begin_ == host_end_ || scheme() == "file";
}

namespace {

void strip_trailing_spaces_from_opaque_path(UrlParts& parts) {
  // Without a query or fragment after it, a trailing space would be lost when the text is parsed again.
  if (!parts.opaque_path_ || parts.has_query_ || parts.has_fragment_) return;
  auto& text = parts.opaque_path_text_;
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

}  // namespace

void Url::set_username(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  UrlParts parts;
  decompose(parts);
  parts.username_ = percent_encode(utf8_decode_lossy(value), PercentEncodeSet::Userinfo);
  assign(parts);
}

void Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  UrlParts parts;
  decompose(parts);
  parts.password_ = percent_encode(utf8_decode_lossy(value), PercentEncodeSet::Userinfo);
  assign(parts);
}

void Url::set_query(std::optional<std::string_view> value) {
  UrlParts parts;
  decompose(parts);
  if (!value) {
    parts.has_query_ = false;
    parts.query_.clear();
    strip_trailing_spaces_from_opaque_path(parts);
  } else {
    parts.start_query();
    parts.query_ = percent_encode(utf8_decode_lossy(remove_tabs_and_newlines(*value)),
                                  special_ ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
  }
  assign(parts);
}

void Url::set_fragment(std::optional<std::string_view> value) {
  UrlParts parts;
  decompose(parts);
  if (!value) {
    parts.has_fragment_ = false;
    parts.fragment_.clear();
    strip_trailing_spaces_from_opaque_path(parts);
  } else {
    parts.start_fragment();
    parts.fragment_ = percent_encode(utf8_decode_lossy(remove_tabs_and_newlines(*value)), PercentEncodeSet::Fragment);
  }
  assign(parts);
}

}  // namespace kestrane::base
