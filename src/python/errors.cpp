#include "python/errors.hpp"

#include "base/bytes/sink.hpp"
#include "base/utf8.hpp"

namespace kestrane::python {

std::string error_message(const model::KestraneError& error) {
  base::BufferSink sink;
  bool written = error.write_json(sink);
  std::string json = std::move(sink).take();
  if (!written || !base::is_utf8(json)) json = std::string(kUnwritableErrorJson);
  std::string message;
  message.reserve(kErrorMarker.size() + json.size());
  message.append(kErrorMarker).append(json);
  return message;
}

model::KestraneError invalid_input(std::string_view input, const base::json::Error& fault) {
  std::string message = "invalid ";
  message.append(input).append(": ").append(fault.text());
  return model::KestraneError("kestrane.input.value", std::move(message));
}

model::KestraneError panic_error() {
  return model::KestraneError("kestrane.internal.panic", "Kestrane encountered an unexpected internal failure");
}

model::KestraneError serialization_error(std::string_view reason) {
  return model::KestraneError("kestrane.binding.serialization",
                              "failed to serialize a binding result: " + std::string(reason));
}

model::Result<std::string> result_text(std::string text) {
  if (!base::is_utf8(text)) return base::err(serialization_error("the JSON text is not valid UTF-8"));
  return text;
}

}  // namespace kestrane::python
