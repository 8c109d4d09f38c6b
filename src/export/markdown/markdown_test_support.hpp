// Shared by the Markdown export tests: a bundle written to disk, and an independent reading of a bundle
// directory with the `cmark` command (plain CommonMark, its XML form).
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"
#include "export/markdown/bundle.hpp"
#include "export/test_support.hpp"

namespace kestrane::exports::markdown::test {

inline std::string data_url(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + base::base64_encode(bytes);
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bundle(const std::filesystem::path& directory, const MarkdownBundle& bundle) {
  std::filesystem::create_directories(directory);
  for (const auto& [path, bytes] : MarkdownBundle(bundle).into_files()) {
    std::filesystem::create_directories((directory / path).parent_path());
    std::ofstream(directory / path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

// Reads `directory`/index.md with `cmark --to xml` and returns what is wrong, or "" when the reading
// has no raw HTML, every image destination is a file in assets/ named by the SHA-256 of its bytes,
// and every file in assets/ is shown. `images` receives the number of images read.
inline std::string cmark_problems(const std::filesystem::path& directory, int* images = nullptr) {
  int status = 0;
  const std::string xml =
      exports::test::run_command("cmark --to xml '" + (directory / "index.md").string() + "' 2>&1", status);
  if (status != 0) return "cmark failed: " + xml;
  if (xml.find("<html_block") != std::string::npos || xml.find("<html_inline") != std::string::npos) {
    return "cmark reads raw HTML";
  }
  std::set<std::string> shown;
  int count = 0;
  for (std::size_t at = 0; (at = xml.find("<image destination=\"", at)) != std::string::npos;) {
    at += 20;
    const std::string destination = xml.substr(at, xml.find('"', at) - at);
    ++count;
    if (!destination.starts_with("assets/")) return "image destination outside assets/: " + destination;
    const std::filesystem::path file = directory / destination;
    if (!std::filesystem::is_regular_file(file)) return "image destination is not a file: " + destination;
    if (file.stem().string() != base::sha256_hex(read_all(file)))
      return "asset not named by its digest: " + destination;
    shown.insert(file.filename().string());
  }
  if (images != nullptr) *images = count;
  if (std::filesystem::exists(directory / "assets")) {
    for (const auto& entry : std::filesystem::directory_iterator(directory / "assets")) {
      if (!shown.contains(entry.path().filename().string())) return "asset never shown: " + entry.path().string();
    }
  }
  return "";
}

}  // namespace kestrane::exports::markdown::test
