#pragma once
// GET /api/v1/search: the channel searches of GET /, as structured JSON for programs.

#include "async/asio.hpp"
#include "http/message.hpp"
#include "search/searches.hpp"
#include "signin/state.hpp"

namespace search {

// ?keyword=K&channel=A&channel=B[&limit=N][&before=ID]: per channel, in the order given,
// either its matching messages (id, date, title, links), newest first, at most `limit`
// (default 20, at most 100), older than message `before` when given, with the id to
// page on from (`next_before`); or why it failed, as one of a closed set of codes.
// 400 (application/problem+json) without keyword or channel or with a bad limit or
// before; 503 with Retry-After before the sign-in has published its client.
async::awaitable<http::Reply> api_search(const http::Request& request, const signin::State& state, Searches& searches);

}  // namespace search
