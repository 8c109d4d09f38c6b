#include "cli/output/stream.hpp"

#include "base/posix/error.hpp"

namespace kestrane::cli::output {

std::string FdStream::error_text() const {
  if (!sink_.failed()) return {};
  return base::posix::os_error_text(sink_.error());
}

bool BufferStream::write(std::span<const std::uint8_t> bytes) {
  if (failed_ || (fail_from_ && writes_ >= *fail_from_)) {
    failed_ = true;
    return false;
  }
  ++writes_;
  data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

model::KestraneError output_error(std::string_view text) {
  return model::KestraneError("kestrane.output.stdout", "failed to write stdout: " + std::string(text));
}

model::KestraneError diagnostic_output_error(std::string_view text) {
  return model::KestraneError("kestrane.output.stderr", "failed to write diagnostics: " + std::string(text));
}

model::KestraneError json_output_error(std::string_view text) {
  return model::KestraneError("kestrane.output.stdout", "failed to write JSON output: " + std::string(text));
}

}  // namespace kestrane::cli::output
