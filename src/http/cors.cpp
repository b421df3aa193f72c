#include "http/cors.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <stdexcept>

namespace http {
namespace {

constexpr const char* allowed_methods = "GET, HEAD";
// What a player or a program sends: the access token, ranges, validators and its own
// request id.
constexpr const char* allowed_headers =
    "Authorization, Range, If-Range, If-None-Match, If-Modified-Since, X-Request-Id";
// What a page may read beyond the CORS-safelisted headers: a refusal's challenge, when to
// try again, the request's id and the next page of a search too.
constexpr const char* exposed_headers =
    "Content-Range, Accept-Ranges, Content-Length, Content-Disposition, ETag, Last-Modified, Retry-After, "
    "WWW-Authenticate, X-Request-Id, Link";
constexpr const char* preflight_max_age = "600";

// An origin as browsers serialize it: scheme "://" host [":" port], nothing after.
bool is_origin(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->host().empty()) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  return url->path().empty() && !url->has_query() && !url->has_fragment() && !url->has_userinfo();
}

}  // namespace

bool CorsOrigins::allows(std::string_view origin) const {
  if (origin.empty()) return false;
  return any || std::find(origins.begin(), origins.end(), origin) != origins.end();
}

CorsOrigins parse_cors_origins(std::string_view text) {
  CorsOrigins parsed;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(", \t", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(text.find_first_of(", \t", start), text.size());
    const auto item = text.substr(start, end - start);
    at = end;
    if (item == "*") {
      parsed.any = true;
      continue;
    }
    if (!is_origin(item))
      throw std::invalid_argument("\"" + std::string(item) +
                                  "\" is not an origin (scheme://host[:port], no path or trailing slash)");
    parsed.origins.emplace_back(item);
  }
  return parsed;
}

std::optional<Reply> cors_preflight(const Request& request, const CorsOrigins& origins) {
  if (request.message.method() != verb::options || !origins.enabled()) return std::nullopt;
  const auto origin = request.header(field::origin);
  if (!origin || !origins.allows(*origin) || !request.header(field::access_control_request_method)) return std::nullopt;
  Reply reply;
  reply.message.result(status::no_content);
  reply.message.set(field::access_control_allow_methods, allowed_methods);
  reply.message.set(field::access_control_allow_headers, allowed_headers);
  reply.message.set(field::access_control_max_age, preflight_max_age);
  return reply;
}

void add_cors_headers(const Request& request, response<string_body>& answer, const CorsOrigins& origins) {
  if (!origins.enabled()) return;
  // The answer depends on the Origin a request sends when only some origins are allowed.
  if (!origins.any) answer.set(field::vary, "Origin");
  const auto origin = request.header(field::origin);
  if (!origin || !origins.allows(*origin)) return;
  answer.set(field::access_control_allow_origin, origins.any ? std::string("*") : *origin);
  answer.set(field::access_control_expose_headers, exposed_headers);
}

}  // namespace http
