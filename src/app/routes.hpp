#pragma once

#include "app/http_server.hpp"
#include "app/options.hpp"

#include <vector>

namespace app {

// The route table: /video, /down, / and /login.
std::vector<Route> make_routes(const Args& args);

}  // namespace app
