// How cancelled waits report themselves.
//
// Every wait in this runtime throws boost::system::system_error(operation_aborted) when its own
// operation is cancelled; closure, lag and the like come back as values. Asio's channels report
// `channel_cancelled` instead: treat both alike through these helpers.
#pragma once

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrane::async {

// True for operation_aborted and for Asio's channel_cancelled.
bool is_cancellation(const boost::system::error_code& ec);
// Maps channel_cancelled to operation_aborted; other codes pass unchanged.
boost::system::error_code normalize_cancellation(const boost::system::error_code& ec);
// True when `e` holds a system_error whose code is a cancellation.
bool is_cancellation(const std::exception_ptr& e);
// Throws boost::system::system_error(operation_aborted) when the calling operation has been
// cancelled: for work that must not go on after an operation ended because of its cancellation.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace kestrane::async
