/*
 * Death tests check that reading the side a Result does not hold ends the process with a message
 * naming the accessor and, for a failure, the error as text: a plain string, a json::Error with
 * its position, a type with to_string, and a bare enum.
 */
#include "base/result.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/json/error.hpp"

namespace kestrane::base {
namespace {

struct Coded {
  std::string to_string() const { return "kestrane.test.code: the reason"; }
};

enum class Stop { closed = 3 };

// Reading the wrong side of a Result stops the process in every build type, with the error's text.
TEST(ResultDeathTest, WrongSideAbortsWithTheErrorText) {
  // The threadsafe style re-runs the test binary for each death check, so the child starts as a
  // fresh process rather than a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<int, std::string> text = err(std::string("disk full"));
  EXPECT_DEATH((void)text.value(), "Result::value\\(\\) called on a failure: disk full");
  Result<std::string, json::Error> read = err(json::Error("missing field `url`", json::Position{3, 1}));
  EXPECT_DEATH((void)*read, "called on a failure: missing field `url` at line 3 column 1");
  Result<std::string, Coded> coded = err(Coded{});
  EXPECT_DEATH((void)coded->size(), "called on a failure: kestrane.test.code: the reason");
  Result<void, Stop> stopped = err(Stop::closed);
  // Stop has no to_string, so the message shows its underlying number, 3.
  EXPECT_DEATH(stopped.value(), "called on a failure: error value 3");
  Result<int, std::string> value = 7;
  EXPECT_DEATH((void)value.error(), "Result::error\\(\\) called on a value");
  Result<void, std::string> done;
  EXPECT_DEATH((void)done.error(), "Result::error\\(\\) called on a value");
}

}  // namespace
}  // namespace kestrane::base
