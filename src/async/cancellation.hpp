#pragma once
// Cancellation is how a coroutine learns that whoever awaited it has gone (a client left,
// a request was cut): it is never a failure to log or to answer, only to pass on.

#include "async/asio.hpp"

#include <boost/system/system_error.hpp>

#include <exception>

namespace async {

inline bool is_cancellation(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

inline bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return is_cancellation(error);
  } catch (...) {
    return false;
  }
}

}  // namespace async
