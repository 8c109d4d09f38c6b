// How failures and results cross into Python, as texts (the interpreter is not needed here).
//
// A failure reaches Python as RuntimeError(error_message(e)): "__KESTRANE_ERROR__" followed at once by
// the error's compact JSON. Should the record not be writable as JSON text (the writer refuses, or the
// bytes are not UTF-8, which a Python str cannot hold), the fixed serialization record stands in.
//
//   raise RuntimeError(error_message(panic_error()))  -> "__KESTRANE_ERROR__{\"code\":\"kestrane.internal.panic\",...}"
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "model/error/error.hpp"
#include "model/result.hpp"

namespace kestrane::python {

inline constexpr std::string_view kErrorMarker = "__KESTRANE_ERROR__";
// The record used when an error cannot be written.
inline constexpr std::string_view kUnwritableErrorJson =
    R"({"code":"kestrane.binding.serialization","message":"failed to serialize a native error","stage":"internal","retryable":false})";

// The marker and the error's JSON (or the fallback record).
std::string error_message(const model::KestraneError& error);
// "invalid {input}: {reader fault text}" as "kestrane.input.value".
model::KestraneError invalid_input(std::string_view input, const base::json::Error& fault);
// "Kestrane encountered an unexpected internal failure" as "kestrane.internal.panic".
model::KestraneError panic_error();
// "failed to serialize a binding result: {reason}" as "kestrane.binding.serialization".
model::KestraneError serialization_error(std::string_view reason);
// A result text that Python can take as str, or the serialization error.
model::Result<std::string> result_text(std::string text);

}  // namespace kestrane::python
