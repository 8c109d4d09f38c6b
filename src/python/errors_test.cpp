#include "python/errors.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace kestrane::python {
namespace {

TEST(NativeError, MarkerThenCompactRecord) {
  model::KestraneError error("kestrane.input.output", "capture requires an output path");
  EXPECT_EQ(error_message(error),
            R"(__KESTRANE_ERROR__{"code":"kestrane.input.output","message":"capture requires an output path",)"
            R"("stage":"validation","retryable":false})");
  EXPECT_EQ(error_message(panic_error()),
            R"(__KESTRANE_ERROR__{"code":"kestrane.internal.panic","message":"Kestrane encountered an unexpected )"
            R"(internal failure","stage":"internal","retryable":false})");
}

// A Python str cannot hold bytes that are not UTF-8: such a record is replaced by the fixed one.
TEST(NativeError, UnwritableRecordFallsBackToTheFixedText) {
  model::KestraneError error("kestrane.artifact.read", "bad \xff byte");
  std::string message = error_message(std::move(error).with_detail("path", "x\xfe"));
  EXPECT_EQ(message, std::string(kErrorMarker) + std::string(kUnwritableErrorJson));
  EXPECT_EQ(kUnwritableErrorJson.size(), 125U);
  EXPECT_FALSE(result_text("\xc3").has_value());
  EXPECT_EQ(result_text("\xc3").error().code.str(), "kestrane.binding.serialization");
}

TEST(InvalidInput, NamesTheInputAndKeepsTheReadersPosition) {
  base::json::Error fault("trailing characters", base::json::Position{1, 3});
  model::KestraneError error = invalid_input("capture options", fault);
  EXPECT_EQ(error.code.str(), "kestrane.input.value");
  EXPECT_EQ(error.message, "invalid capture options: trailing characters at line 1 column 3");
  EXPECT_EQ(error.stage, model::ErrorStage::Validation);
}

}  // namespace
}  // namespace kestrane::python
