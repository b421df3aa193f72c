#pragma once
// Access control for every route: with an access token set, a request must carry it
// (Authorization: Bearer <token>, or access_token=<token> for players and browsers that
// cannot send headers), or be a valid signed link where a route allows them.

#include "async/asio.hpp"
#include "http/message.hpp"

#include <memory>
#include <string>
#include <vector>

namespace guard {

struct Access {
  std::string token;     // empty: no access control at all
  std::string link_key;  // derived from the token, signs links
};

// Access for a token (empty: none).
std::shared_ptr<const Access> make_access(std::string token);

// Puts every route's handler behind the access check its row asks for.
void guard_routes(std::vector<http::Route>& routes, std::shared_ptr<const Access> access);

// The paths of the routes that take signed links, in the table's order.
std::vector<std::string> signable_paths(const std::vector<http::Route>& routes);

// GET /sign?path=<a request target of one of `signable`>&ttl=<seconds, default 3600>: the
// target signed until now + ttl.
async::awaitable<http::Reply> sign(const http::Request& request, const Access& access,
                                   const std::vector<std::string>& signable);

}  // namespace guard
