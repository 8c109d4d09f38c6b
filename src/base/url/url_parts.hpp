// The components of a URL while it is parsed or rewritten (internal to the URL code).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/url/url.hpp"

namespace kestrane::base::detail {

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

}  // namespace kestrane::base::detail
