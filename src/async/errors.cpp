/*
 * Classifies cancellation for error codes and exception pointers, treating Asio's
 * channel_cancelled the same as operation_aborted, and exposes the parking layer's cancellation
 * check as a public call.
 */
#include "async/errors.hpp"

#include "async/detail/parking.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace kestrane::async {

bool is_cancellation(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted || ec == boost::asio::experimental::error::channel_cancelled;
}

boost::system::error_code normalize_cancellation(const boost::system::error_code& ec) {
  if (ec == boost::asio::experimental::error::channel_cancelled) return boost::asio::error::operation_aborted;
  return ec;
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  // Rethrowing is the only way to look inside an exception_ptr; any exception that is not a
  // system_error counts as not cancelled.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return is_cancellation(error.code());
  } catch (...) {
    return false;
  }
}

boost::asio::awaitable<void> throw_if_cancelled() { co_await detail::throw_if_cancelled(); }

}  // namespace kestrane::async
