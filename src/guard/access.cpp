#include "guard/access.hpp"

#include "guard/signed_link.hpp"
#include "http/refusal_log.hpp"
#include "http/target.hpp"
#include "util/parse_int.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <chrono>

namespace guard {
namespace {

constexpr std::string_view bearer_scheme = "Bearer";
constexpr std::int64_t default_ttl = 3600;
// Thirty days at most: a link is for one playback or one picture, not a standing pass.
constexpr std::int64_t max_ttl = 30 * 24 * 3600;
constexpr std::string_view realm = "Bearer realm=\"tgate\"";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The credentials of an Authorization value in the Bearer scheme, whose name is
// case-insensitive (RFC 9110, 11.1); nothing for another scheme.
std::optional<std::string> bearer_credentials(std::string_view value) {
  const auto scheme_end = value.find(' ');
  if (scheme_end == std::string_view::npos || !boost::beast::iequals(value.substr(0, scheme_end), bearer_scheme))
    return std::nullopt;
  const auto credentials = value.find_first_not_of(' ', scheme_end);
  return std::string(credentials == std::string_view::npos ? std::string_view() : value.substr(credentials));
}

// The token a request carries, header first; nothing when it carries none. In the query
// a "+" is taken as written: it is one of a token's characters, and no token holds a blank.
std::optional<std::string> presented_token(const http::Request& request) {
  if (auto header = request.header(http::field::authorization))
    if (auto credentials = bearer_credentials(*header)) return credentials;
  return request.param_as_written("access_token");
}

// The refusal, logged with who asked for what (never the token). The connection ends
// with it, so that one connection cannot try token after token.
http::Reply refused(const http::Request& request, http::status code, std::string_view message,
                    std::string_view challenge) {
  http::log_refusal(static_cast<unsigned>(code), request.peer, http::request_path(request.message.target()), message);
  http::Reply reply = http::error_reply(code, message);
  if (!challenge.empty()) reply.message.set(http::field::www_authenticate, challenge);
  reply.close_connection = true;
  return reply;
}

// What the access check decided: the answer that refuses a request, or, for a request
// that may pass on a signed link alone, when that link expires.
struct Verdict {
  std::optional<http::Reply> refusal;
  std::optional<std::int64_t> link_expires;
};

Verdict check(const http::Request& request, const Access& access, bool signable) {
  if (const auto token = presented_token(request)) {
    if (secrets_equal(*token, access.token)) return {};
    return {refused(request, http::status::unauthorized, "invalid access token",
                    std::string(realm) + ", error=\"invalid_token\""),
            std::nullopt};
  }
  if (signable) {
    const auto now = unix_now();
    switch (check_signed_target(request.message.target(), access.link_key, now)) {
      case LinkCheck::valid:
        return {std::nullopt, link_expiry(request.message.target()).value_or(now)};
      case LinkCheck::expired:
        return {refused(request, http::status::forbidden, "signed link has expired", ""), std::nullopt};
      case LinkCheck::bad_signature:
        return {refused(request, http::status::forbidden, "signed link does not verify", ""), std::nullopt};
      case LinkCheck::unsigned_link:
        break;
    }
  }
  return {refused(request, http::status::unauthorized, "access token required", realm), std::nullopt};
}

// An answer let through on a signed link alone was made to be handed out: shared caches
// may keep it, but no longer than the link is valid. Any other answer stays private.
void cache_until(http::Reply& reply, std::int64_t expires) {
  if (reply.message.find(http::field::cache_control) == reply.message.end()) return;
  const auto left = std::max<std::int64_t>(expires - unix_now(), 0);
  reply.message.set(http::field::cache_control, "public, max-age=" + std::to_string(left));
}

http::Handler guarded(http::Handler handler, std::shared_ptr<const Access> access, bool signable) {
  return
      [handler = std::move(handler), access, signable](const http::Request& request) -> async::awaitable<http::Reply> {
        auto verdict = check(request, *access, signable);
        if (verdict.refusal) co_return std::move(*verdict.refusal);
        auto reply = co_await handler(request);
        if (verdict.link_expires) cache_until(reply, *verdict.link_expires);
        co_return reply;
      };
}

// "/video, /down or /api/v1/file".
std::string paths_text(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i)
    text += (i == 0 ? "" : i + 1 == paths.size() ? " or " : ", ") + paths[i];
  return text;
}

}  // namespace

std::shared_ptr<const Access> make_access(std::string token) {
  auto access = std::make_shared<Access>();
  if (!token.empty()) access->link_key = link_key(token);
  access->token = std::move(token);
  return access;
}

void guard_routes(std::vector<http::Route>& routes, std::shared_ptr<const Access> access) {
  if (access->token.empty()) return;
  for (auto& route : routes)
    if (route.access != http::Access::open)
      route.handler = guarded(std::move(route.handler), access, route.access == http::Access::token_or_signed_link);
}

std::vector<std::string> signable_paths(const std::vector<http::Route>& routes) {
  std::vector<std::string> paths;
  for (const auto& route : routes)
    if (route.access == http::Access::token_or_signed_link) paths.push_back(route.path);
  return paths;
}

async::awaitable<http::Reply> sign(const http::Request& request, const Access& access,
                                   const std::vector<std::string>& signable) {
  if (access.token.empty())
    co_return http::error_reply(http::status::not_found, "signed links need TGATE_ACCESS_TOKEN to be set");
  const auto target = request.param("path");
  if (!target || std::find(signable.begin(), signable.end(), http::request_path(*target)) == signable.end())
    co_return http::error_reply(http::status::bad_request,
                                "path must be a " + paths_text(signable) + " request target");
  const auto ttl_text = request.param("ttl");
  const auto ttl = ttl_text ? util::parse_int(*ttl_text) : std::optional<std::int64_t>(default_ttl);
  if (!ttl || *ttl <= 0 || *ttl > max_ttl)
    co_return http::error_reply(http::status::bad_request,
                                "ttl must be a number of seconds from 1 to " + std::to_string(max_ttl));
  const auto signed_target = sign_target(*target, unix_now() + *ttl, access.link_key);
  if (!signed_target) co_return http::error_reply(http::status::bad_request, "path is not a request target");
  co_return http::text_reply(http::status::ok, *signed_target);
}

}  // namespace guard
