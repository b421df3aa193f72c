#include "app/openapi.hpp"

namespace app {

async::awaitable<http::Reply> openapi(const http::Request&) {
  co_return http::json_reply(http::status::ok, std::string(openapi_document()));
}

}  // namespace app
