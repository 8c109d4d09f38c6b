/*
 * Checks, in-process, the table that maps a failure to an exit status and the three forms of the
 * failure report. ExitStatusTest builds one error per row from a code, a stage and the
 * verification flag, then compares what exit_status returns. The FailureReportTest cases write
 * into a buffer stream and compare the exact text, so escaping, colour codes and the extra lines
 * show up byte for byte.
 */
#include "cli/runner/dispatch.hpp"

#include <gtest/gtest.h>

namespace kestrane::cli::runner {
namespace {

using model::ErrorStage;
using model::KestraneError;

// The rows show that the code is checked before the stage: both artifact codes give 1 even at the
// verification stage with the flag set. "kestrane.verification.network" gives 3 only when the
// command's verification flag is true, and 1 when it is false.
TEST(ExitStatusTest, TableInOrder) {
  struct Case {
    std::string code;
    ErrorStage stage;
    bool verification_exit;
    int status;
  };
  const std::vector<Case> cases = {
      // The artifact codes are 1 whatever their stage and the command.
      {"kestrane.artifact.read", ErrorStage::Verification, true, 1},
      {"kestrane.artifact.size", ErrorStage::Validation, true, 1},
      {"kestrane.runtime.interrupted", ErrorStage::Shutdown, false, 130},
      {"kestrane.verification.network", ErrorStage::Verification, true, 3},
      {"kestrane.verification.network", ErrorStage::Verification, false, 1},
      {"kestrane.input.output", ErrorStage::Validation, true, 2},
      {"kestrane.output.stdout", ErrorStage::Commit, true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_status(KestraneError::from_parts(model::ErrorCode::from_static(c.code), "m", c.stage, false),
                          c.verification_exit),
              c.status)
        << c.code;
  }
}

// The message carries a raw ESC byte, which the text forms write as the four characters \x1b so
// that a message cannot drive the terminal. Colour only wraps the "error" and "diagnostics"
// labels, and the JSON form ignores the colour flag.
TEST(FailureReportTest, TextAndJsonForms) {
  KestraneError error = KestraneError::from_parts(model::ErrorCode::from_static("kestrane.capture.verification"),
                                                  "artifact \x1b[2J failed", ErrorStage::Verification, false);
  error.diagnostics_path = model::PortablePath("/tmp/d/capture.diagnostics.json");
  {
    output::BufferStream err;
    report_failure(error, false, false, err);
    EXPECT_EQ(err.str(),
              "error: kestrane.capture.verification: artifact \\x1b[2J failed\n"
              "diagnostics: /tmp/d/capture.diagnostics.json\n");
  }
  {
    output::BufferStream err;
    report_failure(error, false, true, err);
    EXPECT_EQ(err.str(),
              "\x1b[31merror\x1b[0m: kestrane.capture.verification: artifact \\x1b[2J failed\n"
              "\x1b[36mdiagnostics\x1b[0m: /tmp/d/capture.diagnostics.json\n");
  }
  {
    output::BufferStream err;
    report_failure(error, true, true, err);
    EXPECT_EQ(err.str(), error.to_json() + "\n");
  }
}

// With no diagnostics path only the error line is written, and the "url" detail follows the
// message inside angle brackets.
TEST(FailureReportTest, AFailedResourceIsNamedOnTheErrorLine) {
  const KestraneError error = KestraneError("kestrane.resource.status", "resource returned HTTP status 500")
                                  .with_detail("url", "http://127.0.0.1:8080/broken.css?token=REDACTED");
  output::BufferStream err;
  report_failure(error, false, false, err);
  EXPECT_EQ(err.str(),
            "error: kestrane.resource.status: resource returned HTTP status 500 "
            "<http://127.0.0.1:8080/broken.css?token=REDACTED>\n");
}

}  // namespace
}  // namespace kestrane::cli::runner
