#pragma once

#include "app/options.hpp"
#include "http/message.hpp"

#include <vector>

namespace app {

// The route table: /video, /down, / and /login.
std::vector<http::Route> make_routes(const Args& args);

}  // namespace app
