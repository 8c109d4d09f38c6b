/*
 * Reads header and cookie credentials from a private regular file or from standard input, parses
 * each as JSON, and turns the result into request headers or browser cookies. `read_credentials`
 * drives the flow. `read_protected_input` fills a `ProtectedBytes` buffer that is wiped when
 * released, `parse_document` turns those bytes into a `WipedValue` whose strings are overwritten
 * on destruction, and `header_document` or `cookie_document` then picks among the accepted shapes.
 * Every refusal carries the code "kestrane.input.credentials". A document that parses but fits no
 * shape is refused with a fixed text instead of the parser's.
 */
#include "cli/credentials/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/posix/error.hpp"

namespace kestrane::cli::credentials {

namespace json = base::json;
using model::KestraneError;
using model::credentials::BrowserCookie;
using model::credentials::CaptureCredentials;
using model::credentials::RequestHeader;
using model::credentials::SecretString;

namespace {

// A zero error number yields fixed text rather than whatever the system would describe for 0.
std::string os_error_text(int error) { return error == 0 ? "unknown error" : base::posix::os_error_text(error); }

// Overwrites the text of every string of a parsed document before it is dropped.
void wipe(json::Value& value) {
  // The recursion reaches every string nested in arrays and in object member values; numbers,
  // booleans and null hold nothing to overwrite.
  if (auto* text = value.as_string()) {
    // The value is ours and not const: its text may be overwritten in place.
    if (!text->empty()) OPENSSL_cleanse(const_cast<char*>(text->data()), text->size());
  } else if (auto* array = value.as_array()) {
    for (auto& element : *array) wipe(element);
  } else if (auto* object = value.as_object()) {
    for (auto& member : *object) wipe(member.value);
  }
}

// Holds a parsed document so that every way out of `read_credentials`, early error returns
// included, runs `wipe` on its strings.
struct WipedValue {
  json::Value value;
  ~WipedValue() { wipe(value); }
};

// A parsed document that fits no accepted shape is refused with these fixed texts, which quote
// nothing from the document.
constexpr std::string_view kHeaderMismatch = "data did not match any variant of untagged enum HeaderInput";
constexpr std::string_view kCookieMismatch = "data did not match any variant of untagged enum CookieInput";

// The object form (headers ordered by name, the later of two equal names winning), else the list form.
std::optional<std::vector<RequestHeader>> header_document(const json::Value& value) {
  // Every member value must be a string. The std::map both sorts by name and lets a later equal
  // key overwrite an earlier one, so {"X-B":"2","X-A":"1","X-B":"3"} gives X-A=1 then X-B=3.
  if (const auto* object = value.as_object()) {
    std::map<std::string, const json::String*> by_name;
    for (const auto& member : *object) {
      const auto* text = member.value.as_string();
      // A single non-string value, as in {"X-A":1}, refuses the whole object, not just that
      // member.
      if (text == nullptr) return std::nullopt;
      by_name[member.key.str()] = text;
    }
    std::vector<RequestHeader> headers;
    // The map holds pointers into `value`, which outlives this loop, so each pointer is still
    // valid here.
    for (const auto& [name, text] : by_name) headers.push_back(RequestHeader{name, SecretString(*text)});
    return headers;
  }
  // In the list form each element goes through `read_request_header`, and headers are kept in
  // document order with no merging of equal names. The tests show a {"name","value"} object and a
  // ["name","value"] pair both accepted.
  if (value.is_array()) {
    auto list = json::read_from_value(value, [](json::Source& in) -> json::Read<std::vector<RequestHeader>> {
      std::vector<RequestHeader> headers;
      KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
        KESTRANE_TRY_ASSIGN(auto header, model::credentials::read_request_header(element));
        headers.push_back(std::move(header));
        return {};
      }));
      return headers;
    });
    // If any element fails, `list` holds an error that is dropped here, so the caller reports the
    // one fixed mismatch text.
    if (list) return std::move(list).value();
  }
  return std::nullopt;
}

// The list form, else an object whose one "cookies" member holds the list.
std::optional<std::vector<BrowserCookie>> cookie_document(const json::Value& value) {
  // A bare array is read as the cookie list; if it fails to read, the document is refused.
  if (value.is_array()) {
    auto list = model::credentials::read_cookie_list(value);
    if (list) return std::move(list).value();
    return std::nullopt;
  }
  // Only the "cookies" member is read, so other members such as "comment" are ignored, while {} or
  // a non-array "cookies" is refused.
  if (const auto* object = value.as_object()) {
    const json::Value* cookies = object->find("cookies");
    if (cookies == nullptr || !cookies->is_array()) return std::nullopt;
    auto list = model::credentials::read_cookie_list(*cookies);
    if (list) return std::move(list).value();
  }
  return std::nullopt;
}

// Parses a protected document; a syntax fault gives the reader's description with its position.
model::Result<WipedValue> parse_document(const ProtectedBytes& bytes, std::string_view kind, std::string_view mismatch,
                                         json::DuplicateKeys duplicates) {
  json::ParseOptions options;
  options.duplicate_keys = duplicates;
  // With `DuplicateKeys::refuse` a repeated key fails here; the check below reports that failure
  // as the record mismatch.
  auto parsed = json::parse(bytes.view(), options);
  if (!parsed) {
    // A key given twice inside a record is a mismatch of the record, not a syntax fault.
    const bool duplicate = parsed.error().message().starts_with("duplicate field");
    return base::err(KestraneError(
        "kestrane.input.credentials",
        fmt::format("{} file is not valid JSON: {}", kind, duplicate ? std::string(mismatch) : parsed.error().text())));
  }
  // Moving the document into the wrapper ties its wipe to the caller's lifetime of the result.
  WipedValue out;
  out.value = std::move(parsed).value();
  return out;
}

}  // namespace

// The source is left with a null buffer and zero sizes, so its destructor wipes and frees nothing
// and one buffer has one owner.
ProtectedBytes::ProtectedBytes(ProtectedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The self-move check stops `release` from wiping and freeing the buffer that is about to be
// taken.
ProtectedBytes& ProtectedBytes::operator=(ProtectedBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ProtectedBytes::~ProtectedBytes() { release(); }

void ProtectedBytes::release() noexcept {
  if (data_ != nullptr) {
    // The whole allocation is overwritten, not only the first `size_` bytes, before it is freed.
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// When growing, the capacity becomes max(needed, 2*old+64). Starting empty, a 16384-byte append
// gives max(16384, 64) = 16384, and a second gives max(32768, 32832) = 32832.
void ProtectedBytes::append(const char* bytes, std::size_t count) {
  if (size_ + count > capacity_) {
    const std::size_t capacity = std::max(size_ + count, capacity_ * 2 + 64);
    char* grown = new char[capacity];
    if (size_ > 0) std::memcpy(grown, data_, size_);
    // `release` zeroes `size_`, so the size is saved first and restored after the old buffer has
    // been wiped and freed.
    const std::size_t size = size_;
    release();
    data_ = grown;
    size_ = size;
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
}

ByteReader standard_input_reader() {
  // A read cut short by a signal (EINTR) is retried; a return of 0 means end of input, and any
  // other failure gives the system error text.
  return [](char* buffer, std::size_t count) -> model::Result<std::size_t> {
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, count);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::err(KestraneError("kestrane.input.credentials", os_error_text(errno)));
    }
  };
}

// "-" means a standard stream, and an unset option never counts. Artifact output on "-" with
// either input on "-" is refused first; otherwise both inputs on "-" is refused.
model::Result<void> validate_credential_streams(const std::optional<std::string>& output,
                                                const std::optional<std::string>& headers,
                                                const std::optional<std::string>& cookies) {
  const auto is_stdio = [](const std::optional<std::string>& v) { return v.has_value() && *v == "-"; };
  if (is_stdio(output) && (is_stdio(headers) || is_stdio(cookies))) {
    return base::err(KestraneError("kestrane.input.credentials",
                                   "credential input and artifact output cannot share stdin and stdout mode"));
  }
  if (is_stdio(headers) && is_stdio(cookies)) {
    return base::err(KestraneError("kestrane.input.credentials", "header and cookie input cannot both consume stdin"));
  }
  return {};
}

model::Result<ProtectedBytes> read_protected_input(std::string_view path, const ByteReader& stdin_reader,
                                                   std::string_view label) {
  ProtectedBytes bytes;
  char chunk[16384];
  const auto read_all = [&](const auto& read_some, std::string_view failure) -> model::Result<void> {
    // At most limit+1 bytes are ever read. After 64 chunks of 16384 the size equals the limit and
    // `want` drops to 1. A read of 0 then accepts the input; a read of 1 makes the size limit+1,
    // ending the loop with a refusal.
    while (bytes.size() <= kProtectedInputLimit) {
      const std::size_t want = std::min(sizeof chunk, kProtectedInputLimit + 1 - bytes.size());
      auto n = read_some(chunk, want);
      if (!n) {
        // The stack chunk held input bytes, so it is overwritten on the failure path as well as
        // after the loop.
        OPENSSL_cleanse(chunk, sizeof chunk);
        return base::err(
            KestraneError("kestrane.input.credentials", fmt::format(fmt::runtime(failure), label, n.error().message)));
      }
      if (*n == 0) break;
      bytes.append(chunk, *n);
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (bytes.size() > kProtectedInputLimit) {
      return base::err(
          KestraneError("kestrane.input.credentials", fmt::format("protected {} input exceeds the byte limit", label)));
    }
    return {};
  };

  // Standard input skips every file check below.
  if (path == "-") {
    KESTRANE_TRY(read_all(stdin_reader, "failed to read {} input from stdin: {}"));
    return bytes;
  }
  // A NUL byte would cut the name short at `c_str()`, so the path is refused before any system
  // call sees it.
  if (path.find('\0') != std::string_view::npos) {
    return base::err(KestraneError(
        "kestrane.input.credentials",
        fmt::format("failed to inspect protected {} file: file name contained an unexpected NUL byte", label)));
  }
  const std::string file(path);
  struct stat before {};
  // `lstat` does not follow a final symlink, so a link reports as non-regular and is refused
  // below.
  if (::lstat(file.c_str(), &before) != 0) {
    return base::err(KestraneError("kestrane.input.credentials", fmt::format("failed to inspect protected {} file: {}",
                                                                             label, os_error_text(errno))));
  }
  if (!S_ISREG(before.st_mode)) {
    return base::err(
        KestraneError("kestrane.input.credentials", fmt::format("protected {} input must be a regular file", label)));
  }
  // 077 covers every group and other bit: 0600 and 0400 pass, while 0644 and 0604 are refused.
  if ((before.st_mode & 077) != 0) {
    return base::err(KestraneError("kestrane.input.credentials",
                                   fmt::format("protected {} file must not grant group or other permissions", label)));
  }
  // The checks are repeated on what was opened: a path swapped after the lstat cannot slip through.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // ELOOP here means the path became a symlink after the `lstat`, and it is reported like any
    // other non-regular input.
    if (error == ELOOP)
      return base::err(
          KestraneError("kestrane.input.credentials", fmt::format("protected {} input must be a regular file", label)));
    return base::err(KestraneError("kestrane.input.credentials",
                                   fmt::format("failed to open protected {} file: {}", label, os_error_text(error))));
  }
  struct stat opened {};
  // The device and inode must equal those from the `lstat`, so a different regular file moved onto
  // the path is refused too.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    ::close(fd);
    return base::err(
        KestraneError("kestrane.input.credentials", fmt::format("protected {} input must be a regular file", label)));
  }
  if ((opened.st_mode & 077) != 0) {
    ::close(fd);
    return base::err(KestraneError("kestrane.input.credentials",
                                   fmt::format("protected {} file must not grant group or other permissions", label)));
  }
  // The descriptor reader retries EINTR the same way the standard input reader does, and feeds the
  // same limit-checking loop.
  auto result = read_all(
      [fd](char* buffer, std::size_t count) -> model::Result<std::size_t> {
        while (true) {
          const ssize_t n = ::read(fd, buffer, count);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return base::err(KestraneError("kestrane.input.credentials", os_error_text(errno)));
        }
      },
      "failed to read protected {} file: {}");
  ::close(fd);
  // The descriptor is closed before either result is returned, so it never outlives this call.
  if (!result) return base::err(std::move(result).error());
  return bytes;
}

// Headers are read before cookies. Any failure returns only the error, and headers already read
// are dropped with `credentials`.
model::Result<CaptureCredentials> read_credentials(const std::optional<std::string>& headers,
                                                   const std::optional<std::string>& cookies,
                                                   const ByteReader& stdin_reader) {
  CaptureCredentials credentials;
  if (headers) {
    KESTRANE_TRY_ASSIGN(ProtectedBytes bytes, read_protected_input(*headers, stdin_reader, "header"));
    // Headers tolerate repeated keys, keeping the last one, while cookies use `refuse`, which
    // `parse_document` turns into the cookie mismatch text.
    KESTRANE_TRY_ASSIGN(WipedValue document,
                        parse_document(bytes, "header", kHeaderMismatch, json::DuplicateKeys::last_wins));
    auto list = header_document(document.value);
    // The same mismatch text is used whether the value was a non-string, a bad list element or
    // another JSON kind.
    if (!list)
      return base::err(KestraneError("kestrane.input.credentials",
                                     fmt::format("header file is not valid JSON: {}", kHeaderMismatch)));
    credentials.headers = std::move(*list);
  }
  if (cookies) {
    KESTRANE_TRY_ASSIGN(ProtectedBytes bytes, read_protected_input(*cookies, stdin_reader, "cookie"));
    KESTRANE_TRY_ASSIGN(WipedValue document,
                        parse_document(bytes, "cookie", kCookieMismatch, json::DuplicateKeys::refuse));
    auto list = cookie_document(document.value);
    if (!list)
      return base::err(KestraneError("kestrane.input.credentials",
                                     fmt::format("cookie file is not valid JSON: {}", kCookieMismatch)));
    credentials.cookies = std::move(*list);
  }
  return credentials;
}

}  // namespace kestrane::cli::credentials
