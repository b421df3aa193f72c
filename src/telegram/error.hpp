#pragma once

#include <stdexcept>
#include <string>

namespace telegram {

// An error answer of TDLib ({"@type": "error", "code": ..., "message": ...}).
struct TdError : std::runtime_error {
  TdError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

// A session text that cannot be restored: it does not decode, or names no account.
struct InvalidSession : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace telegram
