/*
 * Implements PortablePath's conversion from an operating-system path, which is accepted only when
 * its bytes are valid UTF-8. It also implements the component-wise ordering and the stream, debug
 * and JSON text forms. Ordering splits both texts into components again on every call. Every text
 * form uses the stored text unchanged, so paths that compare equal can still print and serialize
 * differently.
 */
#include "model/path/portable_path.hpp"

#include <ostream>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "model/error/error.hpp"

namespace kestrane::model {
namespace {

// Declaration order is sort order: at one position a Root sorts before Current, Parent and Normal,
// which makes "/a" less than "a".
enum class Kind { Root, Current, Parent, Normal };
struct Component {
  Kind kind;
  std::string_view text;
};

// Splits on '/' and drops empty pieces, so repeated or trailing separators vanish. It also drops
// every "." except the leading one of a relative path. ".." is kept and never resolved. Examples:
// "/a//./b/" gives Root, a, b; "./a" gives Current, a; "" gives nothing while "." gives Current.
std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({Kind::Root, {}});
    i = 1;
  }
  bool first = true;
  // Using <= visits the piece after the last separator; after a trailing '/' that piece is empty
  // and skipped, and i then passes the size.
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view piece = s.substr(i, j - i);
    if (piece == ".") {
      // Only a leading "." of a relative path counts.
      if (first && out.empty()) out.push_back({Kind::Current, piece});
    } else if (piece == "..") {
      out.push_back({Kind::Parent, piece});
    } else if (!piece.empty()) {
      out.push_back({Kind::Normal, piece});
    }
    first = false;
    i = j + 1;
  }
  return out;
}

}  // namespace

model::Result<PortablePath> PortablePath::from_path_buf(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (base::is_utf8(native)) return PortablePath(native);
  return base::err(
      KestraneError("kestrane.input.path_encoding", "path is not valid UTF-8: " + base::utf8_decode_lossy(native)));
}

// Lexicographic over components: the first differing kind decides, then the byte order of the
// text. If one list is a prefix of the other, the shorter is smaller, so "/a/b" < "/a/b/c".
int PortablePath::compare(const PortablePath& a, const PortablePath& b) noexcept {
  const auto ca = components(a.text_);
  const auto cb = components(b.text_);
  const std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ca[i].kind != cb[i].kind) return ca[i].kind < cb[i].kind ? -1 : 1;
    const int c = ca[i].text.compare(cb[i].text);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

std::ostream& operator<<(std::ostream& out, const PortablePath& path) { return out << path.str(); }

void write_json(base::json::Writer& writer, const PortablePath& path) { writer.string_value(path.str()); }

base::json::Read<PortablePath> read_portable_path(base::json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, base::json::read_string(in));
  return PortablePath(std::move(text));
}

base::json::Read<std::vector<PortablePath>> read_portable_path_list(base::json::Source& in) {
  std::vector<PortablePath> out;
  KESTRANE_TRY(base::json::read_list(in, [&](base::json::Source& element) -> base::json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto path, read_portable_path(element));
    out.push_back(std::move(path));
    return {};
  }));
  return out;
}

std::string debug_string(const PortablePath& path) {
  std::string out = "PortablePath(\"";
  for (const char ch : path.str()) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kDigits[c >> 4];
          out += kDigits[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace kestrane::model
