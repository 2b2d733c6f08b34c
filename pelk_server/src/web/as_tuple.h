#pragma once
// The completion token of our coroutines' socket and timer operations: the error code comes back
// as part of a tuple instead of as an exception, so that a closed or slow peer is a value to check.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelk::web {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace pelk::web
