// The streams a command writes to: the process's standard output and error, or in-memory stand-ins.
// A stream keeps the text of its first failed write, which the command's error then carries.
//
// Thread safety: a stream is used by one task at a time (the command's own task).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/sink.hpp"
#include "model/error/error.hpp"

namespace kestrane::cli::output {

class Stream : public base::ByteSink {
 public:
  using base::ByteSink::write;
  // The system's text for the first failed write ("Broken pipe (os error 32)"); empty while none failed.
  virtual std::string error_text() const = 0;
};

// A file descriptor the stream does not own (1 or 2 in a real run).
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : sink_(fd) {}
  using Stream::write;
  bool write(std::span<const std::uint8_t> bytes) override { return sink_.write(bytes); }
  std::string error_text() const override;

 private:
  base::FdSink sink_;
};

// Collects what is written. With `fail_from` set, the write with that index (0-based) and every later
// one fail, so tests can stop a renderer at any line.
class BufferStream final : public Stream {
 public:
  BufferStream() = default;
  explicit BufferStream(std::size_t fail_from) : fail_from_(fail_from) {}
  using Stream::write;
  bool write(std::span<const std::uint8_t> bytes) override;
  std::string error_text() const override { return failed_ ? "injected write failure" : ""; }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
  std::optional<std::size_t> fail_from_;
  std::size_t writes_ = 0;
  bool failed_ = false;
};

// "kestrane.output.stdout": "failed to write stdout: {text}".
model::KestraneError output_error(std::string_view text);
// "kestrane.output.stderr": "failed to write diagnostics: {text}".
model::KestraneError diagnostic_output_error(std::string_view text);
// "kestrane.output.stdout": "failed to write JSON output: {text}".
model::KestraneError json_output_error(std::string_view text);

// Writes `text` with one write; on failure gives the stream's error text.
inline bool write_text(Stream& stream, std::string_view text) { return stream.write(text); }

}  // namespace kestrane::cli::output
