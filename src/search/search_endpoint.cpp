#include "search/search_endpoint.hpp"

#include <stdexcept>

namespace search {

boost::asio::awaitable<app::Reply> get(const app::Request&) {
  throw std::runtime_error("keyword search is not available yet");
  co_return app::Reply{};
}

}  // namespace search
