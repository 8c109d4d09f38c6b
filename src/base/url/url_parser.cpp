// The basic URL parser (without state override): one function per state of the URL Standard's state
// machine, grouped by the part of the URL they read, and the Url::parse entry points.
#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/url/percent_encoding.hpp"
#include "base/url/url.hpp"
#include "base/url/url_parts.hpp"
#include "base/utf8.hpp"

namespace kestrane::base {

namespace {

// Bytes at which a parser state stops copying a run of input (std::string::find_first_of tests every byte
// against the set with memchr).
struct ByteSet {
  // Indexed by the byte as unsigned char; every entry starts false, so only the bytes passed to
  // the constructor are members.
  std::array<bool, 256> in{};
  // constexpr, so each set below is filled in at compile time.
  constexpr explicit ByteSet(std::string_view bytes) {
    // The cast makes bytes 0x80–0xFF index 128–255 instead of going negative where char is signed.
    for (char c : bytes) in[static_cast<unsigned char>(c)] = true;
  }
  bool has(char c) const { return in[static_cast<unsigned char>(c)]; }
};

constexpr ByteSet kPathStop("/?#");
// The special variants add the backslash, which the path, authority and host states treat as a
// slash for special schemes.
constexpr ByteSet kPathStopSpecial("/\\?#");
constexpr ByteSet kOpaquePathStop("?#");
constexpr ByteSet kAuthorityStop("@/?#");
constexpr ByteSet kAuthorityStopSpecial("@/?#\\");
// '[' and ']' are stop bytes so host_state sees each bracket and keeps inside_brackets_ right; ':'
// stops a run so a port can be split off.
constexpr ByteSet kHostStop(":/?#[]");
constexpr ByteSet kHostStopSpecial(":/?#[]\\");

bool is_windows_drive_letter(std::string_view s) {
  // Two bytes: a letter, then ':' or '|'; "C:" and "c|" match, "C:/" does not.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only if it is the whole string or is followed by '/', '\\', '?' or '#':
// "C:/x" and "C:" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Compared without case, so "%2E" counts as "." too.
bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// Every byte from 0x00 to 0x20: the C0 controls and the space.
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
  // OR of every byte; its high bit is clear only if the input is all ASCII, so no UTF-8 repair is
  // needed.
  unsigned char any = 0;
  bool tab_or_newline = false;
  for (char c : input) {
    // Plain comparisons rather than a table lookup, so the compiler can test many bytes at once.
    any |= static_cast<unsigned char>(c);
    tab_or_newline |= (c == '\t') | (c == '\n') | (c == '\r');
  }
  // Common case: a view of the trimmed input itself, with no copy.
  if (any < 0x80 && !tab_or_newline) return input;
  std::string_view text = input;
  // The copy goes into `storage`, which must outlive the parse because the returned view points
  // into it.
  if (tab_or_newline) {
    storage.clear();
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
    }
    text = storage;
  }
  // All ASCII, so the text is already well-formed UTF-8.
  if (any < 0x80) return text;
  storage = utf8_decode_lossy(text);
  return storage;
}

}  // namespace

using detail::UrlParts;

// Walks input_ byte by byte. Each state function reads one code point and writes components into
// url_, with buffer_ holding text not yet committed. All three references belong to the caller and
// are reused from one parse to the next.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base, UrlParts& parts, UrlParts& base_parts, std::string& buffer)
      : input_(input), base_(base), url_(parts), base_parts_(base_parts), buffer_(buffer) {
    // The parts and buffer are reused between parses, so leftovers from the last URL are wiped
    // first.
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

  // at() returns 0–255 for real bytes, so -1 never clashes with input.
  static constexpr int kEof = -1;

  // One step of the state machine at code point `c` (kEof past the end): a step may move pointer_ and set
  // state_; the main loop's increment then moves on by one.
  using Step = Result<void, UrlError>;
  Step scheme_start_state(int c);
  Step scheme_state(int c);
  Step no_scheme_state(int c);
  Step special_relative_or_authority_state(int c);
  Step path_or_authority_state(int c);
  Step relative_state(int c);
  Step relative_slash_state(int c);
  Step special_authority_slashes_state(int c);
  Step special_authority_ignore_slashes_state(int c);
  Step authority_state(int c);
  Step host_state(int c);
  Step port_state(int c);
  Step file_state(int c);
  Step file_slash_state(int c);
  Step file_host_state(int c);
  Step path_start_state(int c);
  Step path_state(int c);
  Step opaque_path_state(int c);
  Step query_state(int c);
  Step fragment_state(int c);

  // Also gives kEof for a negative index, which occurs right after scheme_state rewinds pointer_
  // to -1.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  // An index past the end gives an empty view instead of throwing from substr.
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < input_.size() ? input_.substr(i) : std::string_view();
  }
  // "remaining" in the standard: what follows the current code point.
  std::string_view remaining() const { return remaining_from(pointer_ + 1); }

  // A file path holding only a normalized drive letter is kept: ["C:"] stays ["C:"] on "..". An
  // empty path stays empty.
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
    // Returning end - 1 lets the loop's ++pointer_ land on the stop byte. For example, pointer_ =
    // 5 and end = 9 append bytes 5–8 and return 8, so byte 9 is read next. With end = npos, the
    // clamp yields size - 1, and the next step sees kEof.
    return static_cast<std::ptrdiff_t>(end) - 1;
  }

  // Room for this segment and every one after it in the input (one vector allocation per URL, instead of
  // one for each doubling).
  void reserve_path_segments() {
    // Counts the current segment plus one for each separator before any '?' or '#': "a/b/c?x"
    // gives 3.
    std::size_t segments = 1;
    for (std::size_t i = static_cast<std::size_t>(pointer_); i < input_.size(); ++i) {
      const char c = input_[i];
      if (c == '?' || c == '#') break;
      // The bool adds 0 or 1; a backslash separates segments only in special URLs.
      segments += c == '/' || (url_.special_ && c == '\\');
    }
    url_.path_.reserve(url_.path_.size() + segments);
  }

  // First byte of `set` at or after `from`, or npos.
  std::size_t find_stop(const ByteSet& set, std::size_t from) const {
    // A table lookup per byte until the first member of `set`.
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

  // Only userinfo, host and port are copied; callers take the path and query from base()
  // themselves when they need them.
  void copy_authority_from_base() {
    const UrlParts& b = base();
    url_.username_ = b.username_;
    url_.password_ = b.password_;
    url_.host_ = b.host_;
    url_.port_ = b.port_;
  }

  // The base URL's components, taken apart on first use.
  const UrlParts& base() {
    // base_parts_ is shared scratch, so it is filled once per parser (base_decomposed_ starts
    // false) and only if a state needs it. base_ must be non-null here.
    if (!base_decomposed_) {
      base_->decompose(base_parts_);
      base_decomposed_ = true;
    }
    return base_parts_;
  }

  // A view into the preprocessed text, which Url::parse keeps alive in `storage`.
  std::string_view input_;
  const Url* base_;
  UrlParts& url_;
  UrlParts& base_parts_;
  std::string& buffer_;
  bool base_decomposed_ = false;
  State state_ = State::SchemeStart;
  // Signed, because states step it back to -1 or one before the current code point so the
  // increment rereads that byte.
  std::ptrdiff_t pointer_ = 0;
  // Set on the first '@'; a later '@' means the earlier one belonged to the userinfo.
  bool at_sign_seen_ = false;
  // True between '[' and ']', so an IPv6 address's colons don't start a port.
  bool inside_brackets_ = false;
  // Once set, it stays set: the bytes after the first ':' in the userinfo, including any later '@'
  // chunks, go to the password.
  bool password_token_seen_ = false;
};

// ---- Scheme -------------------------------------------------------------------------------------

[[gnu::always_inline]] inline UrlParser::Step UrlParser::scheme_start_state(int c) {
  // The first letter is lowercased into buffer_; anything else sends the same code point back to
  // NoScheme through the rewind.
  if (is_ascii_alpha(c)) {
    buffer_.push_back(ascii_lower(static_cast<char>(c)));
    state_ = State::Scheme;
  } else {
    state_ = State::NoScheme;
    --pointer_;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::scheme_state(int c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(ascii_lower(static_cast<char>(c)));
  } else if (c == ':') {
    // Only when ':' arrives does the buffer become the scheme; special_ decides all the later
    // backslash handling.
    url_.scheme_ = buffer_;
    buffer_.clear();
    url_.special_ = is_special_scheme(url_.scheme_);
    if (url_.scheme_ == "file") {
      state_ = State::File;
    } else if (url_.special_ && base_ != nullptr && base_->scheme() == url_.scheme_) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (url_.special_) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      // A non-special scheme with no slash after the colon, such as "mailto:x", has an opaque
      // path.
      url_.opaque_path_ = true;
      state_ = State::OpaquePath;
    }
  } else {
    // No ':' came (for example "ab/c" or "abc" ending in kEof): drop the letters and start over at
    // index 0, because pointer_ = -1 plus the increment is 0.
    buffer_.clear();
    state_ = State::NoScheme;
    pointer_ = -1;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::no_scheme_state(int c) {
  // A relative reference needs a base; a base with an opaque path accepts only a fragment-only
  // reference such as "#x".
  if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
    return err(UrlError::MissingSchemeNonRelativeUrl);
  } else if (base_->opaque_path_ && c == '#') {
    url_.scheme_ = base_->scheme();
    url_.special_ = base_->special_;
    url_.opaque_path_ = true;
    url_.opaque_path_text_ = base().opaque_path_text_;
    url_.copy_query(base());
    url_.start_fragment();
    state_ = State::Fragment;
  } else if (base_->scheme() != "file") {
    state_ = State::Relative;
    --pointer_;
  } else {
    state_ = State::File;
    --pointer_;
  }
  return {};
}

// ---- A URL relative to its base -----------------------------------------------------------------

[[gnu::always_inline]] inline UrlParser::Step UrlParser::special_relative_or_authority_state(int c) {
  // "//" skips the second slash and reads an authority; anything else is resolved against the
  // base.
  if (c == '/' && remaining().starts_with('/')) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    ++pointer_;
  } else {
    state_ = State::Relative;
    --pointer_;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::path_or_authority_state(int c) {
  if (c == '/') {
    state_ = State::Authority;
  } else {
    state_ = State::Path;
    --pointer_;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::relative_state(int c) {
  url_.scheme_ = base_->scheme();
  url_.special_ = base_->special_;
  // A leading slash keeps only the base's scheme; the RelativeSlash state decides whether an
  // authority follows.
  if (c == '/' || (url_.special_ && c == '\\')) {
    state_ = State::RelativeSlash;
  } else {
    // Otherwise the base's authority, path and query are inherited. With empty input (kEof) all of
    // them stay as they are.
    copy_authority_from_base();
    url_.path_ = base().path_;
    url_.copy_query(base());
    if (c == '?') {
      url_.start_query();
      state_ = State::Query;
    } else if (c == '#') {
      url_.start_fragment();
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.has_query_ = false;
      shorten_path();
      state_ = State::Path;
      --pointer_;
    }
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::relative_slash_state(int c) {
  // Special URLs accept "//" or "\\" to start an authority; non-special URLs need "//".
  if (url_.special_ && (c == '/' || c == '\\')) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    state_ = State::Authority;
  } else {
    copy_authority_from_base();
    state_ = State::Path;
    --pointer_;
  }
  return {};
}

// ---- Authority: userinfo, host and port ---------------------------------------------------------

[[gnu::always_inline]] inline UrlParser::Step UrlParser::special_authority_slashes_state(int c) {
  // Always goes on to skipping slashes. With "//" one extra byte is skipped; otherwise the byte is
  // rewound, so "http:h" and "http:\\\\h" both reach Authority.
  state_ = State::SpecialAuthorityIgnoreSlashes;
  if (c == '/' && remaining().starts_with('/')) {
    ++pointer_;
  } else {
    --pointer_;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::special_authority_ignore_slashes_state(int c) {
  // Any run of slashes and backslashes is skipped; the first other byte is reread in Authority.
  if (c != '/' && c != '\\') {
    state_ = State::Authority;
    --pointer_;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::authority_state(int c) {
  if (c == '@') {
    // A second '@' turns the earlier one into "%40" at the front of this chunk: "a@b@h" puts "a"
    // in the username, then appends "%40b" to it.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    // Each byte is encoded on its own so the first ':' can switch the target from username to
    // password partway through the buffer.
    for (char b : buffer_) {
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      const char one[1] = {b};
      percent_encode_append(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(one, 1),
                            PercentEncodeSet::Userinfo);
    }
    buffer_.clear();
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
    // "user@" with nothing after it has no host.
    if (at_sign_seen_ && buffer_.empty()) return err(UrlError::HostMissing);
    // buffer_ holds everything since the last '@', so stepping back its length plus one lets the
    // increment land on the host's first byte. With "//u@h/x", the host state rereads "h", then
    // '/'.
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
  } else {
    // Up to the next byte this state looks at.
    const std::size_t end =
        find_stop(url_.special_ ? kAuthorityStopSpecial : kAuthorityStop, static_cast<std::size_t>(pointer_));
    // Ordinary bytes are copied in one run up to the next '@', '/', '?', '#' (or '\\' when
    // special).
    pointer_ = append_run(buffer_, end);
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::host_state(int c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return err(UrlError::HostMissing);
    KESTRANE_TRY_ASSIGN(url_.host_, parse_host(buffer_, !url_.special_));
    buffer_.clear();
    state_ = State::Port;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
    // The terminator is rewound so PathStart reads it.
    --pointer_;
    if (url_.special_ && buffer_.empty()) return err(UrlError::HostMissing);
    KESTRANE_TRY_ASSIGN(url_.host_, parse_host(buffer_, !url_.special_));
    buffer_.clear();
    state_ = State::PathStart;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    // The current byte is added first; the run then starts one past it, so a stop byte right after
    // gives an empty run and pointer_ stays put.
    buffer_.push_back(static_cast<char>(c));
    // The bytes after it up to the next one this state looks at.
    const auto next = static_cast<std::size_t>(pointer_) + 1;
    const std::size_t end = find_stop(url_.special_ ? kHostStopSpecial : kHostStop, next);
    pointer_ = static_cast<std::ptrdiff_t>(next);
    pointer_ = append_run(buffer_, end);
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::port_state(int c) {
  if (is_ascii_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
    if (!buffer_.empty()) {
      // Checked after each digit, so the running value stays small in 32 bits: "65535" passes and
      // "65536" fails on its last digit. Leading zeros are accepted: "0080" is 80.
      std::uint32_t port = 0;
      for (char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        if (port > 65535) return err(UrlError::PortOutOfRange);
      }
      // A port equal to the scheme's default, such as 80 for http, is stored as no port.
      const auto fallback = default_port(url_.scheme_);
      if (fallback && *fallback == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
  } else {
    // Any other byte, such as the 'a' in "h:8a", makes the port invalid.
    return err(UrlError::PortInvalid);
  }
  return {};
}

// ---- File URLs ----------------------------------------------------------------------------------

[[gnu::always_inline]] inline UrlParser::Step UrlParser::file_state(int c) {
  url_.scheme_ = "file";
  url_.special_ = true;
  // File URLs start with an empty host, which a file base or an explicit host may replace.
  url_.host_ = Host{};
  if (c == '/' || c == '\\') {
    state_ = State::FileSlash;
  } else if (base_ != nullptr && base_->scheme() == "file") {
    url_.host_ = base().host_;
    url_.path_ = base().path_;
    url_.copy_query(base());
    if (c == '?') {
      url_.start_query();
      state_ = State::Query;
    } else if (c == '#') {
      url_.start_fragment();
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.has_query_ = false;
      // "C:/x" against a file base starts a new drive, so the base path is dropped; otherwise only
      // the base's last segment goes.
      if (!starts_with_windows_drive_letter(remaining_from(pointer_))) {
        shorten_path();
      } else {
        url_.path_.clear();
      }
      state_ = State::Path;
      --pointer_;
    }
  } else {
    state_ = State::Path;
    --pointer_;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::file_slash_state(int c) {
  if (c == '/' || c == '\\') {
    state_ = State::FileHost;
  } else {
    if (base_ != nullptr && base_->scheme() == "file") {
      url_.host_ = base().host_;
      if (!starts_with_windows_drive_letter(remaining_from(pointer_)) && !base().path_.empty() &&
          is_normalized_windows_drive_letter(base().path_[0])) {
        url_.path_.push_back(base().path_[0]);
      }
    }
    state_ = State::Path;
    --pointer_;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::file_host_state(int c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // The buffer is kept: the path state takes it as the drive letter.
      state_ = State::Path;
    } else if (buffer_.empty()) {
      url_.host_ = Host{};
      state_ = State::PathStart;
    } else {
      KESTRANE_TRY_ASSIGN(Host host, parse_host(buffer_, !url_.special_));
      // "localhost" is written as an empty host.
      if (host.text == "localhost") host = Host{};
      url_.host_ = std::move(host);
      buffer_.clear();
      state_ = State::PathStart;
    }
  } else {
    // Hosts here are built one byte at a time, with no run copying.
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

// ---- Path ---------------------------------------------------------------------------------------

[[gnu::always_inline]] inline UrlParser::Step UrlParser::path_start_state(int c) {
  // Special URLs always have a path; one leading slash or backslash is consumed as the separator.
  if (url_.special_) {
    state_ = State::Path;
    if (c != '/' && c != '\\') --pointer_;
  } else if (c == '?') {
    url_.start_query();
    state_ = State::Query;
  } else if (c == '#') {
    url_.start_fragment();
    state_ = State::Fragment;
  } else if (c != kEof) {
    state_ = State::Path;
    if (c != '/') --pointer_;
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::path_state(int c) {
  const bool slash = c == '/' || (url_.special_ && c == '\\');
  if (c == kEof || slash || c == '?' || c == '#') {
    // ".." removes the previous segment. At the end, '?' or '#' an empty segment is added, so
    // "/a/b/.." gives [a, ""], which serializes as "/a/".
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path_.emplace_back();
    } else {
      // Only the first segment of a file path is normalized: "C|" becomes "C:".
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      // The vector grows once to fit every remaining segment rather than doubling repeatedly.
      if (url_.path_.size() == url_.path_.capacity()) reserve_path_segments();
      url_.path_.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') {
      url_.start_query();
      state_ = State::Query;
    } else if (c == '#') {
      url_.start_fragment();
      state_ = State::Fragment;
    }
  } else {
    // The whole run up to the next segment end at once.
    const std::size_t end = find_stop(url_.special_ ? kPathStopSpecial : kPathStop, static_cast<std::size_t>(pointer_));
    // Each run is percent-encoded as it is copied; the separators themselves are handled by the
    // branch above.
    pointer_ = take_run(buffer_, end, PercentEncodeSet::Path);
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::opaque_path_state(int c) {
  if (c == '?') {
    url_.start_query();
    state_ = State::Query;
  } else if (c == '#') {
    url_.start_fragment();
    state_ = State::Fragment;
  } else if (c != kEof) {
    const std::size_t end = find_stop(kOpaquePathStop, static_cast<std::size_t>(pointer_));
    // Opaque paths encode only with the C0 control set, and the run stops only at '?' or '#'.
    pointer_ = take_run(url_.opaque_path_text_, end, PercentEncodeSet::C0Control);
  }
  return {};
}

// ---- Query and fragment -------------------------------------------------------------------------

[[gnu::always_inline]] inline UrlParser::Step UrlParser::query_state(int c) {
  if (c == '#' || c == kEof) {
    // The raw query is collected in buffer_ and encoded in one call when it ends, with the set
    // chosen by special_.
    percent_encode_append(url_.query_, buffer_,
                          url_.special_ ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
    buffer_.clear();
    if (c == '#') {
      url_.start_fragment();
      state_ = State::Fragment;
    }
  } else {
    // Copies up to the next '#' or the end unchanged; encoding is left to the branch above.
    pointer_ = append_run(buffer_, input_.find('#', static_cast<std::size_t>(pointer_)));
  }
  return {};
}

[[gnu::always_inline]] inline UrlParser::Step UrlParser::fragment_state(int c) {
  // Everything left is fragment, taken in one run; npos is clamped, so the next step sees kEof.
  if (c != kEof) pointer_ = take_run(url_.fragment_, std::string::npos, PercentEncodeSet::Fragment);
  return {};
}

// The state functions above are inlined here, so each code point is dispatched with one jump as a single
// switch would; as calls they cost the URL peer benchmark about a sixth of its speed.
Result<Url, UrlError> UrlParser::run() {
  // When a state rewinds at kEof, the increment brings pointer_ back to the end and the new state
  // sees kEof too. The loop stops only after a step leaves pointer_ at or past the end.
  for (;; ++pointer_) {
    const int c = at(pointer_);
    Step step;
    switch (state_) {
      case State::SchemeStart: step = scheme_start_state(c); break;
      case State::Scheme: step = scheme_state(c); break;
      case State::NoScheme: step = no_scheme_state(c); break;
      case State::SpecialRelativeOrAuthority: step = special_relative_or_authority_state(c); break;
      case State::PathOrAuthority: step = path_or_authority_state(c); break;
      case State::Relative: step = relative_state(c); break;
      case State::RelativeSlash: step = relative_slash_state(c); break;
      case State::SpecialAuthoritySlashes: step = special_authority_slashes_state(c); break;
      case State::SpecialAuthorityIgnoreSlashes: step = special_authority_ignore_slashes_state(c); break;
      case State::Authority: step = authority_state(c); break;
      case State::Host: step = host_state(c); break;
      case State::Port: step = port_state(c); break;
      case State::File: step = file_state(c); break;
      case State::FileSlash: step = file_slash_state(c); break;
      case State::FileHost: step = file_host_state(c); break;
      case State::PathStart: step = path_start_state(c); break;
      case State::Path: step = path_state(c); break;
      case State::OpaquePath: step = opaque_path_state(c); break;
      case State::Query: step = query_state(c); break;
      case State::Fragment: step = fragment_state(c); break;
    }
    // The first failing state ends the parse with its error, and no Url is built.
    if (!step) return err(step.error());
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  Url url;
  // The components are copied out of the shared scratch parts, which the next parse on this thread
  // will clear.
  url.assign(url_);
  return url;
}

namespace {

// Scratch buffers larger than this (a long data: URL) are given back after the parse rather than kept by
// the thread.
constexpr std::size_t kKeepScratch = 64 * 1024;

void release_if_large(std::string& s) {
  // Swapping with an empty string gives the memory back, where clear() would keep it.
  if (s.capacity() > kKeepScratch) std::string().swap(s);
}

void trim_scratch(UrlParts& parts) {
  release_if_large(parts.opaque_path_text_);
  release_if_large(parts.query_);
  release_if_large(parts.fragment_);
  release_if_large(parts.username_);
  release_if_large(parts.password_);
  // The limit is in elements: 65536 / sizeof(std::string), e.g. 2048 with 32-byte strings. An
  // emptied vector makes the loop below do nothing.
  if (parts.path_.capacity() > kKeepScratch / sizeof(std::string)) std::vector<std::string>().swap(parts.path_);
  for (auto& segment : parts.path_) release_if_large(segment);
}

}  // namespace

Result<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  // Thread-local scratch keeps its capacity from call to call, so a typical parse allocates
  // little; each parser clears what it uses at the start.
  thread_local UrlParts parts;
  thread_local UrlParts base_parts;
  thread_local std::string buffer;
  thread_local std::string storage;
  // `storage` holds the preprocessed text, and the parser's view of it stays valid until run()
  // returns.
  auto result = UrlParser(preprocess(input, storage), base, parts, base_parts, buffer).run();
  // Only inputs over the limit trigger trimming; smaller parses leave the scratch as it is.
  if (input.size() > kKeepScratch) {
    trim_scratch(parts);
    trim_scratch(base_parts);
    release_if_large(buffer);
    release_if_large(storage);
  }
  return result;
}

Result<Url, UrlError> Url::parse(std::string_view input, std::string_view base) {
  // The base is parsed first, and its error is returned unchanged.
  KESTRANE_TRY_ASSIGN(Url base_url, parse(base));
  // base_url stays alive for the whole call; the first parse has already finished, so the two
  // calls never share the scratch at the same time.
  return parse(input, &base_url);
}

}  // namespace kestrane::base
