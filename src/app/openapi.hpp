#pragma once

#include "async/asio.hpp"
#include "http/message.hpp"

#include <string_view>

namespace app {

// docs/openapi.json as it was when the binary was built (CMake makes
// openapi_document.cpp from it, see src/app/openapi_document.cpp.in).
std::string_view openapi_document();

// GET /openapi.json: the OpenAPI 3.1 description of every route, with an ETag (304 to
// If-None-Match naming it). It holds no secret: served without the token, so that client
// generators can fetch it by its address.
async::awaitable<http::Reply> openapi(const http::Request& request);

}  // namespace app
