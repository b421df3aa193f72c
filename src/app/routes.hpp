#pragma once

#include "app/service.hpp"
#include "http/message.hpp"

#include <vector>

namespace app {

// The route table: /video, /down, / and /login; the QR sign-in page, /metrics, /sign, the
// /api/v1/ routes and /openapi.json (docs/openapi.json describes each).
// Every route is behind the service's access check; handlers get the parts of `service`
// they use, which must outlive the routes.
std::vector<http::Route> make_routes(Service& service);

}  // namespace app
