// Shared by the export format tests: small valid artifacts, a Deflate bomb, and a way to run the
// independent command-line readers.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "document/artifact/artifact_test_support.hpp"
#include "document/artifact/inspect.hpp"
#include "document/serialize.hpp"
#include "document/transform/repair/apply_structural_repair.hpp"
#include "model/result.hpp"

namespace kestrane::exports::test {

struct Sample {
  model::ArtifactManifest manifest;
  std::string html;
};

inline Sample sample_artifact(std::string_view body = "<p>Hello, export.</p>") {
  Sample s;
  s.manifest = document::test::sample_manifest();
  s.html = document::test::encode_html(
      "<!doctype html><html><head><title>Export</title></head><body>" + std::string(body) + "</body></html>",
      s.manifest);
  s.manifest = document::inspect_html(s.html).value();  // as embedded
  return s;
}

// An artifact whose page needed structural repair: it carries the repair record and program.
inline std::string repaired_artifact() {
  const std::string record =
      R"({"documentElement":{"kind":"element","name":"html","namespace":"http://www.w3.org/1999/xhtml",)"
      R"("marker":"0","children":[],"templateContent":[]}})";
  document::Document doc = document::Document::parse(
      "<!doctype html><html data-kestrane-node=\"0\"><head><script id=kestrane-repair-data "
      "type='application/vnd.kestrane.repair+json'>" +
      record + "</script></head><body><p>repaired</p></body></html>");
  if (!document::apply_structural_repair(doc).value()) throw std::runtime_error("no repair record");
  return document::test::encode_html(document::serialize_document(doc), document::test::sample_manifest(), true);
}

// A raw Deflate stream that inflates to `total` zero bytes (a multiple of 1 MiB) from about a thousandth of
// that: one flushed block of 1 MiB of zeros, repeated (its back-references stay inside its own output),
// then an empty final block.
inline std::string zero_bomb(std::uint64_t total, bool gzip = false) {
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string block(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  deflate(&z, Z_FULL_FLUSH);
  block.resize(block.size() - z.avail_out);
  deflateEnd(&z);
  std::string out;
  if (gzip) out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  for (std::uint64_t i = 0; i < total / zeros.size(); ++i) out += block;
  out.append("\x03\x00", 2);      // final fixed-Huffman block holding only its end code
  if (gzip) out.append(8, '\0');  // CRC-32 and length: wrong, and never reached
  return out;
}

// Runs a shell command; its standard output, and its exit status in `status`.
inline std::string run_command(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  status = ::pclose(pipe);
  return out;
}

inline std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "structureValid" and "contentValid" of a failed verification, as "s,c" (both "?" when absent).
inline std::string flags_of(const model::KestraneError& e) {
  auto flag = [&](std::string_view name) -> std::string {
    const auto* v = e.detail(name);
    const auto b = v != nullptr ? v->as_bool() : std::nullopt;
    if (!b) return "?";
    return *b ? "true" : "false";
  };
  return flag("structureValid") + "," + flag("contentValid");
}

}  // namespace kestrane::exports::test
