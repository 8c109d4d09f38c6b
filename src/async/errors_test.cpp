/*
 * Checks the cancellation helpers against both cancellation codes and against two codes that must
 * not count as cancellation.
 */
#include "async/errors.hpp"

#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace kestrane::async {
namespace {

TEST(CancellationCodesTest, ChannelCancellationCountsAsAbort) {
  namespace asio = boost::asio;
  const boost::system::error_code aborted = asio::error::operation_aborted;
  const boost::system::error_code channel = asio::experimental::error::channel_cancelled;
  const boost::system::error_code closed = asio::experimental::error::channel_closed;
  const boost::system::error_code reset = asio::error::connection_reset;
  EXPECT_TRUE(is_cancellation(aborted));
  EXPECT_TRUE(is_cancellation(channel));
  // channel_closed is a channel error like channel_cancelled, yet it is a closure, so it must stay
  // false.
  EXPECT_FALSE(is_cancellation(closed));
  EXPECT_FALSE(is_cancellation(reset));
  EXPECT_EQ(normalize_cancellation(channel), aborted);
  EXPECT_EQ(normalize_cancellation(reset), reset);
  // The exception_ptr overload recognises a system_error built from channel_cancelled; a
  // runtime_error and a null pointer both give false.
  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(boost::system::system_error(channel))));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(is_cancellation(std::exception_ptr()));
}

}  // namespace
}  // namespace kestrane::async
