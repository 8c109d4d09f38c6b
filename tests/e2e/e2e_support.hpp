// Support of the end-to-end suite: small PNG encoding and decoding (8-bit RGB/RGBA, non-interlaced, the
// form Chromium writes), screenshots of a URL taken by a separate headless Chromium, and a pixel diff.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrane::testing {
class HttpServer;
}

namespace kestrane::e2e {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

// A PNG of the given size; `pixel` gives each pixel's RGBA.
std::string png_encode(std::uint32_t width, std::uint32_t height,
                       const std::function<std::array<std::uint8_t, 4>(std::uint32_t x, std::uint32_t y)>& pixel);
base::Result<Image, std::string> png_decode(std::string_view bytes);

struct ScreenshotOptions {
  std::uint32_t width = 1024;
  std::uint32_t height = 768;
  std::vector<std::string> extra_flags;
  std::chrono::milliseconds timeout{60000};
};
// Loads `url` in a fresh headless Chromium with that window size and returns its screenshot.
base::Result<Image, std::string> screenshot(std::string_view url, const ScreenshotOptions& options = {});

// The share of pixels (0..1) where some channel differs by more than `tolerance`; 1 when sizes differ.
double differing_pixel_share(const Image& a, const Image& b, std::uint8_t tolerance);

// A square PNG of one color.
std::string solid_png(std::uint32_t size, std::array<std::uint8_t, 4> color);

// The fidelity page: a cross-site frame (localhost inside 127.0.0.1) holding a nested frame, a srcdoc
// frame, @import and url() in CSS, a web font, SVG <use>, an SVG image with &nbsp;, a canvas, a blob:
// image, a lazy image below the fold and an input typed by script. Nothing animates.
std::string fidelity_page(const testing::HttpServer& server);
// Serves "/fidelity.html" and everything it loads.
void serve_fidelity_site(testing::HttpServer& server);

}  // namespace kestrane::e2e
