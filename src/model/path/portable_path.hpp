// A file-system path held as UTF-8 text.
#pragma once

#include <compare>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include <vector>

#include "base/json/reader.hpp"
#include "model/error/result_fwd.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

class KestraneError;

class PortablePath {
 public:
  PortablePath() = default;
  // Takes the text unchanged (JSON text is already UTF-8).
  explicit PortablePath(std::string text) : text_(std::move(text)) {}

  // The operating-system path as it is when its bytes are valid UTF-8, else
  // "kestrane.input.path_encoding" (include "model/error/error.hpp" to use the result).
  static model::Result<PortablePath> from_path_buf(const std::filesystem::path& path);

  const std::string& str() const noexcept { return text_; }
  std::filesystem::path to_path() const { return std::filesystem::path(text_); }

  // Equality and order are component-wise: repeated separators, a trailing separator and "."
  // components other than a leading one do not count.
  friend bool operator==(const PortablePath& a, const PortablePath& b) noexcept { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const PortablePath& a, const PortablePath& b) noexcept {
    return compare(a, b) <=> 0;
  }

 private:
  static int compare(const PortablePath& a, const PortablePath& b) noexcept;
  std::string text_;
};

// Writes the text (padded like any text when a width is set).
std::ostream& operator<<(std::ostream& out, const PortablePath& path);
// PortablePath("..."), quoted and escaped as a text literal.
std::string debug_string(const PortablePath& path);

// JSON: a string holding the text; any string reads unchanged (an empty one included).
void write_json(base::json::Writer& writer, const PortablePath& path);
base::json::Read<PortablePath> read_portable_path(base::json::Source& in);
base::json::Read<std::vector<PortablePath>> read_portable_path_list(base::json::Source& in);

}  // namespace kestrane::model
