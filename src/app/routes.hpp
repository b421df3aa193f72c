#pragma once

#include "app/options.hpp"
#include "guard/access.hpp"
#include "http/message.hpp"

#include <memory>
#include <vector>

namespace app {

// The route table: /video, /down, / and /login; the QR sign-in page, /metrics and /sign.
// Every route is behind `access`.
std::vector<http::Route> make_routes(const Args& args, std::shared_ptr<const guard::Access> access);

}  // namespace app
