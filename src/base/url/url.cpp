// The basic URL parser (without state override), the URL serialiser and the getters.
#include "base/url/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>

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
constexpr ByteSet kTabOrNewline("\t\n\r");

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

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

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

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Strips leading and trailing C0 controls and spaces, removes every tab and newline, and mends
// ill-formed UTF-8 (a URL is a string of scalar values).
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && is_c0_or_space(input[begin])) ++begin;
  while (end > begin && is_c0_or_space(input[end - 1])) --end;
  input = input.substr(begin, end - begin);
  std::string out(input);
  if (std::any_of(input.begin(), input.end(), [](char c) { return kTabOrNewline.has(c); })) {
    out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
              out.end());
  }
  unsigned char any = 0;
  for (char c : out) any |= static_cast<unsigned char>(c);
  if (any < 0x80) return out;
  return utf8_decode_lossy(out);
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

class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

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
    return static_cast<std::size_t>(i) < input_.size() ? std::string_view(input_).substr(i) : std::string_view();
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
    percent_encode_append(out, std::string_view(input_).substr(from, end - from), set);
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
    out.append(input_, from, end - from);
    return static_cast<std::ptrdiff_t>(end) - 1;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string input_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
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
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          url_.special_ = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (url_.special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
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
          url_.scheme_ = base_->scheme_;
          url_.special_ = base_->special_;
          url_.opaque_path_ = true;
          url_.opaque_path_text_ = base_->opaque_path_text_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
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
        url_.scheme_ = base_->scheme_;
        url_.special_ = base_->special_;
        if (c == '/' || (url_.special_ && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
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
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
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
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(remaining_from(pointer_)) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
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
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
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
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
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
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          const std::size_t end = find_stop(kOpaquePathStop, static_cast<std::size_t>(pointer_));
          pointer_ = take_run(url_.opaque_path_text_, end, PercentEncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          percent_encode_append(*url_.query_, buffer_,
                                url_.special_ ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          pointer_ = append_run(buffer_, input_.find('#', static_cast<std::size_t>(pointer_)));
        }
        break;

      case State::Fragment:
        if (c != kEof) pointer_ = take_run(*url_.fragment_, std::string::npos, PercentEncodeSet::Fragment);
        break;
    }
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  url_.reserialize();
  return std::move(url_);
}

Result<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  return UrlParser(preprocess(input), base).run();
}

Result<Url, UrlError> Url::parse(std::string_view input, std::string_view base) {
  KESTRANE_TRY_ASSIGN(Url base_url, parse(base));
  return parse(input, &base_url);
}

void Url::reserialize() {
  std::string out;
  std::size_t path_size = opaque_path_text_.size();
  for (const auto& segment : path_) path_size += segment.size() + 1;
  out.reserve(scheme_.size() + 3 + username_.size() + password_.size() + (host_ ? host_->text.size() + 6 : 0) + 4 +
              path_size + (query_ ? query_->size() + 1 : 0) + (fragment_ ? fragment_->size() + 1 : 0));
  out += scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_->text;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  }
  // "/." keeps a path that begins with an empty segment from reading as an authority.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  append_pathname(out);
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  href_ = std::move(out);
}

std::string Url::href_without_fragment() const {
  if (!fragment_) return href_;
  return href_.substr(0, href_.size() - fragment_->size() - 1);
}

std::string Url::host() const {
  if (!host_) return std::string();
  if (!port_) return host_->text;
  return host_->text + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_ ? host_->text : std::string(); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::pathname() const {
  std::string out;
  append_pathname(out);
  return out;
}

void Url::append_pathname(std::string& out) const {
  if (opaque_path_) {
    out += opaque_path_text_;
    return;
  }
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_->text;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

bool Url::cannot_have_credentials_or_port() const {
  return !host_ || host_->text.empty() || scheme_ == "file";
}

void Url::set_username(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  username_ = percent_encode(utf8_decode_lossy(value), PercentEncodeSet::Userinfo);
  reserialize();
}

void Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  password_ = percent_encode(utf8_decode_lossy(value), PercentEncodeSet::Userinfo);
  reserialize();
}

void Url::strip_trailing_spaces_from_opaque_path() {
  // Without a query or fragment after it, a trailing space would be lost when the text is parsed again.
  if (!opaque_path_ || query_ || fragment_) return;
  while (!opaque_path_text_.empty() && opaque_path_text_.back() == ' ') opaque_path_text_.pop_back();
}

void Url::set_query(std::optional<std::string_view> value) {
  if (!value) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
  } else {
    query_ = percent_encode(utf8_decode_lossy(remove_tabs_and_newlines(*value)),
                            special_ ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
  }
  reserialize();
}

void Url::set_fragment(std::optional<std::string_view> value) {
  if (!value) {
    fragment_.reset();
    strip_trailing_spaces_from_opaque_path();
  } else {
    fragment_ = percent_encode(utf8_decode_lossy(remove_tabs_and_newlines(*value)), PercentEncodeSet::Fragment);
  }
  reserialize();
}

}  // namespace kestrane::base
