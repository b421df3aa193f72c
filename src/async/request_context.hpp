#pragma once
// Which request the event loop thread works for right now, so that a log line or a problem
// answer written anywhere below a handler can name it without each function passing it on.
//
// A request's work runs on a RequestExecutor: it wraps the loop's executor and marks every
// piece of work it runs (a coroutine's start and each resumption after a wait) as the
// request's. Coroutines a request starts on its own executor, and the operations they
// wait on, complete through it, so the mark follows the request across every suspension
// and is gone while the thread runs anything else.

#include "async/asio.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace async {

namespace detail {
inline thread_local const std::string* current_request = nullptr;
}

// The id of the request whose work runs now; empty outside any request's work.
inline std::string_view current_request_id() {
  return detail::current_request ? std::string_view(*detail::current_request) : std::string_view();
}

// Marks the work of this scope as the request's (for code that runs without waiting).
class RequestScope {
 public:
  explicit RequestScope(const std::string* id) : outer_(detail::current_request) { detail::current_request = id; }
  ~RequestScope() { detail::current_request = outer_; }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  const std::string* outer_;
};

class RequestExecutor {
 public:
  RequestExecutor(asio::any_io_executor inner, std::shared_ptr<const std::string> id)
      : inner_(std::move(inner)), id_(std::move(id)) {}

  template <typename Property>
  requires asio::can_query<const asio::any_io_executor&, const Property&>::value decltype(auto) query(
      const Property& property) const {
    return asio::query(inner_, property);
  }

  template <typename Property>
  requires asio::can_require<const asio::any_io_executor&, const Property&>::value RequestExecutor
  require(const Property& property)
  const { return {asio::require(inner_, property), id_}; }

  template <typename Property>
  requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value RequestExecutor
  prefer(const Property& property)
  const { return {asio::prefer(inner_, property), id_}; }

  template <typename Function>
  void execute(Function&& function) const {
    inner_.execute([id = id_, function = std::forward<Function>(function)]() mutable {
      const RequestScope scope(id.get());
      std::move(function)();
    });
  }

  friend bool operator==(const RequestExecutor& a, const RequestExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.id_ == b.id_;
  }
  friend bool operator!=(const RequestExecutor& a, const RequestExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<const std::string> id_;
};

}  // namespace async
