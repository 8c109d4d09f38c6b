/*
 * Builds and reads PNG images for the end-to-end tests, screenshots a URL with a separate headless
 * Chromium, compares images and serves the fidelity site. png_encode writes unfiltered RGBA rows,
 * deflates them with zlib and wraps them in IHDR, IDAT and IEND chunks through chunk(). png_decode
 * walks the same chunk framing, joins every IDAT, inflates to exactly the size the header predicts
 * and undoes each row's filter into RGBA. screenshot() has Chromium write a PNG into a temporary
 * directory and hands those bytes to png_decode, so its images compare directly with
 * differing_pixel_share().
 */
#include "tests/e2e/e2e_support.hpp"

#include <zlib.h>

#include <array>
#include <cstring>

#include "testing/chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::e2e {

namespace {

// Writes `v` big-endian, most significant byte first, as PNG stores lengths, sizes and CRCs; 800
// (0x320) becomes the bytes 00 00 03 20.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Big-endian read of four bytes from `at`; the caller must make sure `at + 3` is inside `in`. Each
// byte goes through uint8_t first, so a char above 0x7f does not sign-extend into the higher bits.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(in[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(in[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(in[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(in[at + 3])};
}

// The length field counts only `data`, while the CRC covers the type followed by the data, which
// is why both are joined in `body` before the checksum.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The eight-byte signature every PNG begins with; png_encode starts its output with it and
// png_decode refuses input that lacks it.
constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

// Paeth predictor: it returns whichever of left `a`, above `b` or upper-left `c` lies closest to a
// + b - c, and ties go to `a`, then `b`. With a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so 15 is
// returned.
std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace

std::string png_encode(std::uint32_t width, std::uint32_t height,
                       const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& pixel) {
  std::string raw;
  // Each row holds width * 4 bytes plus one leading filter-type byte, so a width of 8 gives 33
  // bytes per row.
  raw.reserve(static_cast<std::size_t>(height) * (width * 4 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    // Filter type 0 on every row: the stored bytes are the pixel values themselves, with nothing
    // predicted.
    raw.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) {
      auto p = pixel(x, y);
      raw.append(reinterpret_cast<const char*>(p.data()), 4);
    }
  }
  // compressBound gives the worst-case deflated size for the buffer; compress2 then lowers `size`
  // to the bytes it actually wrote, and the resize below trims to that.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string out(kSignature);
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no filter method, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  // IEND carries no data, so its length field is 0 and its CRC covers only the four type bytes.
  chunk(out, "IEND", "");
  return out;
}

// Only 8-bit truecolor (color type 2, three channels) or truecolor with alpha (type 6, four
// channels) without interlacing is accepted; any other layout returns an error. RGB input gets
// alpha 255.
base::Result<Image, std::string> png_decode(std::string_view bytes) {
  if (!bytes.starts_with(kSignature)) return base::err(std::string("not a PNG"));
  std::size_t at = kSignature.size();
  Image image;
  int channels = 0;
  std::string packed;
  // Every chunk needs 12 bytes of framing (length, type, CRC) around its data, so the loop ends
  // once fewer than 12 bytes remain.
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = get_u32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    // Rejects a chunk whose declared data length plus framing would run past the end of the input.
    if (at + 12 + length > bytes.size()) return base::err(std::string("truncated chunk"));
    const std::string_view data = bytes.substr(at + 8, length);
    if (type == "IHDR") {
      image.width = get_u32(data, 0);
      image.height = get_u32(data, 4);
      // In IHDR, byte 8 is the bit depth, byte 9 the color type and byte 12 the interlace method.
      const int depth = static_cast<std::uint8_t>(data[8]), color = static_cast<std::uint8_t>(data[9]);
      if (depth != 8 || (color != 2 && color != 6) || data[12] != 0)
        return base::err(std::string("unsupported PNG layout"));
      // `channels` stays 0 until a valid IHDR has been read, which is how the check after the loop
      // detects a file without a header.
      channels = color == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // Image data may be split over several IDAT chunks; the zlib stream is their concatenation
      // in file order.
      packed += data;
    } else if (type == "IEND") {
      // Chunks after IEND are ignored, and chunk types not named here are skipped by the advance
      // below.
      break;
    }
    at += 12 + length;
  }
  if (channels == 0) return base::err(std::string("PNG without header"));
  // Bytes per row without the filter byte: width 800 in RGB gives 2400, so each inflated row takes
  // 2401 bytes.
  const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
  std::string raw((stride + 1) * image.height, '\0');
  uLongf raw_size = static_cast<uLongf>(raw.size());
  // The inflated data must fill exactly (stride + 1) * height bytes; a shorter stream fails the
  // size comparison and a longer one makes uncompress return an error.
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size, reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK ||
      raw_size != raw.size())
    return base::err(std::string("PNG data does not inflate to its size"));
  // `previous` starts at zero, so on the first row the "above" (`b`) and "upper-left" (`c`) values
  // are 0. Swapping at the end of each row turns the decoded row into the next row's `previous`
  // without copying.
  std::vector<std::uint8_t> previous(stride, 0), current(stride, 0);
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const auto* line = reinterpret_cast<const std::uint8_t*>(raw.data()) + y * (stride + 1);
    const std::uint8_t filter = line[0];
    for (std::size_t i = 0; i < stride; ++i) {
      // `a` and `c` take the same channel one pixel to the left; for the first pixel of a row (i <
      // channels) they are 0.
      const int a = i >= static_cast<std::size_t>(channels) ? current[i - channels] : 0;
      const int b = previous[i];
      const int c = i >= static_cast<std::size_t>(channels) ? previous[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        // Integer division floors the average: a=3, b=4 predicts 3.
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: return base::err(std::string("unknown PNG filter"));
      }
      // The sum wraps modulo 256 through the uint8_t cast: a stored 200 plus a prediction of 100
      // gives 44.
      current[i] = static_cast<std::uint8_t>(line[1 + i] + predicted);
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      auto* out = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      // RGB is copied as is; alpha comes from the fourth channel, or is 255 for three-channel
      // images.
      std::memcpy(out, &current[x * channels], 3);
      out[3] = channels == 4 ? current[x * channels + 3] : 255;
    }
    std::swap(previous, current);
  }
  return image;
}

// Each call starts its own Chromium with a fresh profile inside a new temporary directory. With a
// device scale factor of 1 the PNG has the window's size in pixels. Extra flags go before the URL,
// which is the last argument.
base::Result<Image, std::string> screenshot(std::string_view url, const ScreenshotOptions& options) {
  testing::TempDir dir("kestrane-e2e-shot-");
  const auto file = dir / "shot.png";
  std::vector<std::string> argv{testing::kChromiumExecutable};
  for (auto& flag : testing::chromium_base_flags(dir / "profile")) argv.push_back(std::move(flag));
  argv.push_back("--hide-scrollbars");
  argv.push_back("--force-device-scale-factor=1");
  argv.push_back("--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height));
  argv.push_back("--screenshot=" + file.string());
  argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
  argv.emplace_back(url);
  auto process = testing::ProcessGroup::spawn(argv);
  if (!process) return base::err(process.error());
  auto status = process->wait_until(std::chrono::steady_clock::now() + options.timeout);
  // Terminate runs whether or not the wait returned, so a browser that ran past the deadline does
  // not keep running.
  process->terminate();
  // An empty status means the deadline passed before the process ended.
  if (!status) return base::err(std::string("the screenshot browser did not finish in time"));
  // When no file was written, the error carries the exit description so the failure can be told
  // apart from a timeout.
  if (!std::filesystem::exists(file)) return base::err("no screenshot written (" + status->describe() + ")");
  return png_decode(testing::read_file(file));
}

// Returns 1.0 when the sizes differ or `a` is empty, which also avoids dividing by zero. A pixel
// counts once, however many of its channels differ; with tolerance 24, a channel difference of 25
// counts and 24 does not.
double differing_pixel_share(const Image& a, const Image& b, std::uint8_t tolerance) {
  if (a.width != b.width || a.height != b.height || a.rgba.empty()) return 1.0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    for (std::size_t c = 0; c < 4; ++c) {
      if (std::abs(int{a.rgba[i + c]} - int{b.rgba[i + c]}) > tolerance) {
        ++differing;
        break;
      }
    }
  }
  // Divides by the pixel count, four bytes per pixel.
  return static_cast<double>(differing) / static_cast<double>(a.rgba.size() / 4);
}

std::string solid_png(std::uint32_t size, std::array<std::uint8_t, 4> color) {
  // The lambda ignores its coordinates, so every pixel gets `color`.
  return png_encode(size, size, [color](std::uint32_t, std::uint32_t) { return color; });
}

// The cross-site frame's address comes from server.url with the host "localhost". The 2400px
// spacer pushes the lazy image below the first screen, and the script draws the canvas, gives the
// blob image its source and sets the input's value after parsing.
std::string fidelity_page(const testing::HttpServer& server) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Fidelity</title>
<link rel="stylesheet" href="/style.css">
<style>body{margin:8px;font:16px/1.25 "Liberation Sans",sans-serif;color:#222}iframe{border:1px solid #888}</style>
</head><body>
<h1 class="webfont">Kestrane fidelity</h1>
<div class="bg">background</div>
<svg width="0" height="0" style="position:absolute"><symbol id="dot" viewBox="0 0 10 10"><circle cx="5" cy="5" r="5" fill="teal"/></symbol></svg>
<svg width="40" height="40"><use href="#dot"/></svg>
<img id="svgimg" src="/pic.svg" width="80" height="40" alt="">
<canvas id="cv" width="60" height="30"></canvas>
<img id="blobimg" width="40" height="40" alt="">
<input id="q" value="">
<br>
<iframe id="cross" src=")" +
         server.url("/frame.html", "localhost") + R"(" width="320" height="140"></iframe>
<iframe id="inline" srcdoc="&lt;p style='margin:4px;color:purple'&gt;inline frame&lt;/p&gt;" width="200" height="40"></iframe>
<div style="height:2400px"></div>
<img id="lazy" loading="lazy" src="/lazy.png" width="50" height="50" alt="">
<script>
const c = document.getElementById('cv').getContext('2d');
c.fillStyle = '#c0392b'; c.fillRect(0, 0, 60, 30); c.fillStyle = '#fff'; c.fillRect(10, 10, 20, 10);
const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="orange"/></svg>';
document.getElementById('blobimg').src = URL.createObjectURL(new Blob([svg], {type: 'image/svg+xml'}));
document.getElementById('q').value = 'typed by script';
</script>
</body></html>)";
}

void serve_fidelity_site(testing::HttpServer& server) {
  // The web font's bytes are read from a system font file, so the site depends on that file being
  // installed.
  const std::string font = testing::read_file("/usr/share/fonts/truetype/liberation/LiberationSerif-Bold.ttf");
  server.serve("/fidelity.html", fidelity_page(server));
  // The stylesheet pulls in imported.css through @import and font.ttf and bg.png through url(), so
  // those three resources are requested only through CSS.
  server.serve("/style.css",
               "@import url(\"/imported.css\");\n"
               "@font-face{font-family:Webfont;src:url(/font.ttf) format(\"truetype\")}\n"
               ".webfont{font-family:Webfont,serif}\n"
               ".bg{width:160px;height:24px;background:url(/bg.png)}\n",
               "text/css");
  server.serve("/imported.css", "h1{color:#1a4d8f;margin:0 0 8px}\n", "text/css");
  server.serve("/font.ttf", font, "font/ttf");
  server.serve("/bg.png", solid_png(8, {0x2e, 0xcc, 0x71, 0xff}), "image/png");
  server.serve("/lazy.png", solid_png(16, {0x8e, 0x44, 0xad, 0xff}), "image/png");
  server.serve(
      "/pic.svg",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY nbsp \"&#160;\">]>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"80\" height=\"40\">"
      "<rect width=\"80\" height=\"40\" fill=\"gold\"/><text x=\"4\" y=\"25\" font-size=\"14\">a&nbsp;b</text></svg>",
      "image/svg+xml");
  // The frame page loads nested.html, which loads bg.png a second time from two frame levels down.
  server.serve(
      "/frame.html",
      "<!doctype html><html><body style=\"margin:4px;background:#eef\"><p style=\"margin:0\">cross-site frame</p>"
      "<iframe src=\"/nested.html\" width=\"240\" height=\"60\"></iframe></body></html>");
  server.serve("/nested.html",
               "<!doctype html><html><body style=\"margin:2px\"><p style=\"margin:0\">nested two levels</p>"
               "<img src=\"/bg.png\" width=\"20\" height=\"20\" alt=\"\"></body></html>");
}

}  // namespace kestrane::e2e
