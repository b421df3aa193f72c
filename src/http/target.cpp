#include "http/target.hpp"

#include <boost/url/encode.hpp>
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

std::string request_path(std::string_view target) {
  auto url = parsed_target(target);
  return url ? std::string(url->path()) : std::string(target);
}

}  // namespace http
