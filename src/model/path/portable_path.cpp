#include "model/path/portable_path.hpp"

#include <ostream>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/error/error.hpp"

namespace kestrane::model {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are not one;
// `*maximal` gets the length of the longest prefix that could still have become valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* maximal) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  *maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    *maximal = k + 1;
  }
  return need + 1;
}

std::string utf8_lossy(std::string_view s, bool* valid) {
  std::string out;
  out.reserve(s.size());
  *valid = true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t maximal = 1;
    const std::size_t n = utf8_sequence(s, i, &maximal);
    if (n == 0) {
      *valid = false;
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

enum class Kind { Root, Current, Parent, Normal };
struct Component {
  Kind kind;
  std::string_view text;
};

std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({Kind::Root, {}});
    i = 1;
  }
  bool first = true;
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

base::Result<PortablePath, KestraneError> PortablePath::from_path_buf(const std::filesystem::path& path) {
  const std::string& native = path.native();
  bool valid = true;
  std::string shown = utf8_lossy(native, &valid);
  if (valid) return PortablePath(native);
  return base::err(KestraneError("kestrane.input.path_encoding", ErrorStage::Validation,
                                 "path is not valid UTF-8: " + shown));
}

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
