// Pages of many small distinct images for the benchmarks that load them: each image is a 4x4 PNG whose
// colour follows its index, so no two share their bytes and none can be answered from another's body.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/http_server.hpp"

namespace kestrane::bench {

namespace image_page_detail {

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace image_page_detail

// A 4x4 opaque PNG whose colour follows `index`.
inline std::string tiny_png(int index) {
  using namespace image_page_detail;
  std::string raw;
  for (int y = 0; y < 4; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 4; ++x) {
      raw.push_back(static_cast<char>(index & 0xff));
      raw.push_back(static_cast<char>((index >> 8) & 0xff));
      raw.push_back(static_cast<char>(x * 60));
      raw.push_back(static_cast<char>(0xff));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, 4);
  put_u32(header, 4);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  png_chunk(png, "IHDR", header);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", "");
  return png;
}

// Serves `path`: a page of `images` distinct images under `prefix` and `stylesheets` small stylesheets.
inline void serve_image_page(testing::HttpServer& server, const std::string& path, const std::string& prefix,
                             int images, int stylesheets = 0) {
  std::string page = "<!doctype html><html><head><meta charset=utf-8><title>images</title>";
  for (int i = 0; i < stylesheets; ++i) {
    const std::string css = prefix + "s" + std::to_string(i) + ".css";
    page += "<link rel=stylesheet href=\"" + css + "\">";
    server.serve(css, ".c" + std::to_string(i) + " { color: rgb(" + std::to_string(i % 256) + ", 0, 0) }\n",
                 "text/css");
  }
  page += "</head><body>";
  for (int i = 0; i < images; ++i) {
    const std::string image = prefix + "i" + std::to_string(i) + ".png";
    page += "<img src=\"" + image + "\" width=4 height=4>";
    server.serve(image, tiny_png(i), "image/png");
  }
  page += "</body></html>";
  server.serve(path, page);
}

}  // namespace kestrane::bench
