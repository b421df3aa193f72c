#include "http/target.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace http {
namespace {

// What a query may carry without encoding (RFC 3986: pchar, "/" and "?").
constexpr boost::urls::grammar::lut_chars query_chars = boost::urls::pchars + "/?";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_escape_at(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2]);
}

// Every byte a query may not carry as it is gets encoded; escapes already there stay.
std::string normalized_target(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  std::size_t from = 0;
  for (auto at = target.find('%'); at != std::string_view::npos; at = target.find('%', at + 1)) {
    if (!is_escape_at(target, at)) continue;
    out += boost::urls::encode(target.substr(from, at - from), query_chars);
    out += target.substr(at, 3);
    from = at + 3;
  }
  out += boost::urls::encode(target.substr(from), query_chars);
  return out;
}

}  // namespace

std::optional<boost::urls::url> parsed_target(std::string_view target) {
  const std::string normalized = normalized_target(target);
  auto url = boost::urls::parse_origin_form(normalized);
  if (!url) return std::nullopt;
  return boost::urls::url(*url);
}

std::optional<std::string> origin_form(std::string_view target) {
  constexpr std::string_view schemes[] = {"http://", "https://"};
  for (const auto scheme : schemes) {
    if (target.size() < scheme.size() || !boost::urls::grammar::ci_is_equal(target.substr(0, scheme.size()), scheme))
      continue;
    // The authority ends at the first "/" or "?" (RFC 3986, 3.2). Found by hand: Boost.URL
    // would refuse the raw bytes that targets may carry here (see normalized_target).
    const auto rest = target.substr(scheme.size());
    const auto path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) return "/";
    std::string origin(rest.substr(path_start));
    if (origin.front() == '?') origin.insert(origin.begin(), '/');
    return origin;
  }
  return std::nullopt;
}

std::string request_path(std::string_view target) {
  auto url = parsed_target(target);
  return url ? std::string(url->path()) : std::string(target);
}

}  // namespace http
