#pragma once
// Access control for every route: with an access token set, a request must carry it
// (Authorization: Bearer <token>, or access_token=<token> for players and browsers that
// cannot send headers), or be a valid signed link where a route allows them.

#include "async/asio.hpp"
#include "http/message.hpp"

#include <memory>
#include <string>

namespace guard {

struct Access {
  std::string token;     // empty: no access control at all
  std::string link_key;  // derived from the token, signs links
};

// Access for a token (empty: none).
std::shared_ptr<const Access> make_access(std::string token);

// `handler` behind the access check; `signable` routes also take a valid signed link.
http::Handler guarded(http::Handler handler, std::shared_ptr<const Access> access, bool signable);

// GET /sign?path=<a /video, /down or /api/v1/file request target>&ttl=<seconds, default 3600>: the
// target signed until now + ttl.
async::awaitable<http::Reply> sign(const http::Request& request, const Access& access);

}  // namespace guard
