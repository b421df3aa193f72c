#pragma once
// Cross-origin requests (CORS) from the origins an operator lists in TGATE_CORS_ORIGINS,
// so that a page of another site may call tgate with fetch() or play its videos in
// <video crossorigin>. Off when none is listed: answers are then exactly as without it.

#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct CorsOrigins {
  bool any = false;                  // "*": every origin
  std::vector<std::string> origins;  // "https://site.example[:port]", as browsers send them

  bool enabled() const { return any || !origins.empty(); }
  bool allows(std::string_view origin) const;
};

// Reads TGATE_CORS_ORIGINS' value: origins separated by commas or blanks, or "*". Throws
// std::invalid_argument for anything that is not an origin (a path, a missing scheme).
CorsOrigins parse_cors_origins(std::string_view text);

// The answer to a preflight (OPTIONS with Origin and Access-Control-Request-Method) from
// an allowed origin; nothing for any other request, which is served as usual.
std::optional<Reply> cors_preflight(const Request& request, const CorsOrigins& origins);

// Lets an allowed origin's page read the answer (and its range and length headers).
void add_cors_headers(const Request& request, response<string_body>& answer, const CorsOrigins& origins);

}  // namespace http
